// A changed file put together from its chunks over HTTP, and every way a server can get the chunk
// path wrong: each ends with the listed file in place, through the whole-file download when the
// chunks cannot give it.
#include "core/chunk_update.h"
#include "core/launcher.h"

#include "support/chunked_file.h"
#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/launcher_config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace tarvo2 {
namespace {

using test::FaultServer;
using test::Reply;

// The chunk url of a chunk's digest, as the server serves it.
std::string urlOf(const IndexedChunk& chunk)
{
    return chunkUrl(chunk.digest);
}

// Old and new contents of a 3 MiB file, with a few small changes between them.
struct Change {
    std::string old = test::randomBytes(3 << 20, 1);
    std::string next = [this] {
        std::string bytes = old;
        for (size_t at = 200000; at < bytes.size(); at += 1000000)
            bytes.replace(at, 16, "changed here....");
        return bytes;
    }();
};

class ChunkUpdateTest : public ::testing::Test {
protected:
    // The fault server as both origins, short time-outs.
    LauncherConfig config() const
    {
        LauncherConfig config = test::configFor(server.origin(), game.path());
        config.transport.fileIdleSeconds = 2;
        config.transport.connectTimeoutSeconds = 5;
        return config;
    }

    // Serves the new file's index, its chunks and its pack, and lists it with the index.
    FileEntry release(const test::ChunkedFile& cut, const std::string& bytes)
    {
        server.serve(cut.indexUrl, Reply::ok(cut.indexBytes));
        for (const auto& [digest, stored] : cut.stored)
            server.serve(chunkUrl(digest), Reply::ok(stored));
        server.serve(test::packUrl(bytes), Reply::ok(bytes));
        return FileEntry("data/world.pak", test::packUrl(bytes), int64_t(bytes.size()),
            test::sha256Hex(bytes), false, cut.indexUrl);
    }

    int chunkRequests() const
    {
        int total = 0;
        for (const auto& [digest, stored] : cut.stored)
            total += server.requests(chunkUrl(digest));
        return total;
    }

    ChunkUpdateSettings settings(std::vector<std::string> origins = {})
    {
        ChunkUpdateSettings out;
        out.origins = origins.empty() ? std::vector { server.origin() } : std::move(origins);
        out.idleTimeoutSeconds = 2;
        out.connectTimeoutSeconds = 5;
        out.progress = &progress;
        return out;
    }

    std::string installed() const { return test::readFile(game.file("data/world.pak")); }

    FaultServer server;
    test::TempDir game;
    test::FakeHost host;
    test::FakeClock clock;
    Launcher launcher { host, clock, config() };
    Change change;
    test::ChunkedFile cut = test::cutIntoChunks(change.next);
    std::atomic<uint64_t> progress { 0 };
};

// A small change: the unchanged chunks come from the old copy, only those around the changes are
// fetched, and the file is in place with its mode and record.
TEST_F(ChunkUpdateTest, FetchesOnlyTheChangedChunks)
{
    const FileEntry entry = release(cut, change.next);
    test::writeFile(game.file("data/world.pak"), change.old);

    ChunkUpdateReport report;
    const std::optional<StateEntry> record
        = updateFromChunks(game.file("data/world.pak"), entry, settings(), &report);
    ASSERT_TRUE(record) << report.reason;
    EXPECT_EQ(int(report.outcome), int(ChunkUpdateReport::Outcome::Updated));
    EXPECT_TRUE(installed() == change.next);
    EXPECT_EQ(record->sha256, test::sha256Hex(change.next));
    EXPECT_EQ(record->size, int64_t(change.next.size()));
    EXPECT_EQ(server.requests(std::string(entry.url())), 0) << "no whole-file download";
    EXPECT_EQ(chunkRequests(), int(report.fetchedChunks));
    EXPECT_GE(report.fetchedChunks, 3u);
    EXPECT_LE(report.fetchedChunks, 6u);
    EXPECT_LT(report.fetchedBytes, change.next.size() / 5);
    EXPECT_GE(report.reusedBytes, change.next.size() - (uint64_t(3) << 18));
    EXPECT_EQ(progress.load(), change.next.size()) << "progress counts the whole file";
    struct stat st { };
    ASSERT_EQ(::stat(game.file("data/world.pak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(test::leftoverTemporaries(game.path()).empty());
}

// Without anything to reuse nothing is asked for: the caller fetches the whole file.
TEST_F(ChunkUpdateTest, NothingToReuseIsNotTried)
{
    const FileEntry entry = release(cut, change.next);
    const FileEntry unchunked("data/world.pak", entry.url(), entry.size(), entry.sha256());
    struct Row {
        const char* name;
        std::function<void()> arrange;
        const FileEntry* entry;
    };
    const Row rows[] = {
        { "no old copy", [] {}, &entry },
        { "an empty old copy", [&] { test::writeFile(game.file("data/world.pak"), ""); }, &entry },
        { "a link where the old copy would be",
            [&] {
                test::writeFile(game.file("elsewhere"), change.old);
                std::filesystem::remove(game.file("data/world.pak"));
                std::filesystem::create_symlink(game.file("elsewhere"), game.file("data/world.pak"));
            },
            &entry },
        { "a list entry without an index",
            [&] {
                std::filesystem::remove(game.file("data/world.pak"));
                test::writeFile(game.file("data/world.pak"), change.old);
            },
            &unchunked },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        ChunkUpdateReport report;
        EXPECT_FALSE(updateFromChunks(game.file("data/world.pak"), *row.entry, settings(), &report));
        EXPECT_EQ(int(report.outcome), int(ChunkUpdateReport::Outcome::NotTried));
        EXPECT_EQ(server.totalRequests(), 0);
    }
}

// Whatever the server gets wrong, the chunk path gives up without touching the old copy or leaving
// anything behind, takes back the progress it counted, and the launcher's download of the file then
// brings the listed file whole.
TEST_F(ChunkUpdateTest, AHostileServerFallsBackToTheWholeFile)
{
    // A chunk that the old copy lacks, so that it is fetched.
    const test::ChunkedFile oldCut = test::cutIntoChunks(change.old);
    IndexedChunk changed;
    for (const IndexedChunk& chunk : cut.index.chunks) {
        if (!oldCut.stored.count(chunk.digest)) {
            changed = chunk;
            break;
        }
    }
    ASSERT_GT(changed.size, 0u);

    // An index of another file, correctly named; and bytes that are no index, named as one.
    const test::ChunkedFile other = test::cutIntoChunks(test::randomBytes(change.next.size(), 9));
    ChunkIndex lying = cut.index;
    lying.fileDigest[0] ^= 1;
    const std::string lyingBytes = serializeChunkIndex(lying);
    std::string truncated = cut.indexBytes.substr(0, cut.indexBytes.size() - 1);
    ChunkIndex oversized = cut.index;
    oversized.chunks[0].storedSize = oversized.chunks[0].size + 1;
    const std::string oversizedBytes = serializeChunkIndex(oversized);

    struct Row {
        const char* name;
        // Changes what the server answers and gives the index url that the list names.
        std::function<std::string()> arrange;
        const char* reason; // the start of the report's reason
    };
    const Row rows[] = {
        { "the index is missing",
            [&] {
                server.serve(cut.indexUrl, Reply::withStatus(404));
                return cut.indexUrl;
            },
            "index: " },
        { "the index fails with a server error",
            [&] {
                server.serve(cut.indexUrl, Reply::withStatus(500, "oops"));
                return cut.indexUrl;
            },
            "index: " },
        { "the index holds other bytes than its name says",
            [&] {
                server.serve(cut.indexUrl, Reply::ok(other.indexBytes));
                return cut.indexUrl;
            },
            "index: bytes other" },
        { "the index is cut short",
            [&] {
                server.serve(chunkIndexUrl(truncated), Reply::ok(truncated));
                return chunkIndexUrl(truncated);
            },
            "index: refused" },
        { "the index declares a stored size the chunk cannot have",
            [&] {
                server.serve(chunkIndexUrl(oversizedBytes), Reply::ok(oversizedBytes));
                return chunkIndexUrl(oversizedBytes);
            },
            "index: refused" },
        { "the index is another file's",
            [&] {
                server.serve(other.indexUrl, Reply::ok(other.indexBytes));
                return other.indexUrl;
            },
            "index: describes another file" },
        { "the index says another digest",
            [&] {
                server.serve(chunkIndexUrl(lyingBytes), Reply::ok(lyingBytes));
                return chunkIndexUrl(lyingBytes);
            },
            "index: describes another file" },
        { "an endless index",
            [&] {
                server.serve(cut.indexUrl, Reply::endlessBody());
                return cut.indexUrl;
            },
            "index: " },
        { "a chunk is missing",
            [&] {
                server.serve(urlOf(changed), Reply::withStatus(404));
                return cut.indexUrl;
            },
            "chunk unavailable" },
        { "a chunk is served wrong",
            [&] {
                server.serve(urlOf(changed), Reply::ok(std::string(changed.storedSize, 'x')));
                return cut.indexUrl;
            },
            "chunk corrupt" },
        { "a chunk is longer than its index says",
            [&] {
                server.serve(urlOf(changed), Reply::ok(cut.stored.at(changed.digest) + "more"));
                return cut.indexUrl;
            },
            "chunk corrupt" },
        { "a chunk's connection drops",
            [&] {
                server.serve(urlOf(changed), Reply::truncated(cut.stored.at(changed.digest), 100));
                return cut.indexUrl;
            },
            "chunk unavailable" },
        { "a chunk stalls",
            [&] {
                server.serve(urlOf(changed), Reply::stall(cut.stored.at(changed.digest), 10, 10));
                return cut.indexUrl;
            },
            "chunk unavailable" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileEntry entry = release(cut, change.next);
        entry = FileEntry(entry.path(), entry.url(), entry.size(), entry.sha256(), false, row.arrange());
        test::writeFile(game.file("data/world.pak"), change.old);
        progress = 0;

        ChunkUpdateReport report;
        EXPECT_FALSE(updateFromChunks(game.file("data/world.pak"), entry, settings(), &report));
        EXPECT_EQ(int(report.outcome), int(ChunkUpdateReport::Outcome::FellBack));
        EXPECT_EQ(report.reason.rfind(row.reason, 0), 0u) << report.reason;
        EXPECT_TRUE(installed() == change.old) << "the old copy is untouched";
        EXPECT_TRUE(test::leftoverTemporaries(game.path()).empty());
        EXPECT_EQ(progress.load(), 0u);

        // Through the launcher: the file arrives whole, counted once.
        const int packsBefore = server.requests(std::string(entry.url()));
        std::atomic<uint64_t> arrived { 0 };
        const Outcome<StateEntry> fetched = launcher.transport().fetchFile(entry, &arrived);
        ASSERT_TRUE(fetched) << failureText(fetched.failure());
        EXPECT_TRUE(installed() == change.next);
        EXPECT_EQ(server.requests(std::string(entry.url())), packsBefore + 1);
        EXPECT_EQ(arrived.load(), change.next.size());
        EXPECT_TRUE(test::leftoverTemporaries(game.path()).empty());
    }
}

// A CDN that serves wrong chunks is left for the site after its first wrong answer; the file is
// still put together from chunks.
TEST_F(ChunkUpdateTest, AnOriginThatMisbehavesIsLeftForTheNext)
{
    FaultServer cdn;
    const FileEntry entry = release(cut, change.next);
    cdn.serve(cut.indexUrl, Reply::ok(cut.indexBytes));
    for (const auto& [digest, stored] : cut.stored)
        cdn.serve(chunkUrl(digest), Reply::ok(std::string(stored.size(), 'x')));
    test::writeFile(game.file("data/world.pak"), change.old);

    ChunkUpdateReport report;
    ASSERT_TRUE(updateFromChunks(
        game.file("data/world.pak"), entry, settings({ cdn.origin(), server.origin() }), &report))
        << report.reason;
    EXPECT_TRUE(installed() == change.next);
    EXPECT_EQ(chunkRequests(), int(report.fetchedChunks)) << "every chunk came from the site";
    EXPECT_LE(cdn.totalRequests(), 1 + 6) << "the CDN was asked no more after its wrong chunk";
    EXPECT_EQ(server.requests(cut.indexUrl), 0) << "the CDN's index was right";
}

} // namespace
} // namespace tarvo2
