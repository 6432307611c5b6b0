#include "core/base/failure.h"
#include "core/disk/detached_process.h"

#include "support/demo_game.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pthread.h>
#include <unistd.h>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;

// The game start and the restart of a new launcher build share this function. Before, the restart
// handed the new launcher whatever this process carried: the rows are those cases, each with what
// this process has at the time and what the started program must see instead.
TEST(SpawnDetachedTest, StartsCleanWhateverThisProcessCarries)
{
    test::TempDir temp;
    const std::string report = temp.file("report");
    const std::string ours = fs::current_path().string();
    struct Case {
        const char* name;
        // Puts this process in the state and returns what undoes it.
        std::function<std::function<void()>()> arrange;
        std::string workingDirectory;
        std::function<void(const test::DemoReport&)> expect;
    };
    const std::vector<Case> cases = {
        { "an ignored SIGPIPE (the network library)",
            [] {
                struct sigaction ignore { };
                ignore.sa_handler = SIG_IGN;
                auto previous = std::make_shared<struct sigaction>();
                sigaction(SIGPIPE, &ignore, previous.get());
                return [previous] { sigaction(SIGPIPE, previous.get(), nullptr); };
            },
            "",
            [](const test::DemoReport& r) {
                // Signals 1 to 31: the C library keeps its two internal real-time signals to itself.
                EXPECT_EQ(std::strtoull(r.ignoredSignals.c_str(), nullptr, 16) & 0x7fffffffu, 0u)
                    << r.ignoredSignals;
            } },
        { "blocked SIGTERM and SIGCHLD",
            [] {
                sigset_t block;
                sigemptyset(&block);
                sigaddset(&block, SIGTERM);
                sigaddset(&block, SIGCHLD);
                auto previous = std::make_shared<sigset_t>();
                pthread_sigmask(SIG_BLOCK, &block, previous.get());
                return [previous] { pthread_sigmask(SIG_SETMASK, previous.get(), nullptr); };
            },
            "", [](const test::DemoReport& r) { EXPECT_EQ(r.blockedSignals, "0000000000000000"); } },
        { "a descriptor without close-on-exec",
            [] {
                int leaked = ::open("/dev/null", O_RDONLY);
                EXPECT_GE(leaked, 3);
                return [leaked] { ::close(leaked); };
            },
            "",
            [](const test::DemoReport& r) {
                EXPECT_TRUE(r.extraFds.empty()) << "descriptor " << r.extraFds.front() << " was inherited";
            } },
        { "standard input from a pipe",
            [] {
                int fds[2];
                EXPECT_EQ(::pipe(fds), 0);
                int saved = ::dup(0);
                ::dup2(fds[0], 0);
                ::close(fds[0]);
                return [saved, writer = fds[1]] {
                    ::dup2(saved, 0);
                    ::close(saved);
                    ::close(writer);
                };
            },
            "", [](const test::DemoReport& r) { EXPECT_EQ(r.stdinPath, "/dev/null"); } },
        { "a working directory given (the game)", [] { return [] {}; }, temp.path(),
            [&temp](const test::DemoReport& r) { EXPECT_EQ(r.cwd, fs::canonical(temp.path()).string()); } },
        { "no working directory given (a new launcher build)", [] { return [] {}; }, "",
            [&ours](const test::DemoReport& r) { EXPECT_EQ(r.cwd, ours); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(report);
        const std::vector<std::string> env = { "VUREK2_DEMO_REPORT=" + report, "ONLY=this" };
        std::function<void()> undo = c.arrange();
        int error = 0;
        std::optional<pid_t> pid = spawnDetached(test::demoGamePath(), c.workingDirectory, env, &error);
        undo();
        ASSERT_TRUE(pid) << errnoText(error);

        auto started = test::waitForDemoReport(report);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->pid, *pid);
        EXPECT_EQ(started->sid, *pid) << "leads a session of its own";
        EXPECT_NE(started->sid, ::getsid(0));
        EXPECT_TRUE(started->args.empty());
        EXPECT_EQ(started->envEntries, env);
        c.expect(*started);
        test::stopProcess(*pid);
    }
}

TEST(SpawnDetachedTest, ReportsWhyAProgramDidNotStart)
{
    test::TempDir temp;
    test::writeFile(temp.file("plain.txt"), "not a program");
    test::writeFile(temp.file("garbage"), "\x01\x02\x03 not an executable format");
    fs::permissions(temp.file("garbage"), fs::perms(0755));

    struct Case {
        std::string executable;
        std::string workingDirectory;
        std::string reason;
    };
    const std::vector<Case> cases = {
        { temp.file("missing"), temp.path(), "Dosya ya da klasör bulunamadı" },
        { temp.file("plain.txt"), temp.path(), "Erişim izni yok" },
        { temp.path(), temp.path(), "Erişim izni yok" },
        { temp.file("garbage"), temp.path(), "Dosya bu sistemde çalıştırılabilen bir program değil" },
        { test::demoGamePath(), temp.file("no-such-folder"), "Dosya ya da klasör bulunamadı" },
    };
    for (const Case& c : cases) {
        int error = 0;
        std::optional<pid_t> pid = spawnDetached(c.executable, c.workingDirectory, {}, &error);
        EXPECT_FALSE(pid) << c.executable;
        EXPECT_EQ(errnoText(error), c.reason) << c.executable;
        if (pid)
            test::stopProcess(*pid);
    }
}

} // namespace
} // namespace tarvo2
