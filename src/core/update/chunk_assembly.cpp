#include "core/update/chunk_assembly.h"

#include "core/disk/atomic_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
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

// A buffer of a file's bytes, handed from the thread that fills it to the one that works on it.
struct Block {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0; // bytes in data
    uint64_t offset = 0; // where data[0] lies in its file
    // The old copy's scan: the chunks cut in data, as their start in data and their length.
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
};

// Bytes go through the chunk path in blocks of this size, plus one chunk of the largest size.
constexpr size_t kBlockBytes = size_t(1) << 20;
// The new file's write-back is asked to begin after every this many bytes written.
constexpr uint64_t kWriteBackBytes = uint64_t(16) << 20;

// Hands blocks from one thread to another, in order: `consume` works on each on a thread of its
// own while the caller fills the next, so that reading and writing on one core overlap hashing on
// the other. A few blocks go round between the two. When no thread can be made, `consume` runs
// on the caller's thread as each block is handed over.
class BlockRelay {
public:
    // `consume` returns false to take no further block.
    BlockRelay(size_t capacity, std::function<bool(Block&)> consume)
        : m_consume(std::move(consume))
    {
        for (int i = 0; i < 3; ++i) {
            m_blocks.push_back(std::make_unique<Block>());
            m_blocks.back()->data.reset(new unsigned char[capacity]);
            m_free.push_back(m_blocks.back().get());
        }
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~BlockRelay() { finish(); }
    BlockRelay(const BlockRelay&) = delete;
    BlockRelay& operator=(const BlockRelay&) = delete;

    // An empty block to fill; nullptr once `consume` declined one.
    Block* acquire()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopped || !m_free.empty(); });
        if (m_stopped)
            return nullptr;
        Block* block = m_free.front();
        m_free.pop_front();
        block->size = 0;
        block->offset = 0;
        block->chunks.clear();
        return block;
    }

    void hand(Block* block)
    {
        if (!m_thread.joinable()) {
            const bool more = !m_stopped && m_consume(*block);
            std::lock_guard lock(m_mutex);
            m_stopped = !more;
            m_free.push_back(block);
            return;
        }
        std::lock_guard lock(m_mutex);
        m_full.push_back(block);
        m_changed.notify_all();
    }

    // Waits until every block handed over is consumed; false when `consume` declined one.
    bool finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard lock(m_mutex);
        return !m_stopped;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_closed || !m_full.empty(); });
            if (m_full.empty())
                return;
            Block* block = m_full.front();
            m_full.pop_front();
            bool more = !m_stopped;
            if (more) {
                lock.unlock();
                more = m_consume(*block);
                lock.lock();
            }
            m_stopped = !more;
            m_free.push_back(block);
            m_changed.notify_all();
        }
    }

    std::function<bool(Block&)> m_consume;
    std::vector<std::unique_ptr<Block>> m_blocks;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Block*> m_free;
    std::deque<Block*> m_full;
    bool m_closed = false;
    bool m_stopped = false;
    std::thread m_thread;
};

// Reads `size` bytes at `offset` or up to the end of the file; the count read, or -1 with errno.
ssize_t preadUpTo(int fd, unsigned char* out, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

// Finds the chunks of the new file that the old copy holds: the old copy is cut by the index's
// rule, and a piece whose size and digest are a wanted chunk's is that chunk. Only pieces of a
// size that some wanted chunk has are hashed. The caller's thread reads and cuts while another
// hashes the pieces cut before.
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
        // At least two chunks of the largest size, so that every cut but the file's last ones
        // sees a whole chunk's worth of bytes after it, as the rule wants.
        const size_t capacity = std::max(kBlockBytes, size_t(rule.maxSize) * 2);
        size_t found = 0;
        BlockRelay relay(capacity, [&](Block& block) { return take(block, found); });
        Block* block = relay.acquire();
        bool end = false;
        err = 0;
        while (block) {
            const ssize_t n = preadUpTo(
                fd, block->data.get() + block->size, capacity - block->size, block->offset + block->size);
            if (n < 0) {
                err = errno;
                break;
            }
            block->size += size_t(n);
            end = block->size < capacity;
            size_t at = 0;
            while (at < block->size && (end || block->size - at >= rule.maxSize)) {
                const size_t length = chunkLength(block->data.get() + at, block->size - at, rule);
                block->chunks.emplace_back(uint32_t(at), uint32_t(length));
                at += length;
            }
            Block* next = end ? nullptr : relay.acquire();
            if (next) {
                // The uncut rest begins the next block.
                std::memcpy(next->data.get(), block->data.get() + at, block->size - at);
                next->size = block->size - at;
                next->offset = block->offset + at;
            }
            relay.hand(block);
            block = next;
        }
        relay.finish();
        return err == 0;
    }

    // Where the old copy holds a chunk with this digest, or -1.
    int64_t offsetOf(const Sha256Digest& digest) const { return m_wanted.at(digest); }

private:
    // Hashes the wanted sizes among a block's chunks; false once every wanted chunk is found.
    bool take(const Block& block, size_t& found)
    {
        for (const auto& [start, length] : block.chunks) {
            if (!m_sizeWanted[length])
                continue;
            auto it = m_wanted.find(sha256Of(block.data.get() + start, length));
            if (it != m_wanted.end() && it->second < 0) {
                it->second = int64_t(block.offset + start);
                ++found;
            }
        }
        return found < m_wanted.size();
    }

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

    // The new file goes out in blocks of whole chunks: the caller's thread gathers and writes
    // them, another adds them to the digest meanwhile. A block goes out before a fetched chunk is
    // waited for and before the file's own bytes are read back, so that what the file holds
    // always ends at the last chunk taken (a later attempt goes on from there).
    BlockRelay relay(kBlockBytes + index.rule.maxSize, [&digest](Block& block) {
        return EVP_DigestUpdate(digest.get(), block.data.get(), block.size) == 1;
    });
    Block* block = relay.acquire();
    uint64_t written = startOffset;
    uint64_t flushedFrom = startOffset; // where the write-back was last asked to begin
    auto writeOut = [&]() -> bool {
        if (!block || block->size == 0)
            return block != nullptr;
        if (!writeAll(
                outFd, std::string_view(reinterpret_cast<const char*>(block->data.get()), block->size))) {
            err = errno;
            return false;
        }
        written += block->size;
        result.counted += block->size;
        if (options.progress)
            options.progress->fetch_add(block->size, std::memory_order_relaxed);
        // The write-back begins now rather than in the final sync (a file that is no regular
        // file has none, and that is no fault).
        if (written - flushedFrom >= kWriteBackBytes) {
            ::sync_file_range(outFd, off_t(flushedFrom), off_t(written - flushedFrom), SYNC_FILE_RANGE_WRITE);
            flushedFrom = written;
        }
        relay.hand(block);
        block = relay.acquire();
        if (!block)
            err = ENOMEM; // the digest failed
        return block != nullptr;
    };
    if (!block)
        return failWith(AssemblyFault::WriteFailed, ENOMEM);

    for (size_t i = start; i < index.chunks.size(); ++i) {
        const IndexedChunk& chunk = index.chunks[i];
        if (options.cancel && options.cancel->load()) {
            writeOut(); // what was gathered stays for the next attempt
            return failWith(AssemblyFault::Cancelled);
        }
        if ((block->size + chunk.size > kBlockBytes + index.rule.maxSize || sources[i].kind == Source::Fetch
                || (sources[i].kind == Source::Earlier && sources[i].offset + chunk.size > written))
            && !writeOut())
            return failWith(AssemblyFault::WriteFailed, err);
        unsigned char* out = block->data.get() + block->size;
        switch (sources[i].kind) {
        case Source::Old:
            if (!preadAll(oldFd, out, chunk.size, sources[i].offset, err))
                return failWith(AssemblyFault::OldUnreadable, err);
            result.reusedBytes += chunk.size;
            break;
        case Source::Earlier:
            if (!preadAll(outFd, out, chunk.size, sources[i].offset, err))
                return failWith(AssemblyFault::WriteFailed, err);
            break;
        case Source::Fetch: {
            const std::unique_ptr<unsigned char[]> fetched = fetcher.take(i);
            if (!fetched) {
                fetcher.stop();
                return failWith(fetcher.fault(), 0, fetcher.detail());
            }
            std::memcpy(out, fetched.get(), chunk.size);
            break;
        }
        }
        block->size += chunk.size;
    }
    if (!writeOut())
        return failWith(AssemblyFault::WriteFailed, err);
    fetcher.stop();
    result.fetchedBytes = fetcher.fetchedBytes();
    if (!relay.finish())
        return failWith(AssemblyFault::WriteFailed, ENOMEM);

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
