/*
 * Test helpers for files. TempDir makes a private folder and removes it, with its contents, on
 * destruction. The free functions write and read whole files, hash and generate contents, and look
 * for the launcher's temporaries.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvo2::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo2-test.XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX and creates the folder; without a folder no test can
    // run, so the process ends.
    char* made = mkdtemp(pattern.data());
    if (!made)
        std::abort();
    m_path = made;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so that removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped so a target outside the folder keeps its modes; errors are ignored
        // so removal always goes ahead.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(
                it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

void writeFile(const std::string& path, std::string_view bytes)
{
    std::error_code ec;
    // A failure here is not checked on its own; the open below then fails and the assertion
    // reports it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path)
{
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string sha256Hex(std::string_view bytes)
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High nibble first, so a byte 0x3a gives "3a".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string content(size_t n, char seed)
{
    std::string s(n, '\0');
    // With seed 'a' the bytes start "ahovc…": steps of 7 modulo 26 from the seed.
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + int(i * 7 % 26));
    return s;
}

std::string packUrl(std::string_view bytes)
{
    // The first 32 hex characters, that is the first 16 bytes of the digest.
    return "/pack/" + sha256Hex(bytes).substr(0, 32) + ".bin";
}

std::vector<std::string> leftoverTemporaries(const std::string& dir)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // ".save..tmp-a1b2c3" matches: 17 characters, and "..tmp-" starts 12 from the end; 13 is
        // the shortest, a dot plus those 12.
        if (name.size() >= 13 && name[0] == '.' && name.compare(name.size() - 12, 6, "..tmp-") == 0)
            found.push_back(it->path().string());
    }
    return found;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // A last line without a line feed still counts; empty text gives no lines.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace tarvo2::test
