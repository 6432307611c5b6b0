#include "core/update/verify.h"

#include "core/base/digest.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tarvo2 {

namespace {

constexpr size_t kReadBytes = size_t(1) << 20;

// steadyDigest of the file at `path`, with progress as the bytes are read, so that a large file
// moves the bar too. A cancel stops it between two reads: a file of gigabytes on a slow disk would
// otherwise hold up a launcher that is closing.
SteadyDigest hashFile(const std::string& path, std::vector<char>& buffer, std::atomic<uint64_t>* hashed,
    uint64_t& counted, const std::atomic<bool>* cancel)
{
    // Only a plain file has a digest (see fileSha256Hex); O_NONBLOCK keeps the open from waiting
    // on a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    SteadyDigest digest = steadyDigest(fd, buffer.data(), buffer.size(), cancel, hashed, &counted);
    ::close(fd);
    return digest;
}

} // namespace

std::vector<SteadyDigest> readFiles(const std::vector<std::string>& paths, const std::vector<uint64_t>& sizes,
    std::atomic<uint64_t>* hashed, const std::atomic<bool>* cancel, unsigned threads)
{
    std::vector<SteadyDigest> digests(paths.size());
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

std::vector<std::optional<std::string>> hashFiles(const std::vector<std::string>& paths,
    const std::vector<uint64_t>& sizes, std::atomic<uint64_t>* hashed, const std::atomic<bool>* cancel,
    unsigned threads)
{
    std::vector<std::optional<std::string>> digests;
    digests.reserve(paths.size());
    for (SteadyDigest& read : readFiles(paths, sizes, hashed, cancel, threads))
        digests.push_back(std::move(read.sha256));
    return digests;
}

} // namespace tarvo2
