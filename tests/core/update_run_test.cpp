#include "core/base/digest.h"
#include "core/launcher.h"
#include "core/release/manifest.h"
#include "core/update/state_file.h"
#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/launcher_config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarvo2 {
namespace {

using test::exists;
using test::readFile;
using test::writeFile;

// A file of the release: its bytes, and whether (and how old) it already lies in the game folder.
struct Listed {
    std::string path;
    std::string content;
    bool onDisk = true;
    bool exec = false;
};

void setModified(const std::string& path, time_t seconds)
{
    struct timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class UpdateRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        useGameDir(game.path());
    }

    // Makes the launcher anew for the game folder `dir`, with the test's probe and self-updater.
    void useGameDir(const std::string& dir)
    {
        launcherObject.reset();
        LauncherConfig config = test::configFor(server.origin(), dir);
        config.launcherVersion = "2.0.1";
        launcherObject = std::make_unique<Launcher>(host, clock, config);
        launcher().setGameRunningProbe([this] {
            ++probeCalls;
            probeOnMain = std::this_thread::get_id() == mainThread;
            return gameOpen.load();
        });
        launcher().setSelfUpdater([this](const ManifestPtr&) {
            ++selfUpdateCalls;
            return handOver ? SelfUpdateOutcome::HandingOver : SelfUpdateOutcome::NoOffer;
        });
    }

    Launcher& launcher() { return *launcherObject; }

    // Lists the files, serves each at /files/<path>, and puts those marked onDisk in place.
    ManifestPtr release(
        const std::string& versionJson, const std::vector<Listed>& files, time_t modified = 1772528700)
    {
        std::string json = "{\"version\":" + versionJson + ",\"run\":\"bin/game\",\"files\":[";
        for (size_t i = 0; i < files.size(); ++i) {
            const Listed& f = files[i];
            json += (i ? "," : "");
            json += "{\"path\":\"" + f.path + "\",\"url\":\"/files/" + f.path
                + "\",\"size\":" + std::to_string(f.content.size()) + ",\"sha256\":\""
                + test::sha256Hex(f.content) + "\"" + (f.exec ? ",\"exec\":true" : "") + "}";
            server.serve("/files/" + f.path, test::Reply::ok(f.content));
            if (f.onDisk) {
                writeFile(game.file(f.path), f.content);
                setModified(game.file(f.path), modified);
            }
        }
        json += "]}";
        server.serve("/mac/files.json", test::Reply::ok(json));
        std::string error;
        ManifestPtr manifest = parseManifest(json, &error);
        EXPECT_TRUE(manifest) << error << "\n" << json;
        return manifest;
    }

    // Starts a run the way the retry button or a check does, and serves the main thread until it
    // has ended.
    void runToEnd(ManifestPtr manifest)
    {
        launcher().startRun(std::move(manifest));
        ASSERT_TRUE(host.drainUntil([this] { return !launcher().busy(); })) << "the run did not end";
        launcher().waitForBackgroundWork();
        host.drain();
    }

    std::vector<double> bars() const { return host.bars(); }

    test::FaultServer server;
    test::TempDir game;
    test::FakeHost host;
    test::FakeClock clock { 1790000000 };
    std::unique_ptr<Launcher> launcherObject;
    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<int> probeCalls { 0 };
    std::atomic<bool> probeOnMain { false };
    std::atomic<bool> gameOpen { false };
    std::atomic<int> selfUpdateCalls { 0 };
    std::atomic<bool> handOver { false };
};

TEST_F(UpdateRun, NothingChangedEndsReadyWithoutGameCheckOrDownload)
{
    ManifestPtr manifest = release("\"7.1\"", { { "bin/game", "#!/bin/sh\n" }, { "data/a.pak", "aaaa" } });
    // A file an older release installed, a folder it installed, and things the launcher must not touch.
    writeFile(game.file("old/gone.bin"), "old");
    writeFile(game.file("old-dir/inner/x"), "x");
    writeFile(game.file("mine.txt"), "the player's own");
    StateStore before;
    before.set("old/gone.bin", StateEntry { true, 3, 1, "00" });
    before.set("old-dir", StateEntry { true, 0, 1, "00" });
    before.set("../mine.txt", StateEntry { true, 0, 1, "00" });
    ASSERT_TRUE(saveState(game.path(), before));

    runToEnd(manifest);

    EXPECT_EQ(host.events(),
        (std::vector<std::string> {
            "run-started new-release",
            "checking-files",
            "check-progress 0/2",
            "ready Sürüm 7.1  ·  Launcher 2.0.1  ·  Son güncelleme 3 Mart 09:05",
        }));
    EXPECT_TRUE(launcher().ready());
    EXPECT_FALSE(launcher().busy());
    EXPECT_EQ(launcher().list(), manifest);
    EXPECT_EQ(probeCalls, 0) << "nothing to download, so the game is not asked about";
    EXPECT_EQ(selfUpdateCalls, 1);
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_FALSE(exists(game.file("last-update.txt")));

    EXPECT_FALSE(exists(game.file("old/gone.bin")));
    EXPECT_FALSE(exists(game.file("old-dir")));
    EXPECT_EQ(readFile(game.file("mine.txt")), "the player's own");
    StateStore after = loadState(game.path());
    EXPECT_EQ(after.contains("old/gone.bin") + after.contains("old-dir"), 0u);
    EXPECT_EQ(after.contains("../mine.txt"), 1u) << "an unsafe key stays in the store";
    ASSERT_EQ(after.contains("data/a.pak"), 1u) << "the check's digests are saved";
    EXPECT_EQ(after.at("data/a.pak").sha256, test::sha256Hex("aaaa"));
}

TEST_F(UpdateRun, CheckReportsEveryFiftiethFileFromTheFirst)
{
    std::vector<Listed> files;
    for (int i = 0; i < 120; ++i)
        files.push_back({ "f/" + std::to_string(i), std::to_string(i) });
    runToEnd(release("\"1\"", files));

    // 0, 50 and 100 of 120, then the full bar of the ready status.
    EXPECT_EQ(bars(), (std::vector<double> { 0.0, 50.0 / 120, 100.0 / 120, 1.0 }));
    EXPECT_EQ(host.eventsStartingWith("check-progress"),
        (std::vector<std::string> {
            "check-progress 0/120", "check-progress 50/120", "check-progress 100/120" }));
    EXPECT_TRUE(launcher().ready());
}

TEST_F(UpdateRun, ReadyDetailLine)
{
    struct Row {
        const char* version; // JSON text, or nullptr for no "version" key
        time_t modified; // of the listed file
        std::optional<std::string> lastUpdate; // contents of last-update.txt
        const char* detail;
    };
    const std::vector<Row> rows = {
        { "\"7.1\"", 1772528700, std::nullopt,
            "Sürüm 7.1  ·  Launcher 2.0.1  ·  Son güncelleme 3 Mart 09:05" },
        { "7", 0, std::nullopt, "Sürüm   ·  Launcher 2.0.1" },
        { "\"7\"", 0, "1772528700", "Sürüm 7  ·  Launcher 2.0.1  ·  Son güncelleme 3 Mart 09:05" },
        { "\"7\"", 1768521540, "0", "Sürüm 7  ·  Launcher 2.0.1  ·  Son güncelleme 15 Ocak 23:59" },
        { "\"7\"", 1768521540, "soon", "Sürüm 7  ·  Launcher 2.0.1  ·  Son güncelleme 15 Ocak 23:59" },
        { "null", 0, "-4", "Sürüm   ·  Launcher 2.0.1" },
        { nullptr, 0, std::nullopt, "Sürüm   ·  Launcher 2.0.1" },
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        test::TempDir dir;
        useGameDir(dir.path());
        if (rows[i].lastUpdate)
            writeFile(dir.file("last-update.txt"), *rows[i].lastUpdate);
        std::string json = std::string("{")
            + (rows[i].version ? "\"version\":" + std::string(rows[i].version) + "," : "")
            + "\"run\":\"g\",\"files\":[{\"path\":\"g\",\"url\":\"/g\",\"size\":1,\"sha256\":\""
            + test::sha256Hex("g") + "\"}]}";
        writeFile(dir.file("g"), "g");
        setModified(dir.file("g"), rows[i].modified);
        runToEnd(parseManifest(json));
        EXPECT_TRUE(launcher().ready());
        EXPECT_EQ(host.detailLine(), rows[i].detail);
        EXPECT_EQ(detailLine(*host.last(EventKind::Ready)), std::optional<std::string>(rows[i].detail));
    }
}

TEST_F(UpdateRun, DownloadsChangedFilesAndEndsReady)
{
    const std::string big(3000, 'b');
    ManifestPtr manifest = release("\"8\"",
        {
            { "bin/game", "new game", false, true },
            { "data/big.pak", big, false },
            { "data/same.pak", "same" },
            { "data/wrong.pak", "right" },
        });
    writeFile(game.file("data/wrong.pak"), "wrong"); // same length, other bytes

    runToEnd(manifest);

    EXPECT_TRUE(launcher().ready());
    EXPECT_EQ(probeCalls, 1);
    EXPECT_TRUE(probeOnMain) << "the game is asked about on the main thread";
    EXPECT_EQ(readFile(game.file("bin/game")), "new game");
    EXPECT_EQ(readFile(game.file("data/big.pak")), big);
    EXPECT_EQ(readFile(game.file("data/wrong.pak")), "right");
    struct stat st { };
    ASSERT_EQ(::stat(game.file("bin/game").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(server.requests("/files/data/same.pak"), 0);
    EXPECT_EQ(server.requests("/files/data/big.pak"), 1);
    EXPECT_EQ(readFile(game.file("last-update.txt")), "1790000000");

    StateStore store = loadState(game.path());
    for (const char* path : { "bin/game", "data/big.pak", "data/same.pak", "data/wrong.pak" })
        EXPECT_EQ(store.contains(path), 1u) << path;
    EXPECT_EQ(store.at("data/wrong.pak").sha256, test::sha256Hex("right"));

    // The download status, then progress, and the final report (without a speed) is the last one
    // before the ready status: no periodic report may arrive after it.
    std::vector<std::string> events = host.events();
    auto downloading = std::find(events.begin(), events.end(), "downloading-files");
    ASSERT_NE(downloading, events.end());
    auto ready = std::find_if(
        events.begin(), events.end(), [](const std::string& e) { return e.starts_with("ready "); });
    ASSERT_NE(ready, events.end());
    ASSERT_GE(ready - downloading, 3);
    EXPECT_EQ(*(ready - 1), "download-progress 3013/3013 speed=0");
    EXPECT_EQ(*(downloading + 1), "download-progress 0/3013 speed=0") << "the progress timer reports at once";
    const std::vector<Event> reported = host.reported();
    EXPECT_EQ(detailLine(reported[size_t(ready - events.begin()) - 1]), "3 KB / 3 KB");
    EXPECT_EQ(host.detailLine(), "Sürüm 8  ·  Launcher 2.0.1  ·  Son güncelleme 21 Eylül 14:13");
}

// Releases that reshape the game folder: a file named like another's part file, a file that
// becomes a folder and back. Each ends installed and stable (a second run fetches nothing), or,
// where the player's own file is in the way, refused with a text that names it and loses nothing.
TEST_F(UpdateRun, ReleasesThatReshapeTheFolderEndInstalledOrRefused)
{
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char* name;
        Files before; // the release installed first
        Files player; // the player's own files, put in the folder afterwards
        Files after; // the new release
        std::string slow; // a file of the new release served slowly
        std::string failure; // empty: the new release ends ready
    };
    const std::string big = test::content(300000, 'p');
    const std::vector<Row> rows = {
        { "a file and its .part name, the file slow", {}, {},
            { { "data/pak", big }, { "data/pak.part", "other file" } }, "data/pak", "" },
        { "a file becomes a folder", { { "notes", "n" }, { "bin/game", "g" } }, {},
            { { "notes/part1", "p1" }, { "bin/game", "g" } }, "", "" },
        { "a folder becomes a file", { { "lib/x.dat", "x" }, { "lib/sub/y.dat", "y" } }, {},
            { { "lib", "now a file" } }, "", "" },
        { "a deeper folder becomes a file", { { "a/b/c", "c" } }, {}, { { "a/b", "b" }, { "a/d", "d" } }, "",
            "" },
        { "the player's file in a folder that becomes a file", { { "lib/x.dat", "x" } },
            { { "lib/mine.txt", "mine" } }, { { "lib", "now a file" } }, "",
            "lib indirilemedi: yerinde launcher'ın kurmadığı \"lib/mine.txt\" duruyor; onu taşıyın ya da "
            "silin" },
        { "the player's file where a folder must go", { { "bin/game", "g" } }, { { "notes", "mine" } },
            { { "bin/game", "g" }, { "notes/part1", "p1" } }, "",
            "notes/part1 indirilemedi: yerinde launcher'ın kurmadığı \"notes\" duruyor; onu taşıyın ya da "
            "silin" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        useGameDir(dir.path());
        auto listed = [&](const Files& files) {
            std::vector<Listed> out;
            for (const auto& [path, content] : files)
                out.push_back({ path, content, false });
            return out;
        };
        if (!row.before.empty()) {
            runToEnd(release("\"1\"", listed(row.before)));
            ASSERT_TRUE(launcher().ready()) << host.statusLine();
        }
        for (const auto& [path, content] : row.player)
            writeFile(dir.file(path), content);

        ManifestPtr next = release("\"2\"", listed(row.after));
        if (!row.slow.empty()) {
            const std::string& bytes = std::find_if(row.after.begin(), row.after.end(), [&](const auto& f) {
                return f.first == row.slow;
            })->second;
            server.serve("/files/" + row.slow, test::Reply::slow(bytes, bytes.size() / 10 + 1, 50));
        }
        runToEnd(next);

        if (!row.failure.empty()) {
            EXPECT_FALSE(launcher().ready());
            EXPECT_EQ(host.statusLine(), row.failure);
            EXPECT_EQ(host.reported().back().kind, EventKind::Failed);
            for (const auto& [path, content] : row.player)
                EXPECT_EQ(readFile(dir.file(path)), content) << "the player's " << path << " is kept";
            continue;
        }
        ASSERT_TRUE(launcher().ready()) << host.statusLine();
        const StateStore store = loadState(dir.path());
        for (const auto& [path, content] : row.after) {
            EXPECT_TRUE(readFile(dir.file(path)) == content) << path << " holds other bytes";
            ASSERT_EQ(store.contains(path), 1u) << path;
            EXPECT_EQ(store.at(path).sha256, test::sha256Hex(content)) << path;
        }
        EXPECT_EQ(store.size(), row.after.size()) << "no record of what the release no longer lists";
        EXPECT_EQ(test::leftoverTemporaries(dir.path()), std::vector<std::string> {});

        const int requests = server.totalRequests();
        runToEnd(next);
        EXPECT_TRUE(launcher().ready());
        EXPECT_EQ(server.totalRequests(), requests) << "a second run fetches nothing";
    }
}

// A large file counts as its bytes arrive, so the bar and the speed move while it downloads; an
// attempt that fails takes back what it had counted.
TEST_F(UpdateRun, ProgressFollowsTheBytesAndTakesBackAFailedAttempt)
{
    const std::string bytes = test::content(200000, 'z');
    ManifestPtr manifest = release("\"1\"", { { "data/big.pak", bytes, false } });
    // The server goes on only once the bar has shown what it should show by then, so that the
    // reports (every quarter of a second) need not fall into a window of a given length.
    auto partial = [](const std::vector<double>& values) {
        return std::find_if(values.begin(), values.end(), [](double v) { return v > 0 && v <= 0.5; });
    };
    auto partialShown = [this, partial] {
        const std::vector<double> values = bars();
        return partial(values) != values.end();
    };
    auto takenBack = [this, partial] {
        const std::vector<double> values = bars();
        return std::find(partial(values), values.end(), 0.0) != values.end();
    };
    // Half of the body, held until the bar shows part of the file; then the connection closes
    // after 100000 bytes: a truncated body. The second attempt waits until the bar is back at 0.
    test::Reply firstAttempt = test::Reply::ok(bytes);
    firstAttempt.stallAfter = 50000;
    firstAttempt.holdUntil = partialShown;
    firstAttempt.sendBytes = 100000;
    server.script("/files/data/big.pak",
        { firstAttempt, test::Reply::heldUntil(bytes, [takenBack] { return takenBack(); }) });

    runToEnd(manifest);
    ASSERT_TRUE(launcher().ready()) << host.statusLine();
    EXPECT_EQ(server.requests("/files/data/big.pak"), 2);

    std::vector<double> values;
    for (double bar : bars())
        values.push_back(bar);
    ASSERT_GE(values.size(), 4u);
    for (double value : values)
        EXPECT_TRUE(value >= 0 && value <= 1) << value;
    // While the first attempt arrives, part of the file shows; once it has failed, the bar is
    // back at zero while the second attempt waits for its first byte.
    ASSERT_NE(partial(values), values.cend()) << "the bar never moved before the file was finished";
    EXPECT_NE(std::find(partial(values), values.cend(), 0.0), values.cend())
        << "the failed attempt was not taken back";
    EXPECT_EQ(values.back(), 1.0);
}

TEST_F(UpdateRun, GameRunningPutsTheUpdateOff)
{
    gameOpen = true;
    ManifestPtr manifest
        = release("\"9\"", { { "present.pak", "here" }, { "missing.pak", "not yet", false } });
    writeFile(game.file("stale.bin"), "s");
    StateStore before;
    before.set("stale.bin", StateEntry { true, 1, 1, "00" });
    ASSERT_TRUE(saveState(game.path(), before));

    runToEnd(manifest);

    EXPECT_EQ(host.events().back(), "put-off");
    EXPECT_EQ(host.statusLine(), "Oyun açık. Kapatınca güncelleme indirilecek.");
    EXPECT_TRUE(launcher().triggers().sawGame());
    EXPECT_FALSE(launcher().ready());
    EXPECT_FALSE(launcher().busy());
    EXPECT_FALSE(host.last(EventKind::Ready));
    EXPECT_FALSE(host.last(EventKind::Failed));
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_EQ(selfUpdateCalls, 0);
    EXPECT_TRUE(exists(game.file("stale.bin"))) << "a put-off run removes nothing";
    EXPECT_FALSE(exists(game.file("last-update.txt")));
    StateStore after = loadState(game.path());
    ASSERT_EQ(after.contains("present.pak"), 1u) << "the digests of the check are kept";
    EXPECT_EQ(after.at("present.pak").sha256, test::sha256Hex("here"));
}

// The run brings a window of files at once. A file that fails ends the run: the files in flight
// beside it finish and keep their records, and no file after them starts.
TEST_F(UpdateRun, OneFailedFileStopsNewFilesAndKeepsFinishedOnes)
{
    // Every file of the first window fails: each worker records its failure before it would take
    // another, so no file after the window is ever asked for.
    const size_t window = launcher().transport().transfersAtOnce();
    std::vector<Listed> files;
    for (size_t i = 0; i < window + 6; ++i)
        files.push_back({ "f" + std::to_string(i), "content " + std::to_string(i), false });
    ManifestPtr manifest = release("\"10\"", files);
    for (size_t i = 0; i < window; ++i)
        server.serve("/files/f" + std::to_string(i), test::Reply::withStatus(404));
    writeFile(game.file("stale.bin"), "s");
    StateStore before;
    before.set("stale.bin", StateEntry { true, 1, 1, "00" });
    ASSERT_TRUE(saveState(game.path(), before));

    runToEnd(manifest);

    EXPECT_TRUE(host.events().back().ends_with(" indirilemedi: HTTP 404")) << host.events().back();
    EXPECT_FALSE(launcher().ready());
    for (size_t i = window; i < files.size(); ++i)
        EXPECT_EQ(server.requests("/files/f" + std::to_string(i)), 0) << "f" << i << " must not start";
    EXPECT_TRUE(exists(game.file("stale.bin")));
    EXPECT_EQ(loadState(game.path()).contains("stale.bin"), 1u);
    EXPECT_FALSE(exists(game.file("last-update.txt")));
    EXPECT_EQ(selfUpdateCalls, 0);
    EXPECT_EQ(test::leftoverTemporaries(game.path()), std::vector<std::string> {});

    // Twelve files in one window: g0..g4 (taken before g5) are held back until g5 has failed all
    // three attempts (the pauses between them take no real time with the fake clock); they finish,
    // and so does each later file that was taken before the failure, while the rest never start.
    files.resize(12);
    for (size_t i = 0; i < files.size(); ++i)
        files[i].path = "g" + std::to_string(i);
    manifest = release("\"11\"", files);
    for (int i = 0; i < 5; ++i) {
        server.serve("/files/g" + std::to_string(i), test::Reply::heldUntil(files[size_t(i)].content, [this] {
            return server.requests("/files/g5") >= 3;
        }));
    }
    for (int i = 6; i < 12; ++i)
        server.serve("/files/g" + std::to_string(i), test::Reply::ok(files[size_t(i)].content));
    server.serve("/files/g5", test::Reply::withStatus(404));

    runToEnd(manifest);

    EXPECT_EQ(host.events().back(), "failed http-status: g5 indirilemedi: HTTP 404");
    EXPECT_EQ(server.requests("/files/g5"), 3);
    StateStore after = loadState(game.path());
    for (int i = 0; i < 12; ++i) {
        std::string path = "g" + std::to_string(i);
        if (i == 5 || (i > 5 && server.requests("/files/" + path) == 0))
            continue;
        EXPECT_EQ(readFile(game.file(path)), files[size_t(i)].content) << "a file in flight finishes";
        EXPECT_EQ(after.contains(path), 1u) << "and keeps its record: " << path;
    }
    EXPECT_EQ(test::leftoverTemporaries(game.path()), std::vector<std::string> {});
}

// Changes one byte of a file and gives it back its length and time, as a failing disk would.
void flipByteKeepingTime(const std::string& path, size_t offset)
{
    struct stat before { };
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string bytes = readFile(path);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = char(bytes[offset] ^ 0x01);
    writeFile(path, bytes);
    const struct timespec times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A run trusts a record made when the file had its length and time, so one flipped byte goes
// unseen; a verify reads every file, downloads what differs (also what is missing) and leaves
// alone what matches, even when its record said otherwise. While the game runs it records what it
// read and puts the download off; the next run then brings the file.
TEST_F(UpdateRun, VerifyReadsEveryFileAndRepairsWhatTheCheckTrusts)
{
    const std::string big(300000, 'b');
    ManifestPtr manifest = release("\"9\"",
        { { "bin/game", "#!/bin/sh\n", true, true }, { "data/big.pak", big }, { "data/small.pak", "small" },
            { "data/gone.pak", "gone" } });
    runToEnd(manifest);
    ASSERT_TRUE(launcher().ready());
    ASSERT_EQ(server.totalRequests(), 0);

    flipByteKeepingTime(game.file("data/big.pak"), 123456);
    runToEnd(manifest);
    EXPECT_TRUE(launcher().ready());
    EXPECT_EQ(server.totalRequests(), 0) << "the check trusts the record of the length and time";
    EXPECT_NE(readFile(game.file("data/big.pak")), big);

    std::filesystem::remove(game.file("data/gone.pak"));
    StateStore wrongRecord = loadState(game.path());
    const StateRecord small = wrongRecord.at("data/small.pak");
    wrongRecord.set("data/small.pak", StateEntry { true, small.size, small.mod, std::string(64, '0') });
    ASSERT_TRUE(saveState(game.path(), wrongRecord));
    host.takeEvents();

    launcher().verifyFiles();
    ASSERT_TRUE(host.drainUntil([this] { return !launcher().busy(); }));
    launcher().waitForBackgroundWork();
    host.drain();

    EXPECT_TRUE(launcher().ready());
    EXPECT_EQ(readFile(game.file("data/big.pak")), big);
    EXPECT_EQ(readFile(game.file("data/gone.pak")), "gone");
    EXPECT_EQ(server.requests("/mac/files.json"), 1) << "a verify works to the list of the moment";
    EXPECT_EQ(server.requests("/files/data/big.pak"), 1);
    EXPECT_EQ(server.requests("/files/data/gone.pak"), 1);
    EXPECT_EQ(server.requests("/files/data/small.pak"), 0) << "its bytes match, whatever its record said";
    EXPECT_EQ(server.requests("/files/bin/game"), 0);
    const StateStore after = loadState(game.path());
    EXPECT_EQ(after.at("data/big.pak").sha256, test::sha256Hex(big));
    EXPECT_EQ(after.at("data/small.pak").sha256, test::sha256Hex("small"));

    // The bytes of the files present with their listed length are read (the missing one is not),
    // reported like a download: at once, then the final report without a speed.
    const std::string read = "300015"; // 300000 + 10 + 5
    std::vector<std::string> events = host.events();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[0], "run-started");
    EXPECT_EQ(events[1], "verifying-files");
    EXPECT_EQ(events[2], "verify-progress 0/" + read + " speed=0");
    auto downloading = std::find(events.begin(), events.end(), "downloading-files");
    ASSERT_NE(downloading, events.end());
    EXPECT_EQ(*(downloading - 1), "verify-progress " + read + "/" + read + " speed=0");
    EXPECT_EQ(host.statusLine(), "Oyun hazır.");
    EXPECT_EQ(statusLine(Event::of(EventKind::VerifyingFiles)), "Dosyalar doğrulanıyor…");

    // While the game runs nothing is downloaded, but what was read is on record for the next run.
    flipByteKeepingTime(game.file("data/big.pak"), 7);
    gameOpen = true;
    launcher().verifyFiles();
    ASSERT_TRUE(host.drainUntil([this] { return !launcher().busy(); }));
    launcher().waitForBackgroundWork();
    host.drain();
    EXPECT_EQ(host.statusLine(), "Oyun açık. Kapatınca güncelleme indirilecek.");
    EXPECT_EQ(server.requests("/files/data/big.pak"), 1);
    gameOpen = false;
    runToEnd(manifest);
    EXPECT_TRUE(launcher().ready());
    EXPECT_EQ(server.requests("/files/data/big.pak"), 2);
    EXPECT_EQ(readFile(game.file("data/big.pak")), big);
}

// A file written while it is read holds no one version that its digest could vouch for. A verify,
// and a check of a file without a record, fetch it again instead of recording the digest of the
// bytes read with the length and time of the bytes written meanwhile: the run ends ready over the
// listed bytes only, and later runs trust a record made of them.
TEST_F(UpdateRun, AFileWrittenWhileItIsReadIsFetchedAgainNotRecorded)
{
    const std::string big = test::content(3 << 20, 'w');
    const struct {
        const char* name;
        bool verify;
    } cases[] = { { "a verify", true }, { "a check without a record", false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestPtr manifest
            = release("\"9\"", { { "bin/game", "#!/bin/sh\n", true, true }, { "data/big.pak", big } });
        std::filesystem::remove(game.file(kStateFileName));
        runToEnd(manifest);
        ASSERT_TRUE(launcher().ready());
        if (!c.verify)
            std::filesystem::remove(game.file(kStateFileName));
        const auto fetched = server.requests("/files/data/big.pak");

        // After the reader's first read of the file, its first byte changes, as when the player or
        // another program writes the file while the launcher reads it.
        const std::string path = game.file("data/big.pak");
        struct stat target { };
        ASSERT_EQ(::stat(path.c_str(), &target), 0);
        std::atomic<bool> written { false };
        observeReads([&](int fd) {
            struct stat st { };
            if (written || ::fstat(fd, &st) != 0 || st.st_ino != target.st_ino || st.st_dev != target.st_dev)
                return;
            written = true;
            const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            const char other = char(big[0] ^ 1);
            EXPECT_EQ(::pwrite(out, &other, 1, 0), 1);
            ::close(out);
        });
        if (c.verify) {
            launcher().verifyFiles();
            ASSERT_TRUE(host.drainUntil([this] { return !launcher().busy(); }));
            launcher().waitForBackgroundWork();
            host.drain();
        } else {
            runToEnd(manifest);
        }
        observeReads({});

        ASSERT_TRUE(written) << "the file was not read";
        EXPECT_TRUE(launcher().ready());
        EXPECT_TRUE(readFile(path) == big) << "ready over bytes other than the listed ones";
        EXPECT_EQ(server.requests("/files/data/big.pak"), fetched + 1);
        const StateStore after = loadState(game.path());
        ASSERT_TRUE(after.contains("data/big.pak"));
        struct stat now { };
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        EXPECT_EQ(after.at("data/big.pak").sha256, test::sha256Hex(big));
        EXPECT_EQ(after.at("data/big.pak").mod, int64_t(now.st_mtim.tv_sec));

        runToEnd(manifest);
        EXPECT_TRUE(launcher().ready());
        EXPECT_EQ(server.requests("/files/data/big.pak"), fetched + 1) << "the new record is trusted";
    }
}

TEST_F(UpdateRun, ManifestThatCannotBeFetchedIsShownAsFailure)
{
    struct Row {
        test::Reply reply;
        const char* status;
    };
    const std::vector<Row> rows = {
        { test::Reply::withStatus(404), "Sunucuya ulaşılamadı: HTTP 404" },
        { test::Reply::withStatus(503, "{\"files\":[]}"), "Sunucuya ulaşılamadı: HTTP 503" },
        { test::Reply::ok("[]"), "Sunucuya ulaşılamadı: dosya listesi bozuk" },
        { test::Reply::ok("{\"run\":\"g\",\"files\":[]}"), "Sunucuya ulaşılamadı: dosya listesi bozuk" },
        // One spelling per file, and none of the launcher's own files.
        { test::Reply::ok(R"({"run":"g","files":[{"path":"g","url":"/g","size":1,"sha256":"x"},)"
                          R"({"path":"g","url":"/h","size":1,"sha256":"y"}]})"),
            "Sunucuya ulaşılamadı: dosya listesi bozuk" },
        { test::Reply::ok(R"({"run":"g","files":[{"path":"./g","url":"/g","size":1,"sha256":"x"}]})"),
            "Sunucuya ulaşılamadı: dosya listesi bozuk" },
        { test::Reply::ok(R"({"run":"g","files":[{"path":"g\u0000x","url":"/g","size":1,"sha256":"x"}]})"),
            "Sunucuya ulaşılamadı: dosya listesi bozuk" },
        { test::Reply::ok(
              R"({"run":"g","files":[{"path":"launcher-state.json","url":"/g","size":1,"sha256":"x"}]})"),
            "Sunucuya ulaşılamadı: dosya listesi bozuk: \"launcher-state.json\" launcher'ın kendi dosyası" },
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        server.serve("/mac/files.json", rows[i].reply);
        host.takeEvents();
        runToEnd(nullptr);
        const std::vector<Event> events = host.reported();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(describeEvent(events[0]), "run-started");
        EXPECT_EQ(events[1].kind, EventKind::Failed);
        EXPECT_EQ(statusLine(events[1]), rows[i].status);
        EXPECT_FALSE(launcher().ready());
        EXPECT_FALSE(launcher().list());
        EXPECT_FALSE(exists(game.file("launcher-state.json"))) << "nothing on disk changes";
    }
}

TEST_F(UpdateRun, HandingOverToANewLauncherPostsNoReadyStatus)
{
    handOver = true;
    launcher().startRun(release("\"1\"", { { "a", "a" } }));
    launcher().waitForBackgroundWork(); // nothing changed, so the run never waits for the main thread
    host.drain();
    EXPECT_EQ(selfUpdateCalls, 1);
    EXPECT_EQ(launcher().phase(), Phase::HandingOver);
    EXPECT_TRUE(launcher().busy());
    EXPECT_TRUE(launcher().playing());
    EXPECT_FALSE(launcher().ready());
    EXPECT_FALSE(host.last(EventKind::Ready));
    EXPECT_EQ(host.events().back(), "launcher-replaced");
    EXPECT_EQ(host.statusLine(), "Dosyalar kontrol ediliyor…");
}

class StaleRemoval : public ::testing::Test {
protected:
    test::TempDir outer;
    std::string gameDir = outer.file("game");
};

TEST_F(StaleRemoval, RemovesOnlyRecordedSafeUnlistedItems)
{
    writeFile(gameDir + "/listed.bin", "l");
    writeFile(gameDir + "/gone.bin", "g");
    writeFile(gameDir + "/gone-dir/a/b.txt", "b");
    writeFile(gameDir + "/mine.txt", "m");
    writeFile(outer.file("outside.txt"), "o");
    writeFile(outer.file("abs.txt"), "a");

    struct Row {
        std::string key;
        bool keptInStore;
    };
    const std::vector<Row> rows = {
        { "listed.bin", true },
        { "gone.bin", false },
        { "gone-dir", false },
        { "never-there", false },
        { "../outside.txt", true },
        { "/" + outer.file("abs.txt").substr(1), true },
        { "a..b", true },
        { "c:d", true },
        { "e\\f", true },
        // Another spelling of a listed file: the old record goes, the listed file stays.
        { "./listed.bin", false },
        { "listed.bin/", false },
        { ".//listed.bin", false },
        // A key that a NUL would cut short to a listed file, and keys naming the game folder
        // itself, touch nothing.
        { std::string("listed.bin\0x", 12), true },
        { ".", true },
        { "./", true },
    };
    StateStore store;
    for (const Row& row : rows)
        store.set(row.key, StateEntry { true, 1, 1, "00" });
    ManifestPtr manifest = parseManifest("{\"run\":\"listed.bin\",\"files\":[{\"path\":\"listed.bin\","
                                         "\"url\":\"/l\",\"size\":1,\"sha256\":\"x\"}]}");
    ASSERT_TRUE(manifest);

    removeStale(gameDir, *manifest, store);

    for (const Row& row : rows)
        EXPECT_EQ(store.contains(row.key), row.keptInStore ? 1u : 0u) << row.key;
    EXPECT_TRUE(exists(gameDir + "/listed.bin"));
    EXPECT_FALSE(exists(gameDir + "/gone.bin"));
    EXPECT_FALSE(exists(gameDir + "/gone-dir"));
    EXPECT_EQ(readFile(gameDir + "/mine.txt"), "m");
    EXPECT_EQ(readFile(outer.file("outside.txt")), "o");
    EXPECT_EQ(readFile(outer.file("abs.txt")), "a");
}

TEST(LastUpdateText, TurkishDateInLocalTime)
{
    setenv("TZ", "UTC", 1);
    tzset();
    test::TempDir dir;

    const char* months[] = { "Ocak", "Şubat", "Mart", "Nisan", "Mayıs", "Haziran", "Temmuz", "Ağustos",
        "Eylül", "Ekim", "Kasım", "Aralık" };
    const long fifteenth2026[] = { 1768521540, 1771199940, 1773619140, 1776297540, 1778889540, 1781567940,
        1784159940, 1786838340, 1789516740, 1792108740, 1794787140, 1797379140 };
    for (int m = 0; m < 12; ++m) {
        writeFile(dir.file("last-update.txt"), std::to_string(fifteenth2026[m]));
        EXPECT_EQ(lastUpdateText(dir.path(), {}), std::string("15 ") + months[m] + " 23:59");
    }

    struct Row {
        std::optional<std::string> file;
        std::vector<std::optional<int64_t>> mods;
        std::optional<std::string> text;
    };
    const std::vector<Row> rows = {
        { "1772528700", {}, "3 Mart 09:05" }, { " \n\t1772528700 and more", {}, "3 Mart 09:05" },
        { std::nullopt, { 100, 1772528700, std::nullopt }, "3 Mart 09:05" },
        { "0", { 1772528700 }, "3 Mart 09:05" }, { "-7", {}, std::nullopt }, { "later", {}, std::nullopt },
        { std::nullopt, {}, std::nullopt }, { std::nullopt, { 0, -5 }, std::nullopt },
        { "1772528700", { 1797379140 }, "3 Mart 09:05" }, // the file wins when it holds a time
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        std::filesystem::remove(dir.file("last-update.txt"));
        if (rows[i].file)
            writeFile(dir.file("last-update.txt"), *rows[i].file);
        StateStore store;
        for (size_t k = 0; k < rows[i].mods.size(); ++k)
            store.set("f" + std::to_string(k), StateEntry { true, 1, rows[i].mods[k], "00" });
        EXPECT_EQ(lastUpdateText(dir.path(), store), rows[i].text) << "row " << i;
    }

    // Local time: a zone three hours east of UTC (a POSIX zone string, no time zone data needed).
    writeFile(dir.file("last-update.txt"), "1772528700");
    setenv("TZ", "TRT-3", 1);
    tzset();
    EXPECT_EQ(lastUpdateText(dir.path(), {}), "3 Mart 12:05");
    setenv("TZ", "UTC", 1);
    tzset();

    // A value that was not an object does not count, whatever it holds.
    std::filesystem::remove(dir.file("last-update.txt"));
    StateStore odd;
    odd.set("x", StateEntry { false, std::nullopt, 1772528700, std::nullopt, "[1]" });
    EXPECT_EQ(lastUpdateText(dir.path(), odd), std::nullopt);
}

} // namespace
} // namespace tarvo2
