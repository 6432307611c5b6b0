// A changed file put together from its chunks over HTTP, and every way a server can get the chunk
// path wrong: each ends with the listed file in place, through the whole-file download when the
// chunks cannot give it.
#include "core/launcher.h"
#include "core/update/chunk_update.h"
#include "core/update/part_file.h"
#include "core/update/state_store.h"
#include "core/update_run.h"

#include "support/chunked_file.h"
#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/launcher_config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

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

// The player's bandwidth cap holds a patch's chunks back like every other transfer: the fetched
// bytes arrive no faster than the cap (a lower bound only; a loaded machine is slower still).
TEST_F(ChunkUpdateTest, TheBandwidthCapHoldsChunksBack)
{
    const FileEntry entry = release(cut, change.next);
    test::writeFile(game.file("data/world.pak"), change.old);
    constexpr uint64_t kCap = 64 * 1024;
    LauncherConfig capped = config();
    capped.transport.maxBytesPerSecond = kCap;
    capped.transport.fileIdleSeconds = 30;
    Launcher slow { host, clock, capped };

    const auto start = std::chrono::steady_clock::now();
    std::atomic<uint64_t> arrived { 0 };
    const Outcome<StateEntry> fetched = slow.transport().fetchFile(entry, &arrived);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(fetched) << failureText(fetched.failure());
    EXPECT_TRUE(installed() == change.next);
    EXPECT_EQ(server.requests(std::string(entry.url())), 0) << "patched from chunks";
    uint64_t chunkBytes = 0;
    for (const auto& [digest, stored] : cut.stored)
        chunkBytes += uint64_t(server.requests(chunkUrl(digest))) * stored.size();
    ASSERT_GT(chunkBytes, kCap) << "enough bytes to tell the cap";
    // The first grant passes at once; every byte after it waits its turn.
    EXPECT_GE(seconds, 0.8 * double(chunkBytes) / double(kCap) - 0.5) << chunkBytes << " bytes";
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

// The part that a run cut short left of the new file: its first `chunks` chunks (and `tail`, the
// start of one more that was being written), noted and recorded as the chunk path does.
class ChunkResumeTest : public ChunkUpdateTest {
protected:
    ChunkResumeTest()
    {
        const test::ChunkedFile oldCut = test::cutIntoChunks(change.old);
        for (size_t i = 0; i < cut.index.chunks.size(); ++i) {
            if (!oldCut.stored.count(cut.index.chunks[i].digest))
                changed.push_back(i);
        }
        test::writeFile(game.file("data/world.pak"), change.old);
    }

    // Bytes of the new file before chunk `i`.
    uint64_t offsetOf(size_t i) const
    {
        uint64_t at = 0;
        for (size_t k = 0; k < i; ++k)
            at += cut.index.chunks[k].size;
        return at;
    }

    void keepPart(const std::string& bytes, const PartRecord& record)
    {
        PartList(game.path()).add("data/world.pak");
        test::writeFile(partPathFor(game.file("data/world.pak")), bytes);
        ASSERT_TRUE(savePartRecord(game.file("data/world.pak"), record));
    }

    static PartRecord recordOf(const FileEntry& entry)
    {
        return { std::string(entry.url()), entry.size(), std::string(entry.sha256()),
            std::string(entry.chunks()), {} };
    }

    // The bytes in the part of data/world.pak so far; 0 while there is none.
    uint64_t writtenToPart() const
    {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(partPathFor(game.file("data/world.pak")), ec);
        return ec ? 0 : uint64_t(size);
    }

    bool partLeft() const
    {
        return std::filesystem::exists(partPathFor(game.file("data/world.pak")))
            || std::filesystem::exists(partRecordPathFor(game.file("data/world.pak")));
    }

    std::vector<size_t> changed; // positions of the chunks that the old copy lacks
};

// A chunk whose transfer breaks off: the launcher tries the chunks again and goes on after what the
// first try wrote, so that no chunk before the broken one is asked for twice and no pack at all.
TEST_F(ChunkResumeTest, AChunkThatBreaksOffIsTriedAgainAfterWhatWasWritten)
{
    const FileEntry entry = release(cut, change.next);
    ASSERT_GE(changed.size(), 3u);
    const IndexedChunk& breaking = cut.index.chunks[changed.back()];
    // Cut off once the chunks before it have arrived and been written (the chunks go into the
    // part in order).
    Reply broken = Reply::truncated(cut.stored.at(breaking.digest), 100);
    broken.holdUntil = [this] { return writtenToPart() >= offsetOf(changed.back()); };
    server.script(urlOf(breaking), { broken, Reply::ok(cut.stored.at(breaking.digest)) });

    std::atomic<uint64_t> arrived { 0 };
    const Outcome<StateEntry> fetched = launcher.transport().fetchFile(entry, &arrived);
    ASSERT_TRUE(fetched) << failureText(fetched.failure());
    EXPECT_TRUE(installed() == change.next);
    EXPECT_EQ(server.requests(std::string(entry.url())), 0) << "no whole-file download";
    for (size_t i : changed) {
        SCOPED_TRACE(i);
        EXPECT_EQ(server.requests(urlOf(cut.index.chunks[i])), i == changed.back() ? 2 : 1);
    }
    EXPECT_EQ(arrived.load(), change.next.size()) << "counted once";
    EXPECT_FALSE(partLeft());
    EXPECT_TRUE(PartList(game.path()).paths().empty());
}

// A later launcher on the same folder goes on from the part that a closed or killed one left: it
// asks only for the chunks after the kept ones. Kept bytes that cannot be trusted start over, and
// every case ends with the listed file in place and nothing kept.
TEST_F(ChunkResumeTest, ALaterRunGoesOnFromTheKeptChunksOrStartsOverCleanly)
{
    const FileEntry entry = release(cut, change.next);
    ASSERT_GE(changed.size(), 3u);
    // Kept: everything before the last changed chunk, and the first bytes of that chunk.
    const size_t keptChunks = changed.back();
    const uint64_t keptBytes = offsetOf(keptChunks);
    const std::string kept = change.next.substr(0, keptBytes + 1000);
    PartRecord otherRelease = recordOf(entry);
    otherRelease.sha256 = test::sha256Hex("another release");
    std::string flipped = kept;
    flipped[keptBytes / 2] ^= 1;

    struct Row {
        const char* name;
        std::function<void()> arrange;
        bool goesOn; // the kept chunks are taken; otherwise every changed chunk is fetched
    };
    const Row rows[] = {
        { "a part left by a run cut short", [&] { keepPart(kept, recordOf(entry)); }, true },
        { "a part kept by a whole-file download, not at a chunk's end",
            [&] {
                PartRecord record = recordOf(entry);
                record.source = server.url(std::string(entry.url()));
                record.validators.etag = "\"v1\"";
                keepPart(kept, record);
            },
            true },
        { "a part of another release", [&] { keepPart(kept, otherRelease); }, false },
        { "a flipped byte in the kept chunks", [&] { keepPart(flipped, recordOf(entry)); }, false },
        { "a part longer than the file", [&] { keepPart(change.next + "more", recordOf(entry)); }, false },
        { "a part without its record",
            [&] {
                keepPart(kept, recordOf(entry));
                std::filesystem::remove(partRecordPathFor(game.file("data/world.pak")));
            },
            false },
        { "a damaged record",
            [&] {
                keepPart(kept, recordOf(entry));
                test::writeFile(partRecordPathFor(game.file("data/world.pak")), "{\"url\": 7");
            },
            false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::writeFile(game.file("data/world.pak"), change.old);
        row.arrange();
        const int before = chunkRequests();
        std::vector<int> each;
        for (size_t i : changed)
            each.push_back(server.requests(urlOf(cut.index.chunks[i])));

        test::FakeHost laterHost;
        Launcher later { laterHost, clock, config() };
        std::atomic<uint64_t> arrived { 0 };
        const Outcome<StateEntry> fetched = later.transport().fetchFile(entry, &arrived);
        ASSERT_TRUE(fetched) << failureText(fetched.failure());
        EXPECT_TRUE(installed() == change.next);
        EXPECT_EQ(server.requests(std::string(entry.url())), 0) << "no whole-file download";
        if (row.goesOn) {
            EXPECT_EQ(chunkRequests() - before, 1) << "only the chunk after the kept ones";
            EXPECT_EQ(server.requests(urlOf(cut.index.chunks[changed.back()])), each.back() + 1);
        } else {
            for (size_t k = 0; k < changed.size(); ++k)
                EXPECT_EQ(server.requests(urlOf(cut.index.chunks[changed[k]])), each[k] + 1) << k;
        }
        EXPECT_EQ(arrived.load(), change.next.size()) << "counted once";
        EXPECT_FALSE(partLeft());
        EXPECT_TRUE(PartList(game.path()).paths().empty());
    }
}

// A part whose kept chunks are the whole file (the launcher ended before placing it) is placed
// without a request for any chunk.
TEST_F(ChunkResumeTest, AWholeKeptFileIsPlacedWithoutFetchingChunks)
{
    const FileEntry entry = release(cut, change.next);
    keepPart(change.next, recordOf(entry));
    std::atomic<uint64_t> arrived { 0 };
    const Outcome<StateEntry> fetched = launcher.transport().fetchFile(entry, &arrived);
    ASSERT_TRUE(fetched) << failureText(fetched.failure());
    EXPECT_TRUE(installed() == change.next);
    EXPECT_EQ(chunkRequests(), 0);
    EXPECT_EQ(server.requests(std::string(entry.url())), 0);
    EXPECT_EQ(arrived.load(), change.next.size());
    EXPECT_FALSE(partLeft());
}

// The launcher ends while a chunk is on its way: the chunks written so far stay with their record,
// the old copy is untouched, and the next launcher asks only for the rest.
TEST_F(ChunkResumeTest, ALauncherThatEndsKeepsWhatItWroteForTheNext)
{
    const FileEntry entry = release(cut, change.next);
    ASSERT_GE(changed.size(), 3u);
    const IndexedChunk& last = cut.index.chunks[changed.back()];
    server.script(urlOf(last),
        { Reply::stall(cut.stored.at(last.digest), 30, 10), Reply::ok(cut.stored.at(last.digest)) });

    // Ends the launcher once the chunks before the last one are in the part (they go into it in
    // order) and the server holds the request for the last one: a request still on its way when
    // the launcher ends would be counted after this launcher, as if the next one had sent it.
    // A safety limit, not a timing the test relies on.
    std::thread ender([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((writtenToPart() < offsetOf(changed.back()) || server.requests(urlOf(last)) == 0)
            && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        launcher.cancel();
    });
    std::atomic<uint64_t> arrived { 0 };
    const Outcome<StateEntry> first = launcher.transport().fetchFile(entry, &arrived);
    ender.join();
    ASSERT_FALSE(first);
    EXPECT_TRUE(installed() == change.old) << "the old copy is untouched";
    ASSERT_TRUE(partLeft());
    EXPECT_GE(std::filesystem::file_size(partPathFor(game.file("data/world.pak"))), offsetOf(changed.back()));

    const int before = chunkRequests();
    test::FakeHost laterHost;
    Launcher later { laterHost, clock, config() };
    arrived = 0;
    const Outcome<StateEntry> fetched = later.transport().fetchFile(entry, &arrived);
    ASSERT_TRUE(fetched) << failureText(fetched.failure());
    EXPECT_TRUE(installed() == change.next);
    EXPECT_EQ(chunkRequests() - before, 1) << "only the chunk that did not arrive";
    EXPECT_EQ(server.requests(std::string(entry.url())), 0);
    EXPECT_EQ(arrived.load(), change.next.size());
    EXPECT_FALSE(partLeft());
}

// Chunked files brought by the download phase, each with changes spread over it; every chunk
// takes a moment, so that fetches overlap.
class ChunkConnectionsTest : public ChunkUpdateTest {
protected:
    struct File {
        std::string path;
        Change change;
        FileEntry entry;
    };

    std::vector<std::unique_ptr<File>> files(size_t count, size_t changes)
    {
        std::vector<std::unique_ptr<File>> out;
        for (size_t n = 0; n < count; ++n) {
            auto file = std::make_unique<File>();
            file->path = "data/world" + std::to_string(n) + ".pak";
            file->change.old = test::randomBytes(3 << 20, 100 + n);
            file->change.next = file->change.old;
            for (size_t k = 0; k < changes; ++k)
                file->change.next.replace(100000 + k * (3000000 / changes), 16, "changed here....");
            const test::ChunkedFile chunks = test::cutIntoChunks(file->change.next);
            server.serve(chunks.indexUrl, Reply::ok(chunks.indexBytes));
            for (const auto& [digest, stored] : chunks.stored)
                server.serve(chunkUrl(digest), Reply::stall(stored, 0.2, 0));
            server.serve(test::packUrl(file->change.next), Reply::ok(file->change.next));
            file->entry
                = FileEntry(file->path, test::packUrl(file->change.next), int64_t(file->change.next.size()),
                    test::sha256Hex(file->change.next), false, chunks.indexUrl);
            test::writeFile(game.file(file->path), file->change.old);
            out.push_back(std::move(file));
        }
        return out;
    }

    void downloadAll(const std::vector<std::unique_ptr<File>>& all)
    {
        std::vector<const FileEntry*> changed;
        double total = 0;
        for (const auto& file : all) {
            changed.push_back(&file->entry);
            total += file->entry.sizeDouble();
        }
        StateStore store;
        const std::optional<Failure> failure
            = downloadFiles(launcher.transport(), host, changed, total, store);
        ASSERT_FALSE(failure) << failureText(*failure);
        for (const auto& file : all) {
            EXPECT_TRUE(test::readFile(game.file(file->path)) == file->change.next) << file->path;
            EXPECT_EQ(server.requests(std::string(file->entry.url())), 0) << "no whole-file download";
        }
    }
};

// Six chunked files at once could fetch six chunks each; the run's connections, idle ones
// included, stay within six.
TEST_F(ChunkConnectionsTest, ChunkedFilesShareTheRunsSixConnections)
{
    downloadAll(files(6, 8));
    EXPECT_LE(server.peakOpenConnections(), 6);
    EXPECT_GE(server.peakRequestsAtOnce(), 5) << "the connections were used";
}

// One file alone has all six connections for its chunks.
TEST_F(ChunkConnectionsTest, OneChunkedFileFetchesSixChunksAtOnce)
{
    downloadAll(files(1, 12));
    EXPECT_GE(server.peakRequestsAtOnce(), 6);
    EXPECT_LE(server.peakOpenConnections(), 6);
}

} // namespace
} // namespace tarvo2
