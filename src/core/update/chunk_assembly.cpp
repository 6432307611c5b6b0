#include "core/update/chunk_assembly.h"

#include "core/disk/atomic_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace tarvo2 {

namespace {

struct DigestHash {
    size_t operator()(const Sha256Digest& digest) const
    {
        size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

// Where the bytes of one chunk of the new file come from.
struct Source {
    enum Kind : uint8_t { Old, Earlier, Fetch } kind = Fetch;
    uint64_t offset = 0; // Old: in the old copy; Earlier: in the new file, where it was written first
};

bool preadAll(int fd, unsigned char* out, size_t size, uint64_t offset, int& err)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO; // a copy that shrank meanwhile lacks the chunk
            return false;
        }
        out += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

// Finds the chunks of the new file that the old copy holds: the old copy is cut by the index's
// rule, and a piece whose size and digest are a wanted chunk's is that chunk. Only pieces of a
// size that some wanted chunk has are hashed.
class OldCopyScan {
public:
    explicit OldCopyScan(const ChunkIndex& index)
        : m_sizeWanted(size_t(index.rule.maxSize) + 1, false)
    {
        m_wanted.reserve(index.chunks.size());
        for (const IndexedChunk& chunk : index.chunks) {
            m_wanted.try_emplace(chunk.digest, -1);
            m_sizeWanted[chunk.size] = true;
        }
    }

    // False with the errno when the old copy cannot be read.
    bool scan(int fd, const ChunkRule& rule, int& err)
    {
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            err = errno;
            return false;
        }
        ChunkReader reader(fd, rule);
        const unsigned char* data = nullptr;
        size_t length = 0;
        size_t found = 0;
        while (found < m_wanted.size() && reader.next(data, length)) {
            if (!m_sizeWanted[length])
                continue;
            auto it = m_wanted.find(sha256Of(data, length));
            if (it != m_wanted.end() && it->second < 0) {
                it->second = int64_t(reader.offset());
                ++found;
            }
        }
        err = reader.error();
        return err == 0;
    }

    // Where the old copy holds a chunk with this digest, or -1.
    int64_t offsetOf(const Sha256Digest& digest) const { return m_wanted.at(digest); }

private:
    std::vector<bool> m_sizeWanted;
    std::unordered_map<Sha256Digest, int64_t, DigestHash> m_wanted;
};

// The fetching side: workers fetch the missing chunks in file order, never more than `aheadBytes`
// of them waiting for the writer, which takes each one when its turn comes.
class ChunkFetcher {
public:
    ChunkFetcher(const ChunkIndex& index, std::vector<size_t> missing, const ChunkFetch& fetch,
        const AssemblyOptions& options)
        : m_index(index)
        , m_missing(std::move(missing))
        , m_fetch(fetch)
        , m_options(options)
    {
    }

    ~ChunkFetcher() { stop(); }

    // Starts the workers; false when not even one thread could be made.
    bool start()
    {
        const size_t count = std::min<size_t>(size_t(std::max(m_options.workers, 1)), m_missing.size());
        for (size_t i = 0; i < count; ++i) {
            try {
                m_threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        return !m_threads.empty() || m_missing.empty();
    }

    // The bytes of chunk `position` once fetched; nullptr when fetching failed or was stopped
    // (see fault()).
    std::unique_ptr<unsigned char[]> take(size_t position)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (auto it = m_ready.find(position); it != m_ready.end()) {
                std::unique_ptr<unsigned char[]> bytes = std::move(it->second);
                m_ready.erase(it);
                m_waiting -= m_index.chunks[position].size;
                m_changed.notify_all();
                return bytes;
            }
            if (m_fault != AssemblyFault::None || m_stopping)
                return nullptr;
            if (m_options.cancel && m_options.cancel->load()) {
                fail(AssemblyFault::Cancelled, {});
                return nullptr;
            }
            // The cancel flag is looked at now and then: a fetch that ignores it may take long.
            m_changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    // Ends the fetching: workers finish the chunk in hand and stop. Idempotent.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

    AssemblyFault fault() const
    {
        std::lock_guard lock(m_mutex);
        return m_fault;
    }
    std::string detail() const
    {
        std::lock_guard lock(m_mutex);
        return m_detail;
    }
    uint64_t fetchedBytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_fetchedBytes;
    }

private:
    void fail(AssemblyFault fault, std::string detail)
    {
        if (m_fault == AssemblyFault::None) {
            m_fault = fault;
            m_detail = std::move(detail);
        }
        m_changed.notify_all();
    }

    // With m_mutex held: nothing more to fetch for this worker.
    bool finished() const
    {
        return m_stopping || m_fault != AssemblyFault::None || m_next >= m_missing.size();
    }

    // With m_mutex held: the next chunk in order may be taken once it fits beside those that wait
    // for the writer (or when none wait), so that the one the writer needs next is never held up
    // by later ones.
    bool mayTakeNext() const
    {
        return m_waiting == 0 || m_waiting + m_index.chunks[m_missing[m_next]].size <= m_options.aheadBytes;
    }

    void work()
    {
        for (;;) {
            size_t position;
            {
                std::unique_lock lock(m_mutex);
                // The chunk the writer needs next is either taken already or free to take
                // (nothing waits for the writer), so the wait always ends.
                m_changed.wait(lock, [&] { return finished() || mayTakeNext(); });
                if (finished())
                    break;
                position = m_missing[m_next++];
                m_waiting += m_index.chunks[position].size;
            }
            const IndexedChunk& chunk = m_index.chunks[position];
            std::unique_ptr<unsigned char[]> bytes(new unsigned char[chunk.size]);
            std::string detail;
            const ChunkFetchStatus status = m_fetch(chunk, bytes.get(), detail);
            // The fetch promises checked bytes; a wrong chunk must never reach the file, whoever
            // fetched it.
            const bool right
                = status == ChunkFetchStatus::Ok && sha256Of(bytes.get(), chunk.size) == chunk.digest;
            std::lock_guard lock(m_mutex);
            if (status == ChunkFetchStatus::Unavailable) {
                fail(m_options.cancel && m_options.cancel->load() ? AssemblyFault::Cancelled
                                                                  : AssemblyFault::ChunkUnavailable,
                    std::move(detail));
                break;
            }
            if (!right) {
                fail(AssemblyFault::ChunkCorrupt, std::move(detail));
                break;
            }
            m_fetchedBytes += chunk.storedSize;
            m_ready.emplace(position, std::move(bytes));
            m_changed.notify_all();
        }
    }

    const ChunkIndex& m_index;
    const std::vector<size_t> m_missing; // positions of the chunks to fetch, in file order
    const ChunkFetch& m_fetch;
    const AssemblyOptions& m_options;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_next = 0;
    uint64_t m_waiting = 0; // bytes of chunks being fetched or fetched and not yet taken
    std::map<size_t, std::unique_ptr<unsigned char[]>> m_ready;
    AssemblyFault m_fault = AssemblyFault::None;
    std::string m_detail;
    bool m_stopping = false;
    uint64_t m_fetchedBytes = 0;
    std::vector<std::thread> m_threads;
};

// The whole chunks that an earlier attempt left at the start of `outFd` (within `keptBytes`):
// their count, with their bytes added to `digest`, when every one of them is what the index says;
// none when the kept bytes are in doubt (`refused`), with the digest begun again. Nullopt when
// the digest could not be begun again.
std::optional<size_t> takeKeptChunks(int outFd, const ChunkIndex& index, uint64_t keptBytes,
    EVP_MD_CTX* digest, unsigned char* buffer, bool& refused)
{
    size_t start = 0;
    uint64_t startOffset = 0;
    while (start < index.chunks.size() && startOffset + index.chunks[start].size <= keptBytes)
        startOffset += index.chunks[start++].size;
    int err = 0;
    for (size_t i = 0, at = 0; i < start; at += index.chunks[i++].size) {
        const IndexedChunk& chunk = index.chunks[i];
        if (!preadAll(outFd, buffer, chunk.size, at, err) || sha256Of(buffer, chunk.size) != chunk.digest
            || EVP_DigestUpdate(digest, buffer, chunk.size) != 1) {
            refused = true;
            if (EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) != 1)
                return std::nullopt;
            return 0;
        }
    }
    return start;
}

// Where each chunk from `start` on comes from: the old copy, a place in the new file where the
// same chunk was written first (so it is fetched once), or a fetch.
struct SourcePlan {
    std::vector<Source> sources;
    std::vector<size_t> missing; // positions of the chunks to fetch, in file order
    uint64_t fetchBytes = 0; // their stored bytes
};

SourcePlan planSources(const ChunkIndex& index, size_t start, const OldCopyScan& scan)
{
    SourcePlan plan;
    plan.sources.resize(index.chunks.size());
    std::unordered_map<Sha256Digest, uint64_t, DigestHash> written;
    uint64_t at = 0;
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        const IndexedChunk& chunk = index.chunks[i];
        if (i < start) {
            written.try_emplace(chunk.digest, at); // in the kept bytes
        } else if (const int64_t old = scan.offsetOf(chunk.digest); old >= 0) {
            plan.sources[i] = { Source::Old, uint64_t(old) };
        } else if (auto [first, isNew] = written.try_emplace(chunk.digest, at); !isNew) {
            plan.sources[i] = { Source::Earlier, first->second };
        } else {
            plan.sources[i] = { Source::Fetch, 0 };
            plan.missing.push_back(i);
            plan.fetchBytes += chunk.storedSize;
        }
        at += chunk.size;
    }
    return plan;
}

} // namespace

AssemblyResult assembleFromChunks(
    int oldFd, const ChunkIndex& index, int outFd, const ChunkFetch& fetch, const AssemblyOptions& options)
{
    AssemblyResult result;
    auto failWith = [&result](AssemblyFault fault, int err = 0, std::string detail = {}) {
        result.fault = fault;
        result.systemError = err;
        result.detail = std::move(detail);
        return result;
    };

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return failWith(AssemblyFault::WriteFailed, ENOMEM);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[index.rule.maxSize]);
    int err = 0;

    // The whole chunks that an earlier attempt left are taken only when every one of them is
    // what the index says; a file whose kept bytes are in doubt starts over.
    size_t start = 0;
    if (options.keptBytes > 0) {
        const std::optional<size_t> kept
            = takeKeptChunks(outFd, index, options.keptBytes, digest.get(), buffer.get(), result.keptRefused);
        if (!kept)
            return failWith(AssemblyFault::WriteFailed, ENOMEM);
        start = *kept;
    }
    uint64_t startOffset = 0;
    for (size_t i = 0; i < start; ++i)
        startOffset += index.chunks[i].size;
    // Whatever lies past the chunks taken goes.
    if (options.keptBytes > 0
        && (::ftruncate(outFd, off_t(startOffset)) != 0 || ::lseek(outFd, off_t(startOffset), SEEK_SET) < 0))
        return failWith(AssemblyFault::WriteFailed, errno);
    result.resumedBytes = startOffset;
    result.counted = startOffset;
    if (options.progress)
        options.progress->fetch_add(startOffset, std::memory_order_relaxed);

    OldCopyScan scan(index);
    if (!scan.scan(oldFd, index.rule, err))
        return failWith(AssemblyFault::OldUnreadable, err);

    SourcePlan plan = planSources(index, start, scan);
    if (double(plan.fetchBytes) > options.maxFetchShare * double(index.fileSize - startOffset))
        return failWith(AssemblyFault::NotWorthIt);
    const std::vector<Source>& sources = plan.sources;

    result.fetchedChunks = plan.missing.size();
    ChunkFetcher fetcher(index, std::move(plan.missing), fetch, options);
    if (!fetcher.start())
        return failWith(AssemblyFault::ChunkUnavailable, EAGAIN);

    for (size_t i = start; i < index.chunks.size(); ++i) {
        const IndexedChunk& chunk = index.chunks[i];
        if (options.cancel && options.cancel->load())
            return failWith(AssemblyFault::Cancelled);
        std::unique_ptr<unsigned char[]> fetched;
        const unsigned char* data = buffer.get();
        switch (sources[i].kind) {
        case Source::Old:
            if (!preadAll(oldFd, buffer.get(), chunk.size, sources[i].offset, err))
                return failWith(AssemblyFault::OldUnreadable, err);
            result.reusedBytes += chunk.size;
            break;
        case Source::Earlier:
            if (!preadAll(outFd, buffer.get(), chunk.size, sources[i].offset, err))
                return failWith(AssemblyFault::WriteFailed, err);
            break;
        case Source::Fetch:
            fetched = fetcher.take(i);
            if (!fetched) {
                fetcher.stop();
                return failWith(fetcher.fault(), 0, fetcher.detail());
            }
            data = fetched.get();
            break;
        }
        if (!writeAll(outFd, std::string_view(reinterpret_cast<const char*>(data), chunk.size)))
            return failWith(AssemblyFault::WriteFailed, errno);
        if (EVP_DigestUpdate(digest.get(), data, chunk.size) != 1)
            return failWith(AssemblyFault::WriteFailed, ENOMEM);
        result.counted += chunk.size;
        if (options.progress)
            options.progress->fetch_add(chunk.size, std::memory_order_relaxed);
    }
    fetcher.stop();
    result.fetchedBytes = fetcher.fetchedBytes();

    Sha256Digest whole {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), whole.data(), &length) != 1 || length != whole.size())
        return failWith(AssemblyFault::WriteFailed, ENOMEM);
    if (whole != index.fileDigest)
        return failWith(AssemblyFault::FileCorrupt);
    result.sha256 = hexOf(whole);
    return result;
}

} // namespace tarvo2
