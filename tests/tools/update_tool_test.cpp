#include "core/base/json.h"
#include "support/child_process.h"
#include "support/fault_server.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {
namespace {

using test::ChildProcess;

using test::lines;

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The headless updater run against the fault server, with its own game folder.
class UpdateTool : public ::testing::Test {
protected:
    void SetUp() override { server.serve("/mac/files.json", test::Reply::ok(releaseJson())); }

    void list(const std::string& path, const std::string& content, bool exec = false)
    {
        m_files.push_back({ path, content, exec });
        server.serve("/files/" + path, test::Reply::ok(content));
        server.serve("/mac/files.json", test::Reply::ok(releaseJson()));
    }

    std::string releaseJson() const
    {
        std::string json = "{\"version\":\"4\",\"run\":\"bin/game\",\"files\":[";
        for (size_t i = 0; i < m_files.size(); ++i)
            json += std::string(i ? "," : "") + "{\"path\":\"" + m_files[i].path + "\",\"url\":\"/files/"
                + m_files[i].path + "\",\"size\":" + std::to_string(m_files[i].content.size())
                + ",\"sha256\":\"" + test::sha256Hex(m_files[i].content) + "\""
                + (m_files[i].exec ? ",\"exec\":true" : "") + "}";
        return json + "]}";
    }

    std::vector<std::string> environment() const
    {
        return { "VUREK2_LAUNCHER_BASE=" + server.origin(), "VUREK2_LAUNCHER_DIR=" + game.path(),
            "VUREK2_LAUNCHER_POLL", "XDG_STATE_HOME=" + state.path() };
    }

    test::ProgramResult run(std::vector<std::string> options = {})
    {
        options.insert(options.begin(), test::toolPath("tarvo2-update"));
        return test::runProgram(options, environment());
    }

    std::vector<std::string> partFiles() const { return test::leftoverTemporaries(game.path()); }

    struct File {
        std::string path;
        std::string content;
        bool exec;
    };
    std::vector<File> m_files;
    test::FaultServer server;
    test::TempDir game;
    test::TempDir state;
};

TEST_F(UpdateTool, DownloadsAndPrintsWhatTheWindowWouldShow)
{
    list("bin/game", "#!/bin/sh\nexit 0\n", true);
    list("data/a.pak", std::string(5000, 'a'));

    test::ProgramResult first = run();
    ASSERT_EQ(first.exitCode, 0) << first.output;
    std::vector<std::string> out = lines(first.output);
    const std::vector<std::string> start = {
        "status: Güncellemeler kontrol ediliyor…",
        "detail: ",
        "status: Dosyalar kontrol ediliyor…",
        "detail: ",
        "progress: 0 KB / 0 KB",
        "status: Oyun dosyaları indiriliyor…",
        "detail: ",
        "progress: 0 KB / 5 KB",
    };
    ASSERT_GE(out.size(), start.size() + 3) << first.output;
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + long(start.size())), start) << first.output;
    // The final report is the last progress line; periodic ones come only before it.
    EXPECT_EQ(out[out.size() - 3], "progress: 5 KB / 5 KB") << first.output;
    EXPECT_EQ(out[out.size() - 2], "status: Oyun hazır.");
    EXPECT_TRUE(startsWith(out.back(), "detail: Sürüm 4  ·  Launcher ")) << out.back();
    EXPECT_NE(out.back().find("  ·  Son güncelleme "), std::string::npos) << out.back();
    EXPECT_EQ(test::readFile(game.file("data/a.pak")), std::string(5000, 'a'));
    struct stat st { };
    ASSERT_EQ(::stat(game.file("bin/game").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    test::ProgramResult second = run();
    ASSERT_EQ(second.exitCode, 0) << second.output;
    std::vector<std::string> again = lines(second.output);
    ASSERT_EQ(again.size(), 7u) << second.output;
    EXPECT_EQ(again[5], "status: Oyun hazır.");
    EXPECT_EQ(server.requests("/files/data/a.pak"), 1) << "nothing is downloaded twice";
}

TEST_F(UpdateTool, ExitStatusTellsHowTheRunEnded)
{
    list("data/a.pak", "a");

    server.serve("/mac/files.json", test::Reply::withStatus(404));
    test::ProgramResult unreachable = run();
    EXPECT_EQ(unreachable.exitCode, 1) << unreachable.output;
    EXPECT_EQ(lines(unreachable.output),
        (std::vector<std::string> { "status: Güncellemeler kontrol ediliyor…",
            "detail: ", "fail: Sunucuya ulaşılamadı: HTTP 404", "detail: " }));
    // The launcher's own log has the run, with the failure's kind and values.
    const std::vector<std::string> logged = lines(test::readFile(state.file("Tarvo2/launcher.log")));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(" update["), std::string::npos) << logged[0];
    EXPECT_TRUE(logged[0].ends_with("] run failed: http-status status=404")) << logged[0];

    // A file that fails ends the same way; the run tests cover it, since its retries pause for
    // real seconds here.

    const int requestsSoFar = server.totalRequests();
    for (const char* bad : { "--bogus", "--idle-timeout", "--idle-timeout=0", "--idle-timeout=3x" }) {
        test::ProgramResult usage = run({ bad });
        EXPECT_EQ(usage.exitCode, 2) << bad << "\n" << usage.output;
        EXPECT_NE(usage.output.find("--help"), std::string::npos) << usage.output;
    }
    test::ProgramResult help = run({ "--help" });
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(startsWith(help.output, "Kullanım: tarvo2-update")) << help.output;
    EXPECT_NE(help.output.find("--idle-timeout SANİYE"), std::string::npos);
    test::ProgramResult version = run({ "--version" });
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(startsWith(version.output, "tarvo2-update ")) << version.output;
    EXPECT_EQ(server.totalRequests(), requestsSoFar) << "usage, help and version fetch nothing";
}

TEST_F(UpdateTool, RunningGamePutsTheUpdateOff)
{
    struct Row {
        const char* name;
        std::function<void()> install; // puts bin/game in place
    };
    const std::vector<Row> rows = {
        // A copy of sleep, started from the game folder so that it runs as bin/game.
        { "program", [&] { std::filesystem::copy_file("/bin/sleep", game.file("bin/game")); } },
        // A script runs as its interpreter, with bin/game as its argument.
        { "script",
            [&] { test::writeFile(game.file("bin/game"), "#!/bin/sh\nwhile :; do sleep 0.2; done\n"); } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(game.path());
        std::filesystem::create_directories(game.file("bin"));
        m_files.clear();
        row.install();
        std::filesystem::permissions(game.file("bin/game"), std::filesystem::perms(0755));
        list("bin/game", test::readFile(game.file("bin/game")), true);
        list("data/new.pak", "new");
        ChildProcess gameProcess({ game.file("bin/game"), "60" });
        ASSERT_TRUE(gameProcess.started());
        // Listed as soon as the program runs, not before (an exec that has not happened yet
        // would still show the test's own program).
        for (int i = 0; i < 2000
             && test::readFile("/proc/" + std::to_string(gameProcess.pid()) + "/cmdline")
                     .find(game.file("bin/game"))
                 == std::string::npos;
             ++i)
            usleep(1000);

        test::ProgramResult result = run();
        EXPECT_EQ(result.exitCode, 3) << result.output;
        std::vector<std::string> out = lines(result.output);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[out.size() - 2], "status: Oyun açık. Kapatınca güncelleme indirilecek.");
        EXPECT_EQ(server.requests("/files/data/new.pak"), 0);
    }
}

TEST_F(UpdateTool, IdleTimeoutShortensTheTransferTimeOut)
{
    list("data/a.pak", "a");
    server.serve("/mac/files.json", test::Reply::stall(releaseJson(), 60));
    test::ProgramResult result = run({ "--idle-timeout", "1" });
    EXPECT_EQ(result.exitCode, 1) << result.output;
    std::vector<std::string> out = lines(result.output);
    ASSERT_EQ(out.size(), 4u) << result.output;
    EXPECT_TRUE(startsWith(out[2], "fail: Sunucuya ulaşılamadı: ")) << out[2];
    server.stop();
}

// A game folder on a small file system: a release that does not fit is refused before any file
// is requested, with both amounts.
TEST_F(UpdateTool, SpaceCheckBeforeDownloading)
{
    test::TempDir mountPoint;
    if (::mount("tarvo2-test", mountPoint.path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount { mountPoint.path() };

    list("data/a.pak", std::string(700 * 1000, 'a'));
    list("data/b.pak", std::string(700 * 1000, 'b'));
    std::vector<std::string> env = environment();
    env[1] = "VUREK2_LAUNCHER_DIR=" + mountPoint.path() + "/game";
    test::ProgramResult result = test::runProgram({ test::toolPath("tarvo2-update") }, env);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(
        result.output.find("fail: Diskte yeterli yer yok: 1.4 MB gerekli, 1.0 MB boş\n"), std::string::npos)
        << result.output;
    EXPECT_EQ(server.requests("/files/data/a.pak") + server.requests("/files/data/b.pak"), 0);
    EXPECT_FALSE(test::exists(mountPoint.path() + "/game/data"));

    // Once it fits, the same release installs.
    m_files.pop_back();
    server.serve("/mac/files.json", test::Reply::ok(releaseJson()));
    test::ProgramResult fits = test::runProgram({ test::toolPath("tarvo2-update") }, env);
    EXPECT_EQ(fits.exitCode, 0) << fits.output;
}

// The cap holds all downloads together back: three files of 32 KiB at 48 KiB/s take two seconds.
TEST_F(UpdateTool, BandwidthCapFromTheEnvironmentOrTheOption)
{
    for (int i = 0; i < 3; ++i)
        list("data/" + std::to_string(i) + ".pak", std::string(32 * 1024, char('a' + i)));
    const struct {
        const char* variable;
        std::vector<std::string> options;
    } cases[] = {
        { "VUREK2_LAUNCHER_RATE=48K", {} },
        { "VUREK2_LAUNCHER_RATE=100M", { "--limit-rate", "48k" } }, // the option wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        std::filesystem::remove_all(game.path() + "/data");
        std::filesystem::remove(game.file("launcher-state.json"));
        std::vector<std::string> args = { test::toolPath("tarvo2-update") };
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::vector<std::string> env = environment();
        env.push_back(c.variable);
        const auto start = std::chrono::steady_clock::now();
        test::ProgramResult result = test::runProgram(args, env);
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_GE(seconds, 1.9);
    }

    for (const char* rate : { "0", "1000", "fast", "2G" }) {
        test::ProgramResult result = run({ "--limit-rate", rate });
        EXPECT_EQ(result.exitCode, 2) << rate;
    }
}

// The fault server stands in for a proxy; the site's own address has nothing listening, so only
// a run through the proxy can succeed. The upper-case variable is read too.
TEST_F(UpdateTool, ProxyFromTheEnvironmentAndNamedWhenItFails)
{
    list("data/a.pak", std::string(3000, 'p'));
    const std::string site = "http://127.0.0.1:" + std::to_string(test::freePort());
    std::vector<std::string> env = { "VUREK2_LAUNCHER_BASE=" + site, "VUREK2_LAUNCHER_DIR=" + game.path(),
        "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "HTTP_PROXY=" + server.origin() };
    test::ProgramResult through = test::runProgram({ test::toolPath("tarvo2-update") }, env);
    ASSERT_EQ(through.exitCode, 0) << through.output;
    EXPECT_EQ(test::readFile(game.file("data/a.pak")), std::string(3000, 'p'));
    EXPECT_EQ(server.lastRequest("/files/data/a.pak").rfind("GET " + site + "/files/data/a.pak ", 0), 0u);

    const std::string dead = "127.0.0.1:" + std::to_string(test::freePort());
    env.back() = "HTTP_PROXY=http://player:secret@" + dead;
    test::ProgramResult refused = test::runProgram({ test::toolPath("tarvo2-update") }, env);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(
        refused.output.find("fail: Sunucuya ulaşılamadı: Vekil sunucu bağlantıyı reddetti (" + dead + ")\n"),
        std::string::npos)
        << refused.output;
    EXPECT_EQ(refused.output.find("secret"), std::string::npos);
}

// SIGINT and SIGTERM stop a single update and a watching one alike: the transfers stop, the
// temporaries go, and the program ends by the signal (status 130 or 143 in a shell) without
// reporting the download it cut short as a failure. A file is either in place whole or not at
// all, and the next run finishes the job.
TEST_F(UpdateTool, SignalStopsCleanlyAndEndsTheWayShellsExpect)
{
    const test::TempDir scratch;
    const std::string errors = scratch.file("stderr");
    struct Row {
        int signal;
        bool watch;
        bool json;
    };
    for (const Row& row : { Row { SIGINT, false, false }, Row { SIGTERM, false, true },
             Row { SIGINT, true, true }, Row { SIGTERM, true, false } }) {
        SCOPED_TRACE(
            std::string(strsignal(row.signal)) + (row.watch ? " --watch" : "") + (row.json ? " --json" : ""));
        std::filesystem::remove_all(game.path());
        std::filesystem::create_directories(game.path());
        m_files.clear();
        const std::string slow(100000, 's');
        list("data/fast.pak", "fast");
        list("data/slow.pak", slow);
        // The body trickles, so the download is under way when the signal comes.
        server.serve("/files/data/slow.pak", test::Reply::slow(slow, 16, 50));
        std::vector<std::string> args = { test::toolPath("tarvo2-update") };
        if (row.watch)
            args.push_back("--watch");
        if (row.json)
            args.push_back("--json");
        ChildProcess updater(args, environment(), errors);
        ASSERT_TRUE(updater.waitForLine(row.json ? "{\"type\":\"download-progress\",\"detail\":\"0 KB / 100 "
                                                   "KB\",\"done\":0,\"total\":100004,\"speed\":0}"
                                                 : "progress: 0 KB / 100 KB"))
            << updater.output();
        updater.signal(row.signal);
        EXPECT_EQ(updater.wait(), 128 + row.signal) << updater.output();
        EXPECT_EQ(test::readFile(errors), "");
        EXPECT_EQ(partFiles(), std::vector<std::string> {});
        EXPECT_FALSE(test::exists(game.file("data/slow.pak")));
        if (test::exists(game.file("data/fast.pak"))) {
            EXPECT_EQ(test::readFile(game.file("data/fast.pak")), "fast");
        }

        server.serve("/files/data/slow.pak", test::Reply::ok(slow));
        test::ProgramResult again = run();
        EXPECT_EQ(again.exitCode, 0) << again.output;
        EXPECT_EQ(test::readFile(game.file("data/fast.pak")), "fast");
        EXPECT_EQ(test::readFile(game.file("data/slow.pak")), slow);
    }
}

// What each output option prints, on standard output and on standard error, for a run that
// succeeds and for runs that fail in different ways.
TEST_F(UpdateTool, OutputOptionsPrintWhatScriptsExpect)
{
    const test::TempDir scratch;
    const std::string errors = scratch.file("stderr");
    const std::string notFound = "Sunucuya ulaşılamadı: HTTP 404";
    const std::string notFoundJson = "{\"type\":\"failed\",\"status\":\"" + notFound
        + "\",\"playable\":false,\"failure\":{\"kind\":\"http-status\","
          "\"http_status\":404,\"system_error\":0,\"system_error_name\":\"\",\"transport_code\":0,\"detail\":"
          "\"\","
          "\"file\":\"\"}}";
    const std::string started
        = "{\"type\":\"run-started\",\"status\":\"Güncellemeler kontrol ediliyor…\",\"new_release\":false}";

    enum class Server { Good, ListMissing, FileCorrupt, Closed };
    struct Row {
        const char* name;
        Server server;
        std::vector<std::string> options;
        int exitCode;
        // Standard output: the exact lines, or (when `check` is set) whatever it accepts.
        std::vector<std::string> out;
        std::function<void(const std::vector<std::string>&)> check;
        std::string err;
    };
    // The JSON lines of a successful run: the kinds of event in order, and the values of the
    // last two.
    auto successfulJson = [&](const std::vector<std::string>& out) {
        std::vector<std::string> kinds;
        std::vector<JsonValue> events;
        for (const std::string& line : out) {
            std::optional<JsonValue> event = JsonValue::parse(line);
            ASSERT_TRUE(event && event->isObject()) << line;
            events.push_back(*event);
            const std::string kind = event->find("type")->asString();
            if (kinds.empty() || kinds.back() != kind)
                kinds.push_back(kind);
        }
        ASSERT_EQ(kinds,
            (std::vector<std::string> { "run-started", "checking-files", "check-progress",
                "downloading-files", "download-progress", "ready" }));
        EXPECT_EQ(out[0], started);
        const JsonValue& last = events[events.size() - 2];
        EXPECT_EQ(out[out.size() - 2],
            "{\"type\":\"download-progress\",\"detail\":\"5 KB / 5 "
            "KB\",\"done\":5004,\"total\":5004,\"speed\":0}")
            << last.serialize();
        const JsonValue& ready = events.back();
        EXPECT_EQ(ready.find("status")->asString(), "Oyun hazır.");
        EXPECT_TRUE(startsWith(ready.find("detail")->asString(), "Sürüm 4  ·  Launcher ")) << out.back();
    };
    auto failedJson = [&](const std::string& kind, const std::function<void(const JsonValue&)>& more) {
        return [kind, more](const std::vector<std::string>& out) {
            ASSERT_FALSE(out.empty());
            std::optional<JsonValue> event = JsonValue::parse(out.back());
            ASSERT_TRUE(event) << out.back();
            EXPECT_EQ(event->find("type")->asString(), "failed");
            const JsonValue* failure = event->find("failure");
            ASSERT_TRUE(failure) << out.back();
            EXPECT_EQ(failure->find("kind")->asString(), kind) << out.back();
            more(*event);
        };
    };
    const std::vector<Row> rows = {
        { "lines", Server::Good, {}, 0, {},
            [](const std::vector<std::string>& out) {
                ASSERT_FALSE(out.empty());
                EXPECT_EQ(out[0], "status: Güncellemeler kontrol ediliyor…");
                EXPECT_EQ(out[out.size() - 2], "status: Oyun hazır.");
            },
            "" },
        { "json", Server::Good, { "--json" }, 0, {}, successfulJson, "" },
        { "quiet", Server::Good, { "--quiet" }, 0, {}, {}, "" },
        { "json quiet", Server::Good, { "--json", "-q" }, 0, {}, {}, "" },
        { "lines, failure", Server::ListMissing, {}, 1,
            { "status: Güncellemeler kontrol ediliyor…", "detail: ", "fail: " + notFound, "detail: " }, {},
            "" },
        { "json, failure", Server::ListMissing, { "--json" }, 1, { started, notFoundJson }, {},
            "tarvo2-update: " + notFound + "\n" },
        { "quiet, failure", Server::ListMissing, { "-q" }, 1, {}, {}, "tarvo2-update: " + notFound + "\n" },
        { "json quiet, failure", Server::ListMissing, { "--quiet", "--json" }, 1, { notFoundJson }, {},
            "tarvo2-update: " + notFound + "\n" },
        { "json, corrupt file", Server::FileCorrupt, { "--json", "--retry-pause-scale", "0" }, 1, {},
            failedJson("corrupt",
                [](const JsonValue& event) {
                    EXPECT_EQ(event.find("failure")->find("file")->asString(), "data/a.pak");
                    EXPECT_EQ(event.find("status")->asString(), "data/a.pak indirilemedi: dosya bozuk indi");
                }),
            "tarvo2-update: data/a.pak indirilemedi: dosya bozuk indi\n" },
        { "json, nobody listening", Server::Closed, { "--json" }, 1, {},
            failedJson("network",
                [](const JsonValue& event) {
                    const JsonValue& failure = *event.find("failure");
                    EXPECT_EQ(failure.find("transport_code")->asInt64(), 7); // could not connect
                    EXPECT_EQ(failure.find("system_error")->asInt64(), ECONNREFUSED);
                    EXPECT_EQ(failure.find("system_error_name")->asString(), "ECONNREFUSED");
                    EXPECT_FALSE(failure.find("detail")->asString().empty());
                }),
            "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(game.path());
        std::filesystem::create_directories(game.path());
        m_files.clear();
        list("bin/game", "game");
        list("data/a.pak", std::string(5000, 'a'));
        std::vector<std::string> env = environment();
        if (row.server == Server::ListMissing)
            server.serve("/mac/files.json", test::Reply::withStatus(404));
        if (row.server == Server::FileCorrupt)
            server.serve("/files/data/a.pak", test::Reply::ok(std::string(5000, 'b')));
        if (row.server == Server::Closed)
            env[0] = "VUREK2_LAUNCHER_BASE=http://127.0.0.1:" + std::to_string(test::freePort());

        std::vector<std::string> args = row.options;
        args.insert(args.begin(), test::toolPath("tarvo2-update"));
        test::ProgramResult result = test::runProgram(args, env, errors);
        const std::string err = test::readFile(errors);
        EXPECT_EQ(result.exitCode, row.exitCode) << result.output << err;
        if (row.check)
            row.check(lines(result.output));
        else
            EXPECT_EQ(lines(result.output), row.out) << result.output;
        if (row.server == Server::Closed) {
            EXPECT_TRUE(startsWith(err, "tarvo2-update: Sunucuya ")) << err;
        } else {
            EXPECT_EQ(err, row.err);
        }
    }
}

// Into a pipe a progress report is printed only when its text differs from the one before it: a
// no-op check reports every fiftieth file, a stalled download every 250 ms, with the same text.
TEST_F(UpdateTool, ProgressIntoAPipeIsPrintedOnlyWhenItsTextChanges)
{
    for (int i = 0; i < 120; ++i)
        list("data/f" + std::to_string(i), "f");
    ASSERT_EQ(run().exitCode, 0);

    // Reports after 0, 50 and 100 files, all "0 KB / 0 KB".
    test::ProgramResult noop = run();
    ASSERT_EQ(noop.exitCode, 0) << noop.output;
    std::vector<std::string> out = lines(noop.output);
    ASSERT_EQ(out.size(), 7u) << noop.output;
    EXPECT_EQ(out[4], "progress: 0 KB / 0 KB");
    test::ProgramResult noopJson = run({ "--json" });
    ASSERT_EQ(noopJson.exitCode, 0) << noopJson.output;
    out = lines(noopJson.output);
    ASSERT_EQ(out.size(), 4u) << noopJson.output;
    EXPECT_EQ(out[2], "{\"type\":\"check-progress\",\"detail\":\"0 KB / 0 KB\",\"done\":0,\"total\":120}");

    // Nothing arrives for a second and a half: the reports meanwhile all read "0 KB / 100 KB".
    const std::string stalled(100000, 's');
    list("data/stalled.pak", stalled);
    for (const char* option : { "", "--json" }) {
        SCOPED_TRACE(option);
        std::filesystem::remove(game.file("data/stalled.pak"));
        server.serve("/files/data/stalled.pak", test::Reply::stall(stalled, 1.5));
        test::ProgramResult result
            = run(*option ? std::vector<std::string> { option } : std::vector<std::string> {});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        out = lines(result.output);
        int zero = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            zero += out[i] == "progress: 0 KB / 100 KB"
                || out[i].find("\"0 KB / 100 KB\"") != std::string::npos;
            if (i > 0 && out[i].find("progress") != std::string::npos) {
                EXPECT_NE(out[i], out[i - 1]);
            }
        }
        EXPECT_EQ(zero, 1) << result.output;
    }
}

// What another updater of the same game folder holds: a lock of its own on the folder's lock file
// (flock locks belong to an open file, so this process's descriptor is another holder).
class HeldFolder {
public:
    explicit HeldFolder(const std::string& gameDir)
        : m_fd(::open((gameDir + "/launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        EXPECT_EQ(::flock(m_fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    }
    ~HeldFolder() { ::close(m_fd); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

private:
    int m_fd;
};

const char* const kWaitingLine
    = "status: Başka bir launcher bu oyun klasörünü güncelliyor; onun bitmesi bekleniyor…";

// A stop signal ends the program whatever it waits on: a server that stalls the list or a file,
// another launcher that holds the game folder. The bound below only keeps a broken program from
// hanging the test; the stop itself takes milliseconds, and the program ends by itself at the
// latest 0.6 s after the signal when a clean stop does not finish (kStopGrace).
TEST_F(UpdateTool, StopSignalEndsTheRunWhateverItWaitsOn)
{
    const std::string content(5000, 'c');
    list("data/a.pak", content);
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string waitFor; // the line after which the program waits
    };
    std::optional<HeldFolder> held;
    const std::vector<Row> rows = {
        { "the list stalls", [&] { server.serve("/mac/files.json", test::Reply::stall(releaseJson(), 600)); },
            "status: Güncellemeler kontrol ediliyor…" },
        { "a file stalls", [&] { server.serve("/files/data/a.pak", test::Reply::stall(content, 600)); },
            "progress: 0 KB / 5 KB" },
        { "another launcher holds the folder", [&] { held.emplace(game.path()); }, kWaitingLine },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.serve("/mac/files.json", test::Reply::ok(releaseJson()));
        server.serve("/files/data/a.pak", test::Reply::ok(content));
        std::filesystem::remove(game.file("data/a.pak"));
        row.arrange();
        const int listRequests = server.requests("/mac/files.json");
        ChildProcess updater({ test::toolPath("tarvo2-update") }, environment());
        ASSERT_TRUE(updater.waitForLine(row.waitFor)) << updater.output();
        if (row.waitFor == "status: Güncellemeler kontrol ediliyor…") {
            // The request is under way: the program waits on the server, not before it.
            for (int i = 0; i < 3000 && server.requests("/mac/files.json") == listRequests; ++i)
                ::usleep(10000);
            ASSERT_GT(server.requests("/mac/files.json"), listRequests);
        }
        updater.signal(SIGTERM);
        const std::optional<int> status = updater.waitAtMost(std::chrono::seconds(5));
        ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM\n" << updater.output();
        EXPECT_EQ(*status, 143) << updater.output();
        EXPECT_FALSE(test::exists(game.file("data/a.pak")));
        held.reset();
    }
}

// One updater per game folder. A second tarvo2-update says once that another launcher updates the
// folder and waits for it, then finds the game ready; with --no-wait it ends with 4 and touches
// nothing; a holder that is killed keeps nobody waiting.
TEST_F(UpdateTool, SecondUpdaterOfAFolderWaitsForTheFirst)
{
    const std::string content(5000, 'c');
    list("data/a.pak", content);
    enum class First { Finishes, Killed };
    struct Row {
        const char* name;
        bool noWait;
        First first;
    };
    for (const Row& row : { Row { "waits, then finds the game ready", false, First::Finishes },
             Row { "--no-wait", true, First::Finishes },
             Row { "the first is killed", false, First::Killed } }) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(game.path());
        std::filesystem::create_directories(game.path());
        // The first updater's download is under way until the test lets it go; a second request
        // (the second updater's, after the first was killed) is answered at once.
        test::FaultServer site;
        site.serve("/mac/files.json", test::Reply::ok(releaseJson()));
        site.script(
            "/files/data/a.pak", { test::Reply::heldUntilRelease(content), test::Reply::ok(content) });
        const std::vector<std::string> env = { "VUREK2_LAUNCHER_BASE=" + site.origin(),
            "VUREK2_LAUNCHER_DIR=" + game.path(), "VUREK2_LAUNCHER_POLL", "XDG_STATE_HOME=" + state.path() };
        ChildProcess first({ test::toolPath("tarvo2-update") }, env);
        ASSERT_TRUE(first.waitForLine("progress: 0 KB / 5 KB")) << first.output();

        const int listRequests = site.requests("/mac/files.json");
        std::vector<std::string> args = { test::toolPath("tarvo2-update") };
        if (row.noWait)
            args.push_back("--no-wait");
        ChildProcess second(args, env);
        if (row.noWait) {
            EXPECT_EQ(second.wait(), 4) << second.output();
            EXPECT_NE(second.output().find("fail: Başka bir launcher bu oyun klasörünü güncelliyor."),
                std::string::npos)
                << second.output();
            EXPECT_EQ(second.output().find(kWaitingLine), std::string::npos) << second.output();
            EXPECT_EQ(site.requests("/mac/files.json"), listRequests) << "it fetched nothing";
            site.release();
            EXPECT_EQ(first.wait(), 0) << first.output();
            EXPECT_EQ(test::readFile(game.file("data/a.pak")), content);
            continue;
        }
        ASSERT_TRUE(second.waitForLine(kWaitingLine)) << second.output();
        if (row.first == First::Killed) {
            first.signal(SIGKILL);
            EXPECT_EQ(first.wait(), 128 + SIGKILL);
        } else {
            site.release();
            EXPECT_EQ(first.wait(), 0) << first.output();
        }
        EXPECT_EQ(second.wait(), 0) << second.output();
        const std::vector<std::string> out = lines(second.output());
        EXPECT_EQ(std::count(out.begin(), out.end(), kWaitingLine), 1) << second.output();
        EXPECT_EQ(out[out.size() - 2], "status: Oyun hazır.") << second.output();
        EXPECT_EQ(test::readFile(game.file("data/a.pak")), content);
        EXPECT_EQ(partFiles(), std::vector<std::string> {});
        // The second updater downloads only what the first did not finish.
        EXPECT_EQ(site.requests("/files/data/a.pak"), row.first == First::Killed ? 2 : 1);
    }
}

// A download slowed to about three seconds by the bandwidth cap reports its progress several times
// a second, each with a new speed. Into a pipe, a phase prints its first progress line at once and
// then at most one a second, and always its last one before the next status line.
TEST_F(UpdateTool, ProgressIntoAPipeComesAtMostOnceASecond)
{
    list("data/slow.pak", std::string(288 * 1024, 's')); // 295 KB as the program counts
    const auto start = std::chrono::steady_clock::now();
    test::ProgramResult result = run({ "--limit-rate", "96K" });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(result.exitCode, 0) << result.output;
    ASSERT_GE(seconds, 2.5) << "the cap did not slow the download";

    // The download's progress lines: one a second, plus its first and last; unthrottled there
    // would be several a second.
    std::vector<std::string> out = lines(result.output);
    int downloadProgress = 0;
    bool downloading = false;
    for (const std::string& line : out) {
        if (startsWith(line, "status: "))
            downloading = line == "status: Oyun dosyaları indiriliyor…";
        downloadProgress += downloading && startsWith(line, "progress: ");
    }
    EXPECT_GE(downloadProgress, 2) << result.output;
    EXPECT_LE(downloadProgress, int(seconds) + 2) << result.output;
    ASSERT_GE(out.size(), 3u) << result.output;
    EXPECT_EQ(out[out.size() - 3], "progress: 295 KB / 295 KB") << result.output;
    EXPECT_EQ(out[out.size() - 2], "status: Oyun hazır.");
}

} // namespace
} // namespace tarvo2
