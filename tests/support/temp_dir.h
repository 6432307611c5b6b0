#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo2::test {

// A fresh directory under the system temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(std::string_view relative) const { return m_path + "/" + std::string(relative); }

private:
    std::string m_path;
};

// Writes bytes to a file, creating its parent folders. Aborts the test on failure.
void writeFile(const std::string& path, std::string_view bytes);
// The whole file, or "<missing>" when it cannot be read.
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// SHA-256 of a byte string as lowercase hex.
std::string sha256Hex(std::string_view bytes);
// n bytes of a fixed pattern that starts at `seed`: different seeds give different contents.
std::string content(size_t n, char seed = 'a');
// The content-addressed url that the publisher gives these bytes.
std::string packUrl(std::string_view bytes);
// The launcher's temporaries (hidden, "..tmp-" before six random characters) anywhere below
// `dir`, as paths: a download or a save that is over must have left none.
std::vector<std::string> leftoverTemporaries(const std::string& dir);
// The lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);

} // namespace tarvo2::test
