#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarvo2 {

// Unpacks a zip archive into a folder (made when missing), keeping permission bits. Refuses, and
// fails on, entries with an absolute path or a ".." component, symbolic links whose target is
// absolute or leads out of the folder, hard links to anything outside it, and entries that would
// be written through a symbolic link. What was unpacked before a refusal stays; callers unpack
// into a private folder that they remove.
bool unpackZip(const std::string& zipPath, const std::string& targetDir, std::string* error = nullptr);

// Writes a zip archive entry by entry. Names are stored exactly as given, so tests can build
// hostile archives too.
class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    bool open(const std::string& zipPath, std::string* error = nullptr);
    bool addDirectory(const std::string& name, unsigned mode = 0755);
    bool addFile(const std::string& name, std::string_view bytes, unsigned mode = 0644);
    bool addSymlink(const std::string& name, const std::string& target);
    // Finishes the archive; false when anything failed since open().
    bool close(std::string* error = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Packs a folder into a zip whose top level holds that folder under its own name
// (Tarvo2.app/Contents/...), keeping permission bits and symbolic links.
bool packDirectory(const std::string& folder, const std::string& zipPath, std::string* error = nullptr);

}  // namespace tarvo2
