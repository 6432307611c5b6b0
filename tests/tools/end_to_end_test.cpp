// The whole chain on loopback: a release made by tarvo2-publish, served by nginx, installed and
// kept up to date by tarvo2-update, with the demo game standing in for the client.
#include "core/base/failure.h"
#include "launch/play.h"
#include "support/child_process.h"
#include "support/demo_game.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kRun = "bin/vurek2";

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_temp.file("site"));
        ASSERT_TRUE(m_server.running());
        // Release 1: the game program and a few data files.
        fs::create_directories(build("bin"));
        fs::copy_file(test::demoGamePath(), build(kRun));
        fs::permissions(build(kRun), fs::perms(0755));
        setFile("data/world.pak", std::string(300000, 'w'));
        setFile("data/kept.txt", "kept in every release\n");
        setFile("data/old.txt", "only in release 1\n");
        publish("1");
    }

    std::string build(const std::string& relative) const { return m_temp.file("build/" + relative); }
    std::string installed(const std::string& relative) const { return m_temp.file("game/" + relative); }

    void setFile(const std::string& relative, const std::string& content)
    {
        test::writeFile(build(relative), content);
    }

    void publish(const std::string& version)
    {
        auto result = test::runProgram({ test::toolPath("tarvo2-publish"), m_temp.file("build"),
            m_temp.file("site"), "--release", version, "--run", kRun });
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    std::vector<std::string> environment(const std::string& base = {}) const
    {
        return { "VUREK2_LAUNCHER_BASE=" + (base.empty() ? m_server.base() : base),
            "VUREK2_LAUNCHER_DIR=" + m_temp.file("game"), "VUREK2_LAUNCHER_POLL=1" };
    }

    test::ProgramResult update(const std::string& base = {}, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> command = { test::toolPath("tarvo2-update") };
        command.insert(command.end(), options.begin(), options.end());
        return test::runProgram(command, environment(base));
    }

    // A files.json written by hand, for releases that the publisher would refuse to make.
    void serveList(const std::string& json) { test::writeFile(m_temp.file("site/mac/files.json"), json); }

    // The list entry of a published file, as the publisher wrote it, with another path.
    std::string entryAs(const std::string& publishedPath, const std::string& path) const
    {
        const std::string list = test::readFile(m_temp.file("site/mac/files.json"));
        const std::string key = "{\"path\":\"" + publishedPath + "\"";
        const size_t start = list.find(key);
        const size_t end = list.find('}', start);
        return "{\"path\":\"" + path + "\"" + list.substr(start + key.size(), end + 1 - start - key.size());
    }

    // Every file of the build is installed with the same bytes and the right mode, and the game
    // folder holds nothing else but the launcher's own files.
    void expectInstalledAsBuilt()
    {
        std::set<std::string> expected;
        for (const auto& entry : fs::recursive_directory_iterator(m_temp.file("build"))) {
            if (!entry.is_regular_file())
                continue;
            const std::string relative = fs::relative(entry.path(), m_temp.file("build")).string();
            expected.insert(relative);
            EXPECT_EQ(test::readFile(installed(relative)), test::readFile(entry.path())) << relative;
            const bool exec = relative == kRun;
            EXPECT_EQ(fs::status(installed(relative)).permissions() & fs::perms(0777),
                exec ? fs::perms(0755) : fs::perms(0644))
                << relative;
        }
        std::set<std::string> actual;
        for (const auto& entry : fs::recursive_directory_iterator(m_temp.file("game"))) {
            const std::string relative = fs::relative(entry.path(), m_temp.file("game")).string();
            if (entry.is_regular_file() && relative != "launcher-state.json" && relative != "last-update.txt"
                && relative != "launcher-self.json" && relative != "launcher-list.json"
                && relative != "launcher-list-record.json" && relative != "launcher.lock")
                actual.insert(relative);
        }
        EXPECT_EQ(actual, expected);
    }

    size_t packRequests() const { return m_server.countRequests("/pack/"); }

    // Starts the installed game as the launcher would and waits until it runs.
    pid_t startGame()
    {
        std::vector<std::string> env = gameEnvironment(m_temp.file("game"));
        env.push_back("VUREK2_DEMO_REPORT=" + m_temp.file("game-report"));
        int error = 0;
        auto pid = spawnDetached(installed(kRun), m_temp.file("game"), env, &error);
        EXPECT_TRUE(pid) << errnoText(error);
        EXPECT_TRUE(test::waitForDemoReport(m_temp.file("game-report")));
        return pid.value_or(-1);
    }

    TempDir m_temp;
    test::NginxServer m_server { m_temp.file("site") };
};

TEST_F(EndToEndTest, InstallsKeepsAndUpdatesTheGameFolder)
{
    // A fresh install downloads every file once.
    auto first = update();
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("status: Oyun hazır.\n"), std::string::npos) << first.output;
    expectInstalledAsBuilt();
    EXPECT_EQ(packRequests(), 4u);
    EXPECT_EQ(m_server.countRequests("/mac/files.json"), 1u);

    // Nothing changed: nothing is downloaded.
    auto second = update();
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(packRequests(), 4u) << second.output;
    EXPECT_EQ(m_server.countRequests("/mac/files.json"), 2u);

    // Release 2 changes one file, adds one and drops one: two downloads, one removal.
    setFile("data/kept.txt", "changed in release 2\n");
    setFile("data/new.txt", "new in release 2\n");
    fs::remove(build("data/old.txt"));
    publish("2");
    auto third = update();
    ASSERT_EQ(third.exitCode, 0) << third.output;
    EXPECT_FALSE(test::exists(installed("data/old.txt")));
    expectInstalledAsBuilt();
    EXPECT_EQ(packRequests(), 6u);
    // The list that did not change between two runs comes back as "not modified".
    for (const auto& request : m_server.requests())
        EXPECT_TRUE(request.status == 200 || (request.status == 304 && request.uri == "/mac/files.json"))
            << request.uri;
}

// One byte of an installed file changes and the file gets its length and time back, as on a failing
// disk: a plain run trusts its record and says ready; --verify reads every file, fetches that one
// again and says ready; the next plain run fetches nothing.
TEST_F(EndToEndTest, VerifyRepairsAByteThatChangedWithItsLengthAndTimeKept)
{
    auto install = update();
    ASSERT_EQ(install.exitCode, 0) << install.output;
    const std::string world = installed("data/world.pak");
    struct stat before { };
    ASSERT_EQ(::stat(world.c_str(), &before), 0);
    std::string bytes = test::readFile(world);
    bytes[150000] = 'v';
    test::writeFile(world, bytes);
    const struct timespec times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, world.c_str(), times, 0), 0);

    auto plain = update();
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    EXPECT_NE(plain.output.find("status: Oyun hazır.\n"), std::string::npos) << plain.output;
    EXPECT_EQ(packRequests(), 4u);
    EXPECT_EQ(test::readFile(world), bytes) << "unnoticed";

    auto verify = update({}, { "--verify" });
    ASSERT_EQ(verify.exitCode, 0) << verify.output;
    const std::string expected[] = { "status: Dosyalar doğrulanıyor…\n",
        "status: Oyun dosyaları indiriliyor…\n", "status: Oyun hazır.\n" };
    size_t at = 0;
    for (const std::string& line : expected) {
        at = verify.output.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << verify.output;
    }
    EXPECT_EQ(packRequests(), 5u) << verify.output;
    expectInstalledAsBuilt();

    auto after = update();
    ASSERT_EQ(after.exitCode, 0) << after.output;
    EXPECT_EQ(packRequests(), 5u) << after.output;
}

TEST_F(EndToEndTest, WaitsForTheRunningGameAndUpdatesOnceItEnds)
{
    auto install = update();
    ASSERT_EQ(install.exitCode, 0) << install.output;
    const std::string release1World = test::readFile(installed("data/world.pak"));
    setFile("data/world.pak", std::string(300000, 'W'));
    publish("2");

    pid_t game = startGame();
    ASSERT_GT(game, 0);
    const size_t before = packRequests();

    // While the game runs, a run is put off and leaves every file alone.
    auto putOff = update();
    EXPECT_EQ(putOff.exitCode, 3) << putOff.output;
    EXPECT_NE(putOff.output.find("status: Oyun açık. Kapatınca güncelleme indirilecek.\n"), std::string::npos)
        << putOff.output;
    EXPECT_EQ(test::readFile(installed("data/world.pak")), release1World);
    EXPECT_EQ(packRequests(), before);

    // A watching updater is put off too, and picks the release up as soon as the game has ended.
    test::ChildProcess watcher(
        { test::toolPath("tarvo2-update"), "--watch", "--tick-ms", "20" }, environment());
    ASSERT_TRUE(watcher.waitForLine("status: Oyun açık. Kapatınca güncelleme indirilecek."))
        << watcher.output();
    EXPECT_EQ(test::readFile(installed("data/world.pak")), release1World);
    test::stopProcess(game);
    ASSERT_TRUE(watcher.waitForLine("status: Oyun hazır.")) << watcher.output();
    watcher.signal(SIGTERM);
    EXPECT_EQ(watcher.wait(), 128 + SIGTERM) << watcher.output();

    expectInstalledAsBuilt();
    EXPECT_EQ(packRequests(), before + 1);
}

// A release that lists a file and another named like its part file ("data/pak" and
// "data/pak.part"), with the packs served slowly so that the small file is long in place while the
// large one still arrives: both end up whole, each with its own bytes.
TEST_F(EndToEndTest, AFileAndItsPartNameEachGetTheirOwnBytes)
{
    std::string pak(2 << 20, '\0');
    for (size_t i = 0; i < pak.size(); ++i)
        pak[i] = char((i * 7919) >> 5);
    setFile("data/pak", pak);
    setFile("data/pak.part", "a small file of its own\n");
    publish("2");
    test::NginxServer slow(m_temp.file("site"), "    location /pack/ { limit_rate 1m; }");
    ASSERT_TRUE(slow.running());

    auto first = update(slow.base());
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_TRUE(test::readFile(installed("data/pak")) == pak) << "data/pak holds other bytes";
    EXPECT_EQ(test::readFile(installed("data/pak.part")), "a small file of its own\n");
    expectInstalledAsBuilt();

    const size_t packs = slow.countRequests("/pack/");
    auto second = update(slow.base());
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(slow.countRequests("/pack/"), packs) << "the second run fetches nothing\n" << second.output;
}

// Releases that turn a file into a folder and a folder into a file install, and the next run
// fetches nothing; a file of the player's own in the way stops the run, names it and stays.
TEST_F(EndToEndTest, FilesThatBecomeFoldersAndFoldersThatBecomeFiles)
{
    setFile("lib/x.dat", "x");
    setFile("lib/sub/y.dat", "y");
    publish("1b");
    auto install = update();
    ASSERT_EQ(install.exitCode, 0) << install.output;

    fs::remove_all(build("lib"));
    setFile("lib", "lib is a file now\n");
    fs::remove(build("data/old.txt"));
    setFile("data/old.txt/part1", "old.txt is a folder now\n");
    publish("2");
    auto reshaped = update();
    ASSERT_EQ(reshaped.exitCode, 0) << reshaped.output;
    EXPECT_NE(reshaped.output.find("status: Oyun hazır.\n"), std::string::npos) << reshaped.output;
    expectInstalledAsBuilt();
    const size_t packs = packRequests();
    auto again = update();
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(packRequests(), packs) << again.output;

    // Back to a file, but the player keeps a note in that folder.
    test::writeFile(installed("data/old.txt/mine.txt"), "the player's own\n");
    fs::remove_all(build("data/old.txt"));
    setFile("data/old.txt", "a file again\n");
    publish("3");
    auto blocked = update();
    EXPECT_EQ(blocked.exitCode, 1) << blocked.output;
    EXPECT_NE(blocked.output.find("fail: data/old.txt indirilemedi: yerinde launcher'ın kurmadığı "
                                  "\"data/old.txt/mine.txt\" duruyor; onu taşıyın ya da silin\n"),
        std::string::npos)
        << blocked.output;
    EXPECT_EQ(test::readFile(installed("data/old.txt/mine.txt")), "the player's own\n");

    fs::remove(installed("data/old.txt/mine.txt"));
    auto moved = update();
    ASSERT_EQ(moved.exitCode, 0) << moved.output;
    expectInstalledAsBuilt();
}

// Lists that name a file in two ways, name it twice, hide a NUL in a path or list one of the
// launcher's own files are refused, and the installed game stays as it is. A record that an
// older launcher kept under another spelling of a listed file no longer removes that file.
TEST_F(EndToEndTest, ListsWithAmbiguousOrForbiddenPathsAreRefused)
{
    auto install = update();
    ASSERT_EQ(install.exitCode, 0) << install.output;
    const std::string published = test::readFile(m_temp.file("site/mac/files.json"));
    const std::string game = entryAs(kRun, kRun);
    const std::string kept = entryAs("data/kept.txt", "data/kept.txt");
    const std::string top = "{\"version\":\"9\",\"run\":\"bin/vurek2\",\"files\":[";
    const std::string broken = "fail: Sunucuya ulaşılamadı: dosya listesi bozuk\n";
    struct Case {
        const char* name;
        std::string list;
        std::string shown;
    };
    const std::vector<Case> cases = {
        { "a dot component", top + entryAs(kRun, "./bin/vurek2") + "," + kept + "]}", broken },
        { "the same file twice", top + game + "," + kept + "," + game + "]}", broken },
        { "a NUL in a path", top + game + "," + entryAs("data/kept.txt", "data/kept.txt\\u0000x") + "]}",
            broken },
        { "a launcher file", top + game + "," + entryAs("data/kept.txt", "last-update.txt") + "]}",
            "fail: Sunucuya ulaşılamadı: dosya listesi bozuk: \"last-update.txt\" launcher'ın kendi "
            "dosyası\n" },
    };
    const std::string storeBefore = test::readFile(installed("launcher-state.json"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serveList(c.list);
        auto refused = update();
        EXPECT_EQ(refused.exitCode, 1) << refused.output;
        EXPECT_NE(refused.output.find(c.shown), std::string::npos) << refused.output;
        EXPECT_EQ(test::readFile(installed("launcher-state.json")), storeBefore);
        expectInstalledAsBuilt();
    }

    // An older launcher recorded the game under "./bin/vurek2"; this release lists "bin/vurek2".
    serveList(published);
    const std::string store = test::readFile(installed("launcher-state.json"));
    const size_t record = store.find("\"bin/vurek2\":");
    ASSERT_NE(record, std::string::npos) << store;
    const std::string value = store.substr(record + 13, store.find('}', record) + 1 - record - 13);
    test::writeFile(installed("launcher-state.json"), "{\"./bin/vurek2\":" + value + "," + store.substr(1));
    auto kept2 = update();
    ASSERT_EQ(kept2.exitCode, 0) << kept2.output;
    expectInstalledAsBuilt();
    EXPECT_EQ(test::readFile(installed("launcher-state.json")).find("./bin/vurek2"), std::string::npos);
}

} // namespace
} // namespace tarvo2
