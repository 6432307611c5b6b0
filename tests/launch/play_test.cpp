/*
 * Tests starting the game: finding the app bundle above a run path, the path helpers it relies on,
 * building the game's environment, and Launcher::startGame with startGameProcess. A fixture puts
 * the report variable and stale values of the two game variables into this process's environment.
 * It then builds a launcher on a temp game folder and uses the test seam to make play allowed. The
 * started demo game writes a report with its pid, working folder, environment, arguments and
 * session, and the tests compare that report with what the launcher should have set up. A direct
 * start runs the file from the game folder; a bundle start reads Info.plist for the executable
 * name and starts it from "/".
 */
#include "launch/play.h"

#include "core/base/env.h"
#include "core/launcher.h"
#include "support/demo_game.h"
#include "support/fake_host.h"
#include "support/launcher_config.h"
#include "support/launcher_seam.h"
#include "support/plist_bytes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void installDemoGame(const std::string& destination)
{
    fs::create_directories(fs::path(destination).parent_path());
    fs::copy_file(test::demoGamePath(), destination, fs::copy_options::overwrite_existing);
    fs::permissions(destination, fs::perms(0755));
}

// Builds an XML property list that holds only an identifier and the executable name; the name is
// inserted without escaping.
std::string infoPlist(const std::string& executable)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleIdentifier</key><string>example.game</string>\n"
           "<key>CFBundleExecutable</key><string>"
        + executable
        + "</string>\n"
          "</dict></plist>\n";
}

// Errors are caught through ec and give an empty path, so a process that has gone away fails the
// comparison instead of throwing.
std::string executableOf(pid_t pid)
{
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// findBundle walks from the full path toward the root and returns the first component it meets
// that ends in ".app" with a non-empty stem, matched case-sensitively; for Outer.app/Inner.app/...
// that is Inner.app, because it is reached first.
TEST(BundleSearchTest, FindsTheInnermostAppFolderOnTheWayUp)
{
    struct Case {
        std::string fullPath;
        std::optional<std::string> bundle;
    };
    const std::vector<Case> cases = {
        { "/games/Tarvo2/Game.app/Contents/MacOS/Game", "/games/Tarvo2/Game.app" },
        { "/games/Tarvo2/Game.app/Contents/Resources/deep/data/file.bin", "/games/Tarvo2/Game.app" },
        { "/games/Outer.app/Inner.app/Contents/MacOS/x", "/games/Outer.app/Inner.app" },
        { "/games/Tarvo2/Game.app", "/games/Tarvo2/Game.app" },
        { "/games/Tarvo2/Game.app/", "/games/Tarvo2/Game.app/" },
        // The walk is not bounded by the game folder.
        { "/Apps/Launcher.app/Contents/Resources/game/bin/x", "/Apps/Launcher.app" },
        { "/x.app", "/x.app" },
        { "x.app", "x.app" },
        { "/games/Tarvo2/bin/game", std::nullopt },
        { "/games/Tarvo2/Game.APP/Contents/MacOS/Game", std::nullopt },
        { "/games/Tarvo2/Game.apps/x", std::nullopt },
        { "/games/Tarvo2/.app/x", std::nullopt },
        { "/games/app/x", std::nullopt },
        { "/", std::nullopt },
        { "a", std::nullopt },
        { "", std::nullopt },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findBundle(c.fullPath), c.bundle) << c.fullPath;
    }
}

// deletingLastPathComponent drops the last component along with any trailing and repeated slashes,
// keeps "/" for the root, and gives "" for a bare name; pathExtension looks only at the last
// component, so "/a.d/b" and ".hidden" have no extension.
TEST(BundleSearchTest, PathPiecesBehaveAtTheEdges)
{
    struct Case {
        std::string path;
        std::string parent;
        std::string extension;
    };
    const std::vector<Case> cases = {
        { "/a/b.txt", "/a", "txt" },
        { "/a/b.tar.gz", "/a", "gz" },
        { "/a/b/", "/a", "" },
        { "/a", "/", "" },
        { "/", "/", "" },
        { "a", "", "" },
        { "a//b", "a", "" },
        { "/a.d/b", "/a.d", "" },
        { "/a/.hidden", "/a", "" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deletingLastPathComponent(c.path), c.parent) << c.path;
        EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
    }
}

// Every entry named exactly VUREK2_DATA or VUREK2_ENDPOINT is dropped, duplicates included, while
// longer names that merely start the same way stay; the two new values are appended last, data
// first, and the input is a null-terminated array like environ.
TEST(GameEnvironmentTest, ReplacesTheTwoGameVariablesAndKeepsEverythingElse)
{
    const char* base[]
        = { "PATH=/usr/bin", "VUREK2_DATA=/stale", "HOME=/home/p", "VUREK2_ENDPOINT=wss://old:1",
              "VUREK2_DATA_EXTRA=kept", "VUREK2_DATA2=kept", "EMPTY=", "VUREK2_DATA=/stale-again", nullptr };
    const std::vector<std::string> expected
        = { "PATH=/usr/bin", "HOME=/home/p", "VUREK2_DATA_EXTRA=kept", "VUREK2_DATA2=kept",
              "EMPTY=", "VUREK2_DATA=/games/Tarvo2", "VUREK2_ENDPOINT=wss://game.example:443" };
    EXPECT_EQ(gameEnvironment(base, "/games/Tarvo2", "wss://game.example:443"), expected);

    // An empty environment yields only the two game variables.
    const char* empty[] = { nullptr };
    EXPECT_EQ(gameEnvironment(empty, "/d", "wss://e:443"),
        (std::vector<std::string> { "VUREK2_DATA=/d", "VUREK2_ENDPOINT=wss://e:443" }));
}

// The launcher in the state in which play is allowed, with its game folder in a temp folder. The
// started game reports to a file named by VUREK2_DEMO_REPORT, which it inherits from this process
// like every variable other than the two that the launcher sets.
class PlayTest : public ::testing::Test {
protected:
    // setenv overwrites, and the stale values show that the game receives the launcher's values
    // instead of inheriting these.
    void SetUp() override
    {
        m_dir = m_temp.file("game");
        fs::create_directories(m_dir);
        m_report = m_temp.file("report");
        ::setenv("VUREK2_DEMO_REPORT", m_report.c_str(), 1);
        ::setenv("VUREK2_DATA", "/stale/data", 1);
        ::setenv("VUREK2_ENDPOINT", "wss://stale.example:443", 1);
        useGameDir(m_dir);
        // Events emitted while the launcher was being built are cleared, so each test sees only
        // the events it causes.
        m_host.takeEvents();
    }

    // Makes the launcher anew for the game folder `dir`.
    void useGameDir(const std::string& dir)
    {
        // The previous launcher is destroyed when the pointer is replaced.
        m_launcher = std::make_unique<Launcher>(m_host, m_clock, test::configFor({}, dir));
    }

    // The variables are unset so they do not leak into later tests that run in the same process.
    void TearDown() override
    {
        ::unsetenv("VUREK2_DEMO_REPORT");
        ::unsetenv("VUREK2_DATA");
        ::unsetenv("VUREK2_ENDPOINT");
        if (auto pid = m_startedPid)
            test::stopProcess(pid);
    }

    // The test seam sets a list with the given run path and Phase::Ready, which is the state that
    // startGame requires.
    void makeReady(const std::string& run)
    {
        auto manifest = std::make_shared<Manifest>();
        manifest->run = run;
        LauncherTestSeam::setList(*m_launcher, manifest);
        LauncherTestSeam::setPhase(*m_launcher, Phase::Ready);
    }

    // The game that play started, once it has reported.
    std::optional<test::DemoReport> startedGame()
    {
        // The pid is kept only when a report arrives, so TearDown stops only a game that was
        // really started.
        auto report = test::waitForDemoReport(m_report);
        if (report)
            m_startedPid = report->pid;
        return report;
    }

    // The bundle layout is Contents/MacOS/Game, with an optional Info.plist; leaving the plist out
    // gives the case of a missing property list.
    void makeBundle(const std::string& bundle, const std::optional<std::string>& plist)
    {
        installDemoGame(bundle + "/Contents/MacOS/Game");
        if (plist)
            test::writeFile(bundle + "/Contents/Info.plist", *plist);
    }

    TempDir m_temp;
    std::string m_dir;
    std::string m_report;
    pid_t m_startedPid = 0;
    test::FakeHost m_host;
    test::FakeClock m_clock;
    std::unique_ptr<Launcher> m_launcher;
};

TEST_F(PlayTest, DoesNothingUnlessReadyIdleAndListed)
{
    installDemoGame(m_dir + "/bin/game");
    struct Case {
        const char* name;
        Phase phase;
        bool list;
    };
    const std::vector<Case> cases = {
        { "not ready", Phase::Idle, true },
        { "no list", Phase::Ready, false },
        { "busy", Phase::Updating, true },
        { "already playing", Phase::StartingGame, true },
        { "handing over", Phase::HandingOver, true },
    };
    // Each case resets to a playable state and then removes the list or changes the phase, so
    // exactly one condition is broken at a time.
    for (const Case& c : cases) {
        makeReady("bin/game");
        if (!c.list)
            LauncherTestSeam::setList(*m_launcher, nullptr);
        LauncherTestSeam::setPhase(*m_launcher, c.phase);

        m_launcher->startGame(startGameProcess);
        // drain runs the work posted to the fake host, so events sent later are caught before the
        // check.
        m_host.drain();
        EXPECT_TRUE(m_host.takeEvents().empty()) << c.name;
        EXPECT_EQ(m_launcher->phase(), c.phase) << c.name;
        // A missing report file shows that no game process was started.
        EXPECT_FALSE(test::exists(m_report)) << c.name;
    }
}

TEST_F(PlayTest, StartsAnExecutableDirectlyFromTheGameFolderAndEnds)
{
    installDemoGame(m_dir + "/bin/game");
    makeReady("bin/game");

    m_launcher->startGame(startGameProcess);
    m_host.drain();
    // A successful start sends game-starting and then game-started; the launcher counts as playing
    // and is no longer ready.
    EXPECT_EQ(m_host.takeEvents(), (std::vector<std::string> { "game-starting", "game-started" }));
    EXPECT_TRUE(m_launcher->playing());
    EXPECT_FALSE(m_launcher->ready());

    auto game = startedGame();
    ASSERT_TRUE(game);
    // The paths are canonical because the temp folder may be reached through a link, and the
    // game's working folder is the game folder.
    EXPECT_EQ(game->cwd, fs::canonical(m_dir).string());
    EXPECT_EQ(executableOf(game->pid), fs::canonical(m_dir + "/bin/game").string());
    EXPECT_EQ(game->env["VUREK2_DATA"], m_dir);
    EXPECT_EQ(game->env["VUREK2_ENDPOINT"], defaultGameEndpoint());
    EXPECT_EQ(game->env["VUREK2_DEMO_REPORT"], m_report) << "other variables pass through";
    EXPECT_TRUE(game->args.empty());
    // A different session id shows that the game was detached into a session of its own.
    EXPECT_NE(game->sid, ::getsid(0));
}

TEST_F(PlayTest, StartsTheBundleThatHoldsTheRunPath)
{
    // All three run paths lie inside Game.app, so each one starts the same bundle executable named
    // by CFBundleExecutable.
    const std::vector<std::string> runs
        = { "Game.app", "Game.app/Contents/MacOS/Game", "Game.app/Contents/Resources/x" };
    makeBundle(m_dir + "/Game.app", infoPlist("Game"));
    for (const std::string& run : runs) {
        makeReady(run);
        m_launcher->startGame(startGameProcess);
        m_host.drain();
        EXPECT_EQ(m_host.takeEvents(), (std::vector<std::string> { "game-starting", "game-started" })) << run;

        auto game = startedGame();
        ASSERT_TRUE(game) << run;
        EXPECT_EQ(executableOf(game->pid), fs::canonical(m_dir + "/Game.app/Contents/MacOS/Game").string())
            << run;
        // A bundle start uses "/" as the working folder, unlike a direct start.
        EXPECT_EQ(game->cwd, "/") << run;
        EXPECT_EQ(game->env["VUREK2_DATA"], m_dir) << run;
        EXPECT_EQ(game->env["VUREK2_ENDPOINT"], defaultGameEndpoint()) << run;
        // The game is stopped and the report removed so that the next run waits for a fresh report
        // and not the previous one; m_startedPid is cleared so TearDown does not stop the game
        // again.
        test::stopProcess(game->pid);
        m_startedPid = 0;
        fs::remove(m_report);
    }
}

TEST_F(PlayTest, FailedBundleStartLeavesTheLauncherReadyToTryAgain)
{
    struct Case {
        const char* name;
        std::optional<std::string> plist;
        bool removeExecutable;
        std::string reason;
    };
    // Each case breaks the bundle in one way; the expected reason is the launcher's message for
    // that fault, placed after the common start-failure prefix.
    const std::vector<Case> cases = {
        { "no property list", std::nullopt, false, "Uygulama paketinin Info.plist dosyası okunamadı" },
        { "damaged property list", std::string("<plist><dict><key>x"), false,
            "Uygulama paketinin Info.plist dosyası bozuk" },
        { "property list is not a dictionary", std::string("<plist><array/></plist>"), false,
            "Uygulama paketinin Info.plist dosyası bozuk" },
        { "no executable name", infoPlist(""), false,
            "Uygulama paketinde geçerli bir CFBundleExecutable yok" },
        { "name that leaves the bundle", infoPlist("../../../bin/sh"), false,
            "Uygulama paketinde geçerli bir CFBundleExecutable yok" },
        // Cut at the NUL byte, the name would start Contents/MacOS/Game.
        { "name with a NUL byte",
            test::binaryPlistOfStrings({ { "CFBundleExecutable", std::string("Game\0-x", 7) } }), false,
            "Uygulama paketinde geçerli bir CFBundleExecutable yok" },
        { "executable missing", infoPlist("Game"), true, "Dosya ya da klasör bulunamadı" },
    };
    for (const Case& c : cases) {
        // A fresh temp folder and launcher for each case keep one broken bundle from affecting the
        // next case.
        TempDir bundles;
        const std::string bundle = bundles.file("Game.app");
        makeBundle(bundle, c.plist);
        if (c.removeExecutable)
            fs::remove(bundle + "/Contents/MacOS/Game");
        // The launcher is built after the bundle exists, with the bundle's parent folder as its
        // game folder.
        useGameDir(bundles.path());
        makeReady("Game.app/Contents/MacOS/Game");
        m_host.takeEvents();

        m_launcher->startGame(startGameProcess);
        m_host.drain();
        const std::vector<std::string> events = m_host.takeEvents();
        // The play button goes off and comes back on with the failure: the game may be tried again.
        EXPECT_EQ(events,
            (std::vector<std::string> {
                "game-starting", "failed game-start: Oyun başlatılamadı: " + c.reason + " playable" }))
            << c.name;
        EXPECT_TRUE(m_launcher->ready()) << c.name;
        EXPECT_FALSE(m_launcher->playing()) << c.name;
        EXPECT_FALSE(m_launcher->busy()) << c.name;
        EXPECT_FALSE(test::exists(m_report)) << c.name;
    }
}

TEST_F(PlayTest, FailedDirectStartLeavesPlayOffUntilTheNextUpdate)
{
    // The file is written as plain data, not made executable, so starting it fails with the access
    // error.
    test::writeFile(m_dir + "/bin/data.txt", "not a program");
    struct Case {
        std::string run;
        std::string reason;
    };
    const std::vector<Case> cases = {
        { "bin/missing", "Dosya ya da klasör bulunamadı" },
        { "bin/data.txt", "Erişim izni yok" },
    };
    for (const Case& c : cases) {
        makeReady(c.run);
        m_host.takeEvents();

        m_launcher->startGame(startGameProcess);
        // playing is already false right after startGame, before the host drains its posted work.
        EXPECT_FALSE(m_launcher->playing()) << c.run;
        m_host.drain();
        const std::vector<std::string> events = m_host.takeEvents();
        // Play stays off: the failure does not offer the game again.
        EXPECT_EQ(events,
            (std::vector<std::string> {
                "game-starting", "failed game-start: Oyun başlatılamadı: " + c.reason }))
            << c.run;
        // Unlike a bundle failure, ready stays false and no playable event follows.
        EXPECT_FALSE(m_launcher->ready()) << c.run;
        EXPECT_FALSE(m_launcher->playing()) << c.run;
    }
}

} // namespace
} // namespace tarvo2
