/*
 * Tests how the launcher decides whether its game is already running, by matching the resolved
 * executables of listed processes against the manifest's run path under the game folder. A fixture
 * copies the demo game into a temp folder and gives that folder a second name through a directory
 * link. It then starts the game detached with the game environment and waits for its report, so
 * the exec is known to be done. Cases are checked against a given process list with gameRunning
 * and against a fresh one with gameRunningNow. Further tests cover replaced or deleted game files,
 * scripts run by an interpreter, the launcher's probe, and the process lister with its stat
 * filter.
 */
#include "launch/game_running.h"

#include "core/base/failure.h"
#include "core/launcher.h"
#include "launch/play.h"
#include "support/demo_game.h"
#include "support/fake_host.h"
#include "support/launcher_config.h"
#include "support/launcher_seam.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Builds a manifest in which only run is set; every other field keeps Manifest's defaults.
std::shared_ptr<Manifest> manifestWithRun(const std::string& run)
{
    auto manifest = std::make_shared<Manifest>();
    manifest->run = run;
    return manifest;
}

// Parent folders are created and an earlier copy is overwritten; mode 0755 makes the copy
// executable so that spawnDetached can exec it.
void installDemoGame(const std::string& destination)
{
    fs::create_directories(fs::path(destination).parent_path());
    fs::copy_file(test::demoGamePath(), destination, fs::copy_options::overwrite_existing);
    fs::permissions(destination, fs::perms(0755));
}

// A real game process started from <temp>/game/bin/vurek2, with <temp>/link -> game.
class RunningGameTest : public ::testing::Test {
protected:
    // The game has to be installed and the link made before the game starts, because the cases
    // look the game up through both folder names.
    void SetUp() override
    {
        m_realDir = m_temp.file("game");
        m_linkDir = m_temp.file("link");
        m_executable = m_realDir + "/bin/vurek2";
        installDemoGame(m_executable);
        // The link target is the relative "game", so it resolves beside the link inside the temp
        // folder and m_linkDir reaches m_realDir.
        fs::create_directory_symlink("game", m_linkDir);
        startGame(m_executable);
    }

    // The probe test stops the game itself and sets m_pid to -1, so the pid is not stopped a
    // second time here.
    void TearDown() override { test::stopProcess(m_pid); }

    // The game runs from m_realDir as its working folder, with the game environment plus a report
    // path, and its pid is kept for TearDown; any failure ends the fixture through ASSERT.
    void startGame(const std::string& executable)
    {
        const std::string report = m_temp.file("report");
        std::vector<std::string> env = gameEnvironment(m_realDir);
        env.push_back("VUREK2_DEMO_REPORT=" + report);
        int error = 0;
        // On failure the errno lands in error, and errnoText turns it into the assertion message.
        auto pid = spawnDetached(executable, m_realDir, env, &error);
        ASSERT_TRUE(pid) << errnoText(error);
        m_pid = *pid;
        // The report is written by the game itself, so the exec is done and the system lists the
        // process under the game's executable.
        ASSERT_TRUE(test::waitForDemoReport(report));
    }

    TempDir m_temp;
    std::string m_realDir;
    std::string m_linkDir;
    std::string m_executable;
    pid_t m_pid = -1;
};

TEST_F(RunningGameTest, RecognisesTheGameByItsResolvedExecutable)
{
    // The list is taken once, so every gameRunning case below sees the same snapshot.
    const std::vector<ProcessInfo> processes = listProcesses();
    struct Case {
        const char* name;
        std::shared_ptr<Manifest> manifest;
        std::string dir;
        pid_t ownPid;
        bool expected;
    };
    // ownPid is the pid that must be ignored; the last case passes the game's own pid, so the only
    // matching process is skipped and the result is false.
    const std::vector<Case> cases = {
        { "started from the game folder", manifestWithRun("bin/vurek2"), m_realDir, getpid(), true },
        { "game folder reached through a link", manifestWithRun("bin/vurek2"), m_linkDir, getpid(), true },
        { "run with a dot component", manifestWithRun("./bin/vurek2"), m_realDir, getpid(), true },
        { "no manifest", nullptr, m_realDir, getpid(), false },
        { "empty run", manifestWithRun(""), m_realDir, getpid(), false },
        { "run names the folder", manifestWithRun("bin"), m_realDir, getpid(), false },
        { "run names another file", manifestWithRun("bin/vurek2-other"), m_realDir, getpid(), false },
        { "case differs", manifestWithRun("bin/VUREK2"), m_realDir, getpid(), false },
        { "the game is our own process", manifestWithRun("bin/vurek2"), m_realDir, m_pid, false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gameRunning(c.manifest.get(), c.dir, processes, c.ownPid), c.expected) << c.name;
        // gameRunningNow lists processes by itself, so it is checked only for the cases whose
        // ownPid is this test process.
        if (c.ownPid == getpid()) {
            EXPECT_EQ(gameRunningNow(c.manifest.get(), c.dir, c.ownPid), c.expected)
                << c.name << ", listed now";
        }
    }
}

TEST_F(RunningGameTest, GameWhoseExecutableWasReplacedStillCounts)
{
    // An update puts a new file in place by renaming over the old one; the running game keeps the
    // old, now deleted, file and the system shows its path with " (deleted)" appended.
    test::writeFile(m_executable + ".new", "new release");
    // rename replaces the directory entry, but the running game keeps the file it was started
    // from, so its listed path no longer names the file on disk.
    ASSERT_EQ(::rename((m_executable + ".new").c_str(), m_executable.c_str()), 0);

    bool listed = false;
    for (const ProcessInfo& process : listProcesses()) {
        if (process.pid == m_pid) {
            listed = true;
            // The lister is expected to drop the " (deleted)" suffix, so the listed path equals
            // the canonical path of the game file.
            EXPECT_EQ(process.executable, fs::canonical(m_executable).string());
        }
    }
    EXPECT_TRUE(listed);
    auto manifest = manifestWithRun("bin/vurek2");
    // The lookup goes through m_linkDir, so the match depends on resolving the folder link and not
    // on the file now at the path.
    EXPECT_TRUE(gameRunning(manifest.get(), m_linkDir, listProcesses(), getpid()));
    EXPECT_TRUE(gameRunningNow(manifest.get(), m_linkDir, getpid())) << "a new file in its place";

    // Once the game file itself is gone, the game folder's link is still resolved.
    fs::remove(m_executable);
    // After the removal there is no file at the path at all, and both the snapshot and the fresh
    // lookup must still report the game.
    EXPECT_TRUE(gameRunning(manifest.get(), m_linkDir, listProcesses(), getpid()));
    EXPECT_TRUE(gameRunningNow(manifest.get(), m_linkDir, getpid())) << "no file in its place";
}

TEST_F(RunningGameTest, ProbeFollowsTheLaunchersListAndTheProcess)
{
    test::FakeHost host;
    test::FakeClock clock;
    // The launcher's game folder is the link, so the probe has to resolve the link to see the game
    // that was started from m_realDir.
    Launcher launcher(host, clock, test::configFor({}, m_linkDir));
    attachGameProbe(launcher);

    EXPECT_FALSE(launcher.gameRunning()) << "no list yet";
    // The test seam sets the list directly; the probe needs its run path to know which executable
    // to look for.
    LauncherTestSeam::setList(launcher, manifestWithRun("bin/vurek2"));
    EXPECT_TRUE(launcher.gameRunning());

    test::stopProcess(m_pid);
    // Clearing m_pid keeps TearDown from stopping a pid that has already ended and may be reused.
    m_pid = -1;
    EXPECT_FALSE(launcher.gameRunning()) << "the game has ended";
}

// No process is started here, so the pids 7 and 8 are arbitrary and self = 100 is the pid to skip;
// matching only consults paths on disk, so the plain files written below are enough.
TEST(GameRunningTest, ComparesResolvedPathsAndSkipsWhatCannotMatch)
{
    TempDir temp;
    const std::string dir = temp.file("game");
    test::writeFile(dir + "/bin/game", "x");
    test::writeFile(dir + "/other", "x");
    test::writeFile(temp.file("elsewhere/game"), "x");
    // alias is a file link to bin/game, and link is a folder link to game; both targets are
    // relative to their own folders.
    fs::create_symlink("game", dir + "/bin/alias");
    fs::create_directory_symlink("game", temp.file("link"));
    auto manifest = manifestWithRun("bin/game");
    const pid_t self = 100;

    struct Case {
        const char* name;
        std::vector<ProcessInfo> processes;
        bool expected;
    };
    // Each ProcessInfo gives pid and executable, and for scripts also the arguments and working
    // folder; a relative argument can only be resolved when the working folder is known.
    const std::vector<Case> cases = {
        { "no processes", {}, false },
        { "exact path", { { 7, dir + "/bin/game" } }, true },
        { "through a linked folder", { { 7, temp.file("link") + "/bin/game" } }, true },
        { "through a linked file", { { 7, dir + "/bin/alias" } }, true },
        { "without an executable", { { 7, std::nullopt } }, false },
        { "own process only", { { self, dir + "/bin/game" } }, false },
        { "own process first, then the game", { { self, dir + "/bin/game" }, { 8, dir + "/bin/game" } },
            true },
        { "longer name", { { 7, dir + "/bin/game2" } }, false },
        { "other program", { { 7, "/usr/bin/env" } }, false },
        // A script runs as its interpreter: the file it runs is its first argument that is a file.
        { "script run by an interpreter", { { 7, "/bin/sh", { dir + "/bin/game" }, "/" } }, true },
        { "script relative to the working folder", { { 7, "/bin/sh", { "bin/game" }, dir } }, true },
        { "script behind an option", { { 7, "/usr/bin/python3", { "-u", dir + "/bin/game", "x" }, "/" } },
            true },
        // Only arguments named like the game are looked at on disk, so a link of another name
        // to the script is not followed (the launcher starts the game by its own name).
        { "script through a linked file of another name", { { 7, "/bin/sh", { dir + "/bin/alias" }, "/" } },
            false },
        { "script through a linked folder", { { 7, "/bin/sh", { temp.file("link") + "/bin/game" }, "/" } },
            true },
        { "another file comes first", { { 7, "/bin/sh", { dir + "/other", dir + "/bin/game" }, "/" } },
            false },
        { "relative script, working folder unknown", { { 7, "/bin/sh", { "bin/game" }, std::nullopt } },
            false },
        { "relative script, other working folder", { { 7, "/bin/sh", { "bin/game" }, temp.path() } }, false },
        { "same name in another folder", { { 7, "/bin/sh", { temp.file("elsewhere/game") }, "/" } }, false },
        { "own process running the script", { { self, "/bin/sh", { dir + "/bin/game" }, "/" } }, false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gameRunning(manifest.get(), dir, c.processes, self), c.expected) << c.name;
    }
}

// A game whose `run` is a shell script runs as the shell. The script here starts the demo game
// as a child and waits for it, as a start script does.
TEST(RunningScriptTest, AScriptGameCountsWhileItsInterpreterRunsIt)
{
    TempDir temp;
    const std::string dir = temp.file("game");
    const std::string script = dir + "/bin/start.sh";
    // The demo game path is quoted so that spaces in the temp path survive the shell's word
    // splitting.
    test::writeFile(script, "#!/bin/sh\n\"" + test::demoGamePath() + "\"\nexit $?\n");
    fs::permissions(script, fs::perms(0755));
    fs::create_directory_symlink("game", temp.file("link"));

    std::vector<std::string> env = gameEnvironment(dir);
    env.push_back("VUREK2_DEMO_REPORT=" + temp.file("report"));
    int error = 0;
    std::optional<pid_t> shell = spawnDetached(script, dir, env, &error);
    ASSERT_TRUE(shell) << errnoText(error);
    // The report comes from the demo game, the shell's child, so report->pid is the child's pid
    // and not the shell's.
    std::optional<test::DemoReport> report = test::waitForDemoReport(temp.file("report"));
    ASSERT_TRUE(report);

    auto manifest = manifestWithRun("bin/start.sh");
    EXPECT_TRUE(gameRunning(manifest.get(), dir, listProcesses(), getpid()));
    EXPECT_TRUE(gameRunning(manifest.get(), temp.file("link"), listProcesses(), getpid()));
    // The same shell is running, but a different run name must not match it.
    EXPECT_FALSE(gameRunning(manifestWithRun("bin/other.sh").get(), dir, listProcesses(), getpid()));
    EXPECT_TRUE(gameRunningNow(manifest.get(), temp.file("link"), getpid()));

    // Both the child and the shell are stopped; after that, no listed process refers to the
    // script.
    test::stopProcess(report->pid);
    test::stopProcess(*shell);
    EXPECT_FALSE(gameRunning(manifest.get(), dir, listProcesses(), getpid())) << "the script has ended";
    EXPECT_FALSE(gameRunningNow(manifest.get(), dir, getpid())) << "the script has ended";
}

// Checks the fields the lister fills for this process: the executable from /proc/self/exe, the
// working folder, and the arguments.
TEST(ProcessListTest, ListsThisProcessWithItsExecutable)
{
    bool found = false;
    for (const ProcessInfo& process : listProcesses()) {
        if (process.pid == getpid()) {
            found = true;
            EXPECT_EQ(process.executable, fs::read_symlink("/proc/self/exe").string());
            EXPECT_EQ(process.workingDirectory, fs::current_path().string());
            // The lister's arguments leave out argv[0], which is why the expected count is one
            // less than gtest's argv.
            EXPECT_EQ(process.arguments.size(), size_t(::testing::internal::GetArgvs().size() - 1));
        }
    }
    EXPECT_TRUE(found);
}

// The filter sees each process's executable before anything else of it is read, and what it
// turns down is not listed.
TEST(ProcessListTest, ReadsOnlyTheProcessesWhoseExecutablePassesTheFilter)
{
    struct stat self { };
    // stat follows the /proc link, so st_dev and st_ino identify the test binary file itself.
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    int seen = 0;
    // The filter receives the stat of each process's executable; matching device and inode keeps
    // only processes running this very file.
    const std::vector<ProcessInfo> mine = listProcesses([&](const struct stat& executable) {
        ++seen;
        return executable.st_dev == self.st_dev && executable.st_ino == self.st_ino;
    });
    // The filter is called for more processes than it accepts, which shows it runs before the
    // other fields are read.
    EXPECT_GE(seen, 2) << "at least this process and its parent";
    ASSERT_FALSE(mine.empty());
    bool found = false;
    for (const ProcessInfo& process : mine) {
        found = found || process.pid == getpid();
        EXPECT_EQ(process.executable, fs::read_symlink("/proc/self/exe").string());
    }
    EXPECT_TRUE(found);
    // A filter that rejects everything must give an empty list.
    EXPECT_TRUE(listProcesses([](const struct stat&) { return false; }).empty());
}

} // namespace
} // namespace tarvo2
