// The whole chain on loopback: a release made by tarvo2-publish, served by nginx, installed and
// kept up to date by tarvo2-update, with the demo game standing in for the client.
#include "launch/play.h"
#include "support/child_process.h"
#include "support/demo_game.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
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

    void setFile(const std::string& relative, const std::string& content) { test::writeFile(build(relative), content); }

    void publish(const std::string& version)
    {
        auto result = test::runProgram({test::toolPath("tarvo2-publish"), m_temp.file("build"), m_temp.file("site"),
            "--version", version, "--run", kRun});
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    std::vector<std::string> environment() const
    {
        return {"VUREK2_LAUNCHER_BASE=" + m_server.base(), "VUREK2_LAUNCHER_DIR=" + m_temp.file("game"),
            "VUREK2_LAUNCHER_POLL=1"};
    }

    test::ProgramResult update()
    {
        return test::runProgram({test::toolPath("tarvo2-update")}, environment());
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
            if (entry.is_regular_file() && relative != "launcher-state.json" && relative != "last-update.txt" &&
                relative != "launcher-self.json")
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
        std::string error;
        auto pid = spawnDetached(installed(kRun), m_temp.file("game"), env, &error);
        EXPECT_TRUE(pid) << error;
        EXPECT_TRUE(test::waitForDemoReport(m_temp.file("game-report")));
        return pid.value_or(-1);
    }

    TempDir m_temp;
    test::NginxServer m_server{m_temp.file("site")};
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
    for (const auto& request : m_server.requests())
        EXPECT_EQ(request.status, 200) << request.uri;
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
    test::ChildProcess watcher({test::toolPath("tarvo2-update"), "--watch", "--tick-ms", "20"}, environment());
    ASSERT_TRUE(watcher.waitForLine("status: Oyun açık. Kapatınca güncelleme indirilecek.")) << watcher.output();
    EXPECT_EQ(test::readFile(installed("data/world.pak")), release1World);
    test::stopProcess(game);
    ASSERT_TRUE(watcher.waitForLine("status: Oyun hazır.")) << watcher.output();
    watcher.signal(SIGTERM);
    EXPECT_EQ(watcher.wait(), 0) << watcher.output();

    expectInstalledAsBuilt();
    EXPECT_EQ(packRequests(), before + 1);
}

}  // namespace
}  // namespace tarvo2
