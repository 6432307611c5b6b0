#include "core/update/chunk_assembly.h"

#include "support/chunked_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace tarvo2 {
namespace {

using Published = test::ChunkedFile;
using test::randomBytes;

Published publish(const std::string& bytes)
{
    return test::cutIntoChunks(bytes);
}

// The chunk files of a release served from memory, counting what is fetched; `serve` may change
// what a chunk's fetch does.
class ChunkStore {
public:
    explicit ChunkStore(const Published& release)
        : m_release(release)
    {
    }

    ChunkFetch fetcher()
    {
        return [this](const IndexedChunk& chunk, unsigned char* out, std::string& detail) {
            int now = ++m_inFlight;
            {
                std::lock_guard lock(m_mutex);
                m_mostInFlight = std::max(m_mostInFlight, now);
                ++m_fetches[chunk.digest];
            }
            ChunkFetchStatus status = ChunkFetchStatus::Ok;
            if (m_override)
                status = m_override(chunk, out, detail);
            else if (!openChunk(m_release.stored.at(chunk.digest), chunk, out))
                status = ChunkFetchStatus::Corrupt;
            if (m_delay.count())
                std::this_thread::sleep_for(m_delay);
            --m_inFlight;
            return status;
        };
    }

    void serve(ChunkFetch override) { m_override = std::move(override); }
    void delay(std::chrono::milliseconds each) { m_delay = each; }
    size_t fetched() const
    {
        size_t total = 0;
        for (const auto& [digest, count] : m_fetches)
            total += size_t(count);
        return total;
    }
    int mostFetchedOnce() const
    {
        int most = 0;
        for (const auto& [digest, count] : m_fetches)
            most = std::max(most, count);
        return most;
    }
    int mostInFlight() const { return m_mostInFlight; }

private:
    const Published& m_release;
    ChunkFetch m_override;
    std::chrono::milliseconds m_delay { 0 };
    std::mutex m_mutex;
    std::map<Sha256Digest, int> m_fetches;
    std::atomic<int> m_inFlight { 0 };
    int m_mostInFlight = 0;
};

class ChunkAssemblyTest : public ::testing::Test {
protected:
    // Puts `next` together from `old` on disk; the new file's bytes in `written`.
    AssemblyResult assemble(const std::string& old, const Published& next, ChunkStore& store,
        AssemblyOptions options = {}, std::string* written = nullptr)
    {
        test::writeFile(m_temp.file("old"), old);
        const int oldFd = ::open(m_temp.file("old").c_str(), O_RDONLY | O_CLOEXEC);
        const int outFd = ::open(m_temp.file("new").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(oldFd, 0);
        EXPECT_GE(outFd, 0);
        AssemblyResult result = assembleFromChunks(oldFd, next.index, outFd, store.fetcher(), options);
        ::close(oldFd);
        ::close(outFd);
        if (written)
            *written = test::readFile(m_temp.file("new"));
        return result;
    }

    test::TempDir m_temp;
};

// The new file is put together from the old copy and the fetched chunks, whatever the change; only
// the chunks around the change are fetched.
TEST_F(ChunkAssemblyTest, PutsTheNewFileTogetherFromTheOldCopyAndFetchedChunks)
{
    const std::string old = randomBytes(3 << 20, 1);
    struct Row {
        const char* name;
        std::string next;
        size_t maxFetched; // chunks fetched
    };
    std::string zeros = old;
    zeros.replace(1 << 20, 1 << 20, std::string(1 << 20, '\0')); // equal chunks, fetched once
    const Row rows[] = {
        { "the same file", old, 0 },
        { "one byte changed in the middle", std::string(old).replace(1500000, 1, "!"), 2 },
        { "100 bytes inserted at the start", randomBytes(100, 2) + old, 2 },
        { "the file shrinks: its last MiB cut off", old.substr(0, 2 << 20), 1 },
        { "the file shrinks: 300 KiB taken from the middle", std::string(old).erase(1 << 20, 300 << 10), 2 },
        { "the file grows at its end", old + randomBytes(200000, 3), 200000 / kChunkRule.averageSize + 1 },
        // Where a change ends, the cuts fall in step with the old ones again within a few chunks:
        // a cut's mask depends on its distance from the chunk's start.
        { "a run of zeros written over a MiB", zeros, 8 },
        // Each of the two joins costs the chunks around it.
        { "chunks moved around", old.substr(2 << 20) + old.substr(0, 2 << 20), 8 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Published next = publish(row.next);
        ChunkStore store(next);
        std::atomic<uint64_t> progress { 0 };
        AssemblyOptions options;
        options.progress = &progress;
        std::string written;
        const AssemblyResult result = assemble(old, next, store, options, &written);
        ASSERT_EQ(int(result.fault), int(AssemblyFault::None)) << result.detail;
        EXPECT_TRUE(written == row.next) << "the new file differs";
        EXPECT_EQ(result.sha256, test::sha256Hex(row.next));
        EXPECT_LE(store.fetched(), row.maxFetched);
        EXPECT_EQ(result.fetchedChunks, store.fetched());
        EXPECT_LE(store.mostFetchedOnce(), 1) << "a chunk is fetched once however often it occurs";
        EXPECT_EQ(progress.load(), row.next.size());
        EXPECT_EQ(result.counted, row.next.size());
        if (row.next == old) {
            EXPECT_EQ(result.reusedBytes, old.size());
        }
        EXPECT_LE(row.next.size() - result.reusedBytes, uint64_t(3) << 19) << "read from the old copy";
    }
}

// Whatever rule the index was cut by, from the smallest chunks to ones larger than the blocks the
// file is read and written in: the old copy is cut exactly as the publisher would cut it (every
// chunk it holds is reused, across the edges of those blocks), and the new file comes out whole.
TEST_F(ChunkAssemblyTest, ReusesEveryChunkTheOldCopyHoldsWhateverTheRule)
{
    const std::string old = randomBytes(13 << 20, 11);
    std::string next = old;
    // Changes near the edges of the 1 MiB blocks the file goes through, in the middle of one, and
    // at the very end.
    for (size_t at : { (2u << 20) - 10, (4u << 20) + 3, 7000000u, (13u << 20) - 5 })
        next.replace(at, 5, "#####");
    next += randomBytes(5000, 12);

    struct Row {
        const char* name;
        ChunkRule rule;
    };
    const Row rows[] = {
        { "the smallest chunks, all of one size", { 4 << 10, 4 << 10, 4 << 10 } },
        { "16 KiB on average", { 4 << 10, 16 << 10, 64 << 10 } },
        { "the publisher's rule", kChunkRule },
        { "the largest chunks, past a block", { 1 << 20, 2 << 20, 4 << 20 } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Published release = test::cutIntoChunks(next, 3, row.rule);
        // What the old copy holds, cut in one go.
        std::set<Sha256Digest> inOld;
        const auto* data = reinterpret_cast<const unsigned char*>(old.data());
        for (size_t at = 0, length = 0; at < old.size(); at += length) {
            length = chunkLength(data + at, old.size() - at, row.rule);
            inOld.insert(sha256Of(data + at, length));
        }
        uint64_t reusable = 0;
        for (const IndexedChunk& chunk : release.index.chunks)
            reusable += inOld.count(chunk.digest) ? chunk.size : 0;
        ASSERT_GT(reusable, old.size() / 4);

        ChunkStore store(release);
        AssemblyOptions options;
        options.maxFetchShare = 1;
        std::string written;
        const AssemblyResult result = assemble(old, release, store, options, &written);
        ASSERT_EQ(int(result.fault), int(AssemblyFault::None)) << result.detail;
        EXPECT_TRUE(written == next) << "the new file differs";
        EXPECT_EQ(result.sha256, test::sha256Hex(next));
        EXPECT_EQ(result.reusedBytes, reusable);
    }
}

// With too little of the file on disk the chunks are not worth their requests: nothing is fetched
// and the caller fetches the whole file.
TEST_F(ChunkAssemblyTest, AnOldCopyWithTooLittleOfTheFileIsNotWorthIt)
{
    const std::string next = randomBytes(2 << 20, 4);
    const Published release = publish(next);
    struct Row {
        const char* name;
        std::string old;
        AssemblyFault fault;
    };
    const Row rows[] = {
        { "an empty file", "", AssemblyFault::NotWorthIt },
        { "another file", randomBytes(2 << 20, 5), AssemblyFault::NotWorthIt },
        { "a twentieth of the file", next.substr(0, next.size() / 20), AssemblyFault::NotWorthIt },
        { "a fifth of the file", next.substr(0, next.size() / 5), AssemblyFault::None },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChunkStore store(release);
        const AssemblyResult result = assemble(row.old, release, store);
        EXPECT_EQ(int(result.fault), int(row.fault));
        if (row.fault != AssemblyFault::None) {
            EXPECT_EQ(store.fetched(), 0u);
            EXPECT_EQ(result.counted, 0u);
        }
    }
}

// Any failure stops the assembly with a fault that says what went wrong, and fetches no further
// chunk.
TEST_F(ChunkAssemblyTest, FailuresEndItWithTheirFault)
{
    const std::string old = randomBytes(2 << 20, 6);
    std::string next = old;
    for (size_t at = 100000; at < next.size(); at += 400000)
        next.replace(at, 10, "0123456789");
    const Published release = publish(next);
    std::string wrong(256 << 10, 'x');

    struct Row {
        const char* name;
        ChunkFetch fetch;
        AssemblyFault fault;
        std::string detail;
    };
    const Row rows[] = {
        { "a chunk that cannot be fetched",
            [](const IndexedChunk&, unsigned char*, std::string& detail) {
                detail = "HTTP 404";
                return ChunkFetchStatus::Unavailable;
            },
            AssemblyFault::ChunkUnavailable, "HTTP 404" },
        { "a chunk that the fetch finds corrupt",
            [](const IndexedChunk&, unsigned char*, std::string& detail) {
                detail = "dosya bozuk indi";
                return ChunkFetchStatus::Corrupt;
            },
            AssemblyFault::ChunkCorrupt, "dosya bozuk indi" },
        // Whoever fetched them, wrong bytes never reach the file.
        { "a fetch that hands back other bytes",
            [&](const IndexedChunk& chunk, unsigned char* out, std::string&) {
                std::memcpy(out, wrong.data(), chunk.size);
                return ChunkFetchStatus::Ok;
            },
            AssemblyFault::ChunkCorrupt, "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChunkStore store(release);
        store.serve(row.fetch);
        AssemblyOptions options;
        options.workers = 1; // so that no other fetch is under way when the first one fails
        const AssemblyResult result = assemble(old, release, store, options);
        EXPECT_EQ(int(result.fault), int(row.fault));
        EXPECT_EQ(result.detail, row.detail);
        EXPECT_EQ(store.fetched(), 1u) << "the first failure stops the fetching";
        EXPECT_TRUE(result.sha256.empty());
    }
}

// The old copy changes after it was scanned: the bytes read from it are no longer the chunks
// found there, and the assembled file is refused as a whole.
TEST_F(ChunkAssemblyTest, AnOldCopyThatChangesMeanwhileIsCaught)
{
    const std::string old = randomBytes(2 << 20, 7);
    const std::string next = std::string(old).replace(100, 1, "#");
    const Published release = publish(next);
    ChunkStore store(release);
    store.serve([&](const IndexedChunk& chunk, unsigned char* out, std::string&) {
        // The chunk is fetched while the writer waits for it, before any later chunk is read from
        // the old copy.
        test::writeFile(m_temp.file("old"), std::string(old).replace(1 << 20, 1, "?"));
        return openChunk(release.stored.at(chunk.digest), chunk, out) ? ChunkFetchStatus::Ok
                                                                      : ChunkFetchStatus::Corrupt;
    });
    const AssemblyResult result = assemble(old, release, store);
    EXPECT_EQ(int(result.fault), int(AssemblyFault::FileCorrupt));

    // Cut short meanwhile, it lacks the chunks it had.
    store.serve([&](const IndexedChunk& chunk, unsigned char* out, std::string&) {
        EXPECT_EQ(::truncate(m_temp.file("old").c_str(), 1000), 0);
        return openChunk(release.stored.at(chunk.digest), chunk, out) ? ChunkFetchStatus::Ok
                                                                      : ChunkFetchStatus::Corrupt;
    });
    EXPECT_EQ(int(assemble(old, release, store).fault), int(AssemblyFault::OldUnreadable));
}

TEST_F(ChunkAssemblyTest, AWriteFailureEndsIt)
{
    const std::string old = randomBytes(1 << 20, 8);
    const Published release = publish(old + "more");
    ChunkStore store(release);
    const int oldFd
        = ::open((test::writeFile(m_temp.file("old"), old), m_temp.file("old")).c_str(), O_RDONLY);
    const int full = ::open("/dev/full", O_RDWR | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const AssemblyResult result = assembleFromChunks(oldFd, release.index, full, store.fetcher(), {});
    ::close(full);
    ::close(oldFd);
    EXPECT_EQ(int(result.fault), int(AssemblyFault::WriteFailed));
    EXPECT_EQ(result.systemError, ENOSPC);
}

// Chunks are fetched six at a time, and no more of them wait for their turn than the bound allows:
// with a bound below one chunk, one at a time.
TEST_F(ChunkAssemblyTest, FetchesSixAtATimeWithinItsBound)
{
    std::string old = randomBytes(4 << 20, 9);
    std::string next = old;
    for (size_t at = 0; at < next.size(); at += 100000)
        next[at] = char(next[at] ^ 1); // a change in nearly every chunk
    const Published release = publish(next);
    struct Row {
        uint64_t aheadBytes;
        int mostInFlight;
    };
    for (const Row row : { Row { uint64_t(16) << 20, 6 }, Row { 1, 1 } }) {
        SCOPED_TRACE(row.aheadBytes);
        ChunkStore store(release);
        store.delay(std::chrono::milliseconds(20));
        AssemblyOptions options;
        options.maxFetchShare = 1;
        options.aheadBytes = row.aheadBytes;
        std::string written;
        const AssemblyResult result = assemble(old, release, store, options, &written);
        ASSERT_EQ(int(result.fault), int(AssemblyFault::None));
        EXPECT_TRUE(written == next);
        EXPECT_EQ(store.mostInFlight(), row.mostInFlight);
    }
}

TEST_F(ChunkAssemblyTest, StopsWhenCancelled)
{
    const std::string old = randomBytes(2 << 20, 10);
    std::string next = old;
    for (size_t at = 0; at < next.size(); at += 300000)
        next[at] = char(next[at] ^ 1);
    const Published release = publish(next);
    ChunkStore store(release);
    std::atomic<bool> cancel { false };
    // A fetch that does not look at the flag: the assembly notices it on its own.
    store.serve([&](const IndexedChunk&, unsigned char*, std::string&) {
        cancel = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return ChunkFetchStatus::Unavailable;
    });
    AssemblyOptions options;
    options.cancel = &cancel;
    const auto start = std::chrono::steady_clock::now();
    const AssemblyResult result = assemble(old, release, store, options);
    EXPECT_EQ(int(result.fault), int(AssemblyFault::Cancelled));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
} // namespace tarvo2
