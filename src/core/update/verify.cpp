#include "core/update/verify.h"

#include "core/base/digest.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <numeric>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tarvo2 {

namespace {

constexpr size_t kReadBytes = size_t(1) << 20;

// fileSha256Hex with progress as the bytes are read, so that a large file moves the bar too. A
// cancel stops it between two reads: a file of gigabytes on a slow disk would otherwise hold up a
// launcher that is closing.
std::optional<std::string> hashFile(const std::string& path, std::vector<char>& buffer,
    std::atomic<uint64_t>* hashed, uint64_t& counted, const std::atomic<bool>* cancel)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 digest;
    bool ok = digest.ok();
    while (ok) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = digest.update(buffer.data(), size_t(n));
        if (hashed) {
            hashed->fetch_add(uint64_t(n), std::memory_order_relaxed);
            counted += uint64_t(n);
        }
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return digest.finishHex();
}

} // namespace

std::vector<std::optional<std::string>> hashFiles(const std::vector<std::string>& paths,
    const std::vector<uint64_t>& sizes, std::atomic<uint64_t>* hashed, const std::atomic<bool>* cancel,
    unsigned threads)
{
    std::vector<std::optional<std::string>> digests(paths.size());
    std::vector<size_t> order(paths.size());
    std::iota(order.begin(), order.end(), size_t(0));
    auto sizeOf = [&](size_t i) { return i < sizes.size() ? sizes[i] : 0; };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizeOf(a) > sizeOf(b); });

    std::atomic<size_t> next { 0 };
    auto work = [&] {
        std::vector<char> buffer(kReadBytes);
        for (;;) {
            const size_t at = next.fetch_add(1, std::memory_order_relaxed);
            if (at >= order.size() || (cancel && cancel->load()))
                return;
            const size_t i = order[at];
            uint64_t counted = 0;
            digests[i] = hashFile(paths[i], buffer, hashed, counted, cancel);
            // A file that was shorter or longer than said still counts as its listed size.
            if (hashed)
                hashed->fetch_add(sizeOf(i) - std::min(counted, sizeOf(i)), std::memory_order_relaxed);
        }
    };

    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    threads = unsigned(std::min<size_t>(threads, std::max<size_t>(order.size(), 1)));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break; // fewer threads than cores
        }
    }
    work();
    for (std::thread& thread : pool)
        thread.join();
    return digests;
}

} // namespace tarvo2
