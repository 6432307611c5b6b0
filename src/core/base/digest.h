#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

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

// A file's digest with the stat its bytes were read under.
struct SteadyDigest {
    std::optional<std::string> sha256; // nullopt when the file could not be read (or was cancelled)
    // The descriptor's stat before the first read, set only when the stat after the last read
    // shows the same version of the file (sameVersion): then the digest belongs to this stat.
    // Unset when the file changed while it was read, so that no record pairs the digest of some
    // bytes with the length and time of others.
    std::optional<struct stat> readUnder;
};

// Whether two stats show one version of a file: the same device and inode, length, and
// modification and change times to the nanosecond. Every write moves the times.
bool sameVersion(const struct stat& before, const struct stat& after);

// Reads the open file `fd` from its current offset to its end into a digest, through `buffer`,
// with fstat before and after. A set `cancel` stops it between two reads; `hashed` (optional)
// grows by each read, and `counted` (optional) by the same amount.
SteadyDigest steadyDigest(int fd, char* buffer, size_t size, const std::atomic<bool>* cancel = nullptr,
    std::atomic<uint64_t>* hashed = nullptr, uint64_t* counted = nullptr);
// steadyDigest of the file at `path`; an empty result when it cannot be opened.
SteadyDigest steadyFileDigest(const std::string& path);

// Tests change a file between two reads of it with this: `observer` is called on the reading
// thread after every read that steadyDigest makes, with the descriptor read. Empty to remove it;
// set and removed only while nothing is read. The programs never set one.
void observeReads(std::function<void(int fd)> observer);

// Case-insensitive comparison of two ASCII strings: a listed digest may be written in capitals.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace tarvo2
