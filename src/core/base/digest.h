#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tarvo2 {

// SHA-256 over bytes that arrive in pieces (a download, a copy), written as the rest of the
// launcher writes digests: 64 lowercase hex digits. Once a step fails the digest stays failed.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when no digest could be started (out of memory), or after a failed step.
    bool ok() const { return m_ok; }
    // Adds bytes; false when the digest failed.
    bool update(const void* data, size_t size);
    // The digest of every byte added; nullopt when anything failed. Ends the digest: call once.
    std::optional<std::string> finishHex();

private:
    evp_md_ctx_st* m_ctx = nullptr;
    bool m_ok = false;
};

// SHA-256 of a file's contents as 64 lowercase hex digits; nullopt when it cannot be read.
std::optional<std::string> fileSha256Hex(const std::string& path);

// Case-insensitive comparison of two ASCII strings: a listed digest may be written in capitals.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace tarvo2
