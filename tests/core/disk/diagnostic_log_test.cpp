#include "core/disk/diagnostic_log.h"
#include "core/launcher.h"
#include "core/release/manifest.h"

#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/launcher_config.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

namespace tarvo2 {
namespace {

std::vector<std::string> linesOf(const std::string& path)
{
    std::vector<std::string> lines;
    if (!test::exists(path))
        return lines;
    std::istringstream in(test::readFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What a line says after its time and writer: "2026-12-14T05:30:00Z update[42] <text>".
std::string textOf(const std::string& line)
{
    const size_t writer = line.find(' ');
    const size_t text = writer == std::string::npos ? writer : line.find("] ", writer);
    return text == std::string::npos ? line : line.substr(text + 2);
}

TEST(DiagnosticLog, LinesCarryTheTimeAndTheWriterAndStayPrivate)
{
    test::TempDir dir;
    const std::string path = dir.file("state/Tarvo2/launcher.log");
    DiagnosticLog log(path, "update");
    log.write("run ready: release \"7\"");
    log.write("two\nlines");

    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(),
        20 + 1 + std::string("update[").size() + std::to_string(getpid()).size() + 2
            + std::string("run ready: release \"7\"").size())
        << lines[0];
    EXPECT_EQ(lines[0].substr(10, 1), "T");
    EXPECT_EQ(lines[0].substr(19, 1), "Z");
    EXPECT_EQ(textOf(lines[0]), "run ready: release \"7\"");
    EXPECT_EQ(textOf(lines[1]), "two lines") << "one line per write";
    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    DiagnosticLog off;
    off.write("nowhere"); // a log without a path writes nothing and does not fail
}

// The file never passes the limit: a line that would take it past moves it to ".1", replacing the
// one there, so the newest lines are always in the two files.
TEST(DiagnosticLog, KeepsTheLastTwoFilesOfTheLimit)
{
    test::TempDir dir;
    const std::string path = dir.file("launcher.log");
    const uint64_t limit = 400;
    DiagnosticLog log(path, "launcher", limit);
    for (int i = 0; i < 40; ++i)
        log.write("line " + std::to_string(i));

    for (const std::string& file : { path, path + ".1" }) {
        ASSERT_TRUE(test::exists(file)) << file;
        EXPECT_LE(test::readFile(file).size(), limit) << file;
    }
    EXPECT_FALSE(test::exists(path + ".2"));
    const std::vector<std::string> newer = linesOf(path);
    const std::vector<std::string> older = linesOf(path + ".1");
    ASSERT_FALSE(newer.empty());
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(textOf(newer.back()), "line 39");
    EXPECT_EQ(textOf(older.back()), "line " + std::to_string(39 - int(newer.size())))
        << "the older file ends where the newer one begins";
}

TEST(DiagnosticLog, WebAddressesLoseTheirSecrets)
{
    struct Row {
        const char* text;
        const char* written;
    };
    const std::vector<Row> rows = {
        { "no address here", "no address here" },
        { "https://cdn.example/pack/ab.bin?token=s3cret&x=1 failed",
            "https://cdn.example/pack/ab.bin failed" },
        { "at https://user:pass@site.example:8443/mac/files.json#frag.",
            "at https://site.example:8443/mac/files.json" },
        { "\"http://a.example?key=1\" and ftp://b.example/x?y",
            "\"http://a.example\" and ftp://b.example/x" },
        { "https://host.example/a@b/c", "https://host.example/a@b/c" },
        { "ends with ://", "ends with ://" },
    };
    for (const Row& row : rows)
        EXPECT_EQ(withoutSecrets(row.text), row.written) << row.text;
}

TEST(DiagnosticLog, LivesInThePerUserStateFolder)
{
    test::ScopedEnv home("HOME", "/home/oyuncu");
    {
        test::ScopedEnv state("XDG_STATE_HOME", "/var/state");
        EXPECT_EQ(DiagnosticLog::defaultPath(), "/var/state/Tarvo2/launcher.log");
    }
    for (const char* unusable : { static_cast<const char*>(nullptr), "", "relative/state" }) {
        test::ScopedEnv state("XDG_STATE_HOME", unusable);
        EXPECT_EQ(DiagnosticLog::defaultPath(), "/home/oyuncu/.local/state/Tarvo2/launcher.log");
    }
}

// A run writes one line as it ends: how, and with a failure its kind and values.
TEST(DiagnosticLog, EachRunWritesHowItEnded)
{
    test::FaultServer server;
    test::TempDir game;
    test::TempDir logs;
    DiagnosticLog log(logs.file("launcher.log"), "launcher");
    test::FakeHost host;
    test::FakeClock clock;
    Launcher launcher(host, clock, test::configFor(server.origin(), game.path()), &log);
    auto runToEnd = [&] {
        launcher.startRun();
        ASSERT_TRUE(host.drainUntil([&] { return !launcher.busy(); }));
        launcher.waitForBackgroundWork();
        host.drain();
    };

    server.serve("/mac/files.json", test::Reply::withStatus(404));
    runToEnd();
    server.serve("/mac/files.json",
        test::Reply::ok(R"({"version":"7","run":"g","files":[{"path":"g","url":"/g","size":4,"sha256":")"
            + test::sha256Hex("game") + "\"}]}"));
    server.serve("/files/g", test::Reply::ok("game"));
    server.serve("/g", test::Reply::ok("game"));
    runToEnd();
    ASSERT_TRUE(launcher.ready());

    std::vector<std::string> texts;
    for (const std::string& line : linesOf(log.path()))
        texts.push_back(textOf(line));
    EXPECT_EQ(texts,
        (std::vector<std::string> {
            "run failed: http-status status=404", "run ready: release \"7\", 1 of 1 files brought (0 KB)" }));
}

} // namespace
} // namespace tarvo2
