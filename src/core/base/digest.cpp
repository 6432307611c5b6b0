/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. Sha256 owns one context and records
 * the first failed step in m_ok, after which update and finishHex only report failure.
 * fileSha256Hex and steadyDigest both stream a file through one fixed buffer into a Sha256.
 * steadyDigest also takes an fstat before and after the reads, and pairs the digest with the first
 * stat only when sameVersion finds the file unchanged. observeReads installs a process-wide hook
 * that steadyDigest calls after each read, and equalsIgnoringCase compares hex digests written in
 * either case.
 */
#include "core/base/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {

// m_ok is false when the context could not be allocated or initialised; EVP_MD_CTX_free in the
// destructor accepts a null context.
Sha256::Sha256()
    : m_ctx(EVP_MD_CTX_new())
    , m_ok(m_ctx && EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) == 1)
{
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_ctx);
}

bool Sha256::update(const void* data, size_t size)
{
    // The && short-circuits, so after one failure OpenSSL is not called again for this digest.
    m_ok = m_ok && EVP_DigestUpdate(m_ctx, data, size) == 1;
    return m_ok;
}

std::optional<std::string> Sha256::finishHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 yields 32 bytes; any other reported length is treated as failure.
    m_ok = m_ok && EVP_DigestFinal_ex(m_ctx, digest, &length) == 1 && length == 32;
    if (!m_ok)
        return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
        // High nibble first: byte 0x3f becomes "3f" at positions 2i and 2i+1.
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    return hex;
}

std::optional<std::string> fileSha256Hex(const std::string& path)
{
    // Only a plain file has a digest: a FIFO or a device in a file's place has none (and so
    // differs from every listed file), and O_NONBLOCK keeps the open from waiting on it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }

    Sha256 digest;
    // One buffer for the whole file: memory use does not grow with the file.
    constexpr size_t kBufferSize = 65536;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBufferSize]);
    bool ok = digest.ok() && buffer;
    while (ok) {
        ssize_t n = ::read(fd, buffer.get(), kBufferSize);
        // A read interrupted by a signal is retried; any other read error makes the result
        // nullopt, and 0 ends the loop at end of file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        else if (n == 0)
            break;
        else
            ok = digest.update(buffer.get(), size_t(n));
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return digest.finishHex();
}

namespace {

std::function<void(int)> g_readObserver;
std::atomic<bool> g_observed { false };

} // namespace

void observeReads(std::function<void(int fd)> observer)
{
    // The atomic flag lets each steadyDigest read test for an observer without touching the
    // std::function.
    g_observed = bool(observer);
    g_readObserver = std::move(observer);
}

bool sameVersion(const struct stat& before, const struct stat& after)
{
    // Device and inode catch a file replaced by rename; ctime also moves when only the metadata
    // changes.
    return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size
        && before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec
        && before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

SteadyDigest steadyDigest(int fd, char* buffer, size_t size, const std::atomic<bool>* cancel,
    std::atomic<uint64_t>* hashed, uint64_t* counted)
{
    SteadyDigest result;
    struct stat before { };
    if (::fstat(fd, &before) != 0)
        return result;
    Sha256 digest;
    bool ok = digest.ok();
    while (ok) {
        // Cancellation is tested before each read, so it stops within one buffer of data and
        // returns an empty result.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = digest.update(buffer, size_t(n));
        if (hashed)
            hashed->fetch_add(uint64_t(n), std::memory_order_relaxed);
        if (counted)
            *counted += uint64_t(n);
        if (g_observed.load(std::memory_order_relaxed))
            g_readObserver(fd);
    }
    if (!ok)
        return result;
    result.sha256 = digest.finishHex();
    struct stat after { };
    // A failed second fstat or a changed file leaves readUnder unset, while sha256 is still
    // returned.
    if (result.sha256 && ::fstat(fd, &after) == 0 && sameVersion(before, after))
        result.readUnder = before;
    return result;
}

SteadyDigest steadyFileDigest(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // One buffer for the whole file: memory use does not grow with the file.
    constexpr size_t kBufferSize = 65536;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
    SteadyDigest result = buffer ? steadyDigest(fd, buffer.get(), kBufferSize) : SteadyDigest {};
    ::close(fd);
    return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    if (a == b)
        return true; // the usual case: both written in the same case
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Only ASCII capitals fold ('A', 65, plus 32 gives 'a', 97); bytes above 127 must match
        // exactly.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

} // namespace tarvo2
