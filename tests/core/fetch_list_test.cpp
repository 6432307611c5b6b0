/*
 * Tests Launcher::fetchList against a local FaultServer that the VUREK2_LAUNCHER_BASE variable
 * points the launcher at. It checks the request for /mac/files.json, with its clock stamp and
 * no-cache headers, and the parsed list. It also checks that each kind of failure becomes
 * "Sunucuya ulaşılamadı: " followed by its cause, and that get returns a raw body unchanged.
 */
#include "core/launcher.h"

#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace tarvo2 {
namespace {

using test::FaultServer;
using test::Reply;

// The list has two entries; the second is the one named by run and the only one marked exec, which
// the first test reads back.
const char* const kManifest = R"({"version":"2026.12.1","run":"Tarvo2.app/Contents/MacOS/Tarvo2",
  "files":[{"path":"data/a.pak","url":"/pack/0123456789abcdef0123456789abcdef.bin","size":12,
            "sha256":"00ff","exec":false},
           {"path":"Tarvo2.app/Contents/MacOS/Tarvo2","url":"/files/run","size":3,"sha256":"ab","exec":true}]})";

class FetchListTest : public ::testing::Test {
protected:
    // A trailing slash in the override must not change the address asked for.
    FetchListTest()
        : base("VUREK2_LAUNCHER_BASE", (server.origin() + "/").c_str())
    {
        // A one-second idle limit makes the stalled row fail in about a second.
        TransportSettings settings;
        settings.manifestIdleSeconds = 1;
        settings.connectTimeoutSeconds = 5;
        launcher.setTransportSettings(settings);
    }

    // server is declared before base because members are built in declaration order and base's
    // initializer calls server.origin(). For the same reason launcher comes after the host and
    // clock it is given.
    FaultServer server;
    test::ScopedEnv base;
    test::FakeHost host;
    // The stamp in the request is the whole seconds of this clock, so 1765000000.75 is sent as
    // t=1765000000.
    test::FakeClock clock {1765000000.75};
    Launcher launcher {host, clock};
};

TEST_F(FetchListTest, FetchesTheCurrentListPastEveryCache)
{
    server.serve("/mac/files.json", Reply::gzipped(kManifest));
    Outcome<ManifestPtr> fetched = launcher.fetchList();
    ASSERT_TRUE(fetched) << failureText(fetched.failure());
    const ManifestPtr& list = *fetched;
    EXPECT_EQ(list->run, "Tarvo2.app/Contents/MacOS/Tarvo2");
    ASSERT_EQ(list->files.size(), 2u);
    EXPECT_EQ(list->files[1].path(), "Tarvo2.app/Contents/MacOS/Tarvo2");
    EXPECT_TRUE(list->files[1].exec());

    const std::string head = server.lastRequest("/mac/files.json");
    // rfind with position 0 only matches at the start, so this asserts the request line begins
    // with the path, the stamp and HTTP/1.1.
    EXPECT_EQ(head.rfind("GET /mac/files.json?t=1765000000 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
    EXPECT_NE(head.find("Pragma: no-cache"), std::string::npos) << head;

    // The time in the address moves with the clock.
    clock.advance(60);
    ASSERT_TRUE(launcher.fetchList());
    EXPECT_EQ(server.lastRequest("/mac/files.json").rfind("GET /mac/files.json?t=1765000060 ", 0), 0u);
}

TEST_F(FetchListTest, FailuresGiveTheTextOfTheirCause)
{
    struct Row {
        const char* name;
        std::optional<Reply> reply;  // none: the path is unknown to the server
        std::function<void(TransportSettings&)> tweak;
        std::string expected;
    };
    // The rows share one server, and a path stays served once set. That is why "missing" comes
    // first, before any row registers /mac/files.json. The 503 row carries a valid list as its
    // body and must still fail. The last row allows only 100 bytes, fewer than the list has.
    const std::vector<Row> rows = {
        {"missing", std::nullopt, nullptr, "HTTP 404"},
        {"unavailable with a page", Reply::withStatus(503, kManifest), nullptr, "HTTP 503"},
        {"redirect loop", Reply::redirect("/mac/files.json"), nullptr, "Çok fazla yönlendirme"},
        {"not JSON", Reply::ok("<html>bakım</html>"), nullptr, "dosya listesi bozuk"},
        {"empty body", Reply::ok(""), nullptr, "dosya listesi bozuk"},
        {"no files", Reply::ok(R"({"run":"game","files":[]})"), nullptr, "dosya listesi bozuk"},
        {"unsafe run", Reply::ok(R"({"run":"../game","files":[{"path":"a","url":"/a","size":1,"sha256":"x"}]})"),
            nullptr, "dosya listesi bozuk"},
        {"stalled", Reply::stall(kManifest, 30, 10), nullptr, "Sunucu yanıt vermedi (zaman aşımı)"},
        {"larger than allowed", Reply::ok(kManifest), [](TransportSettings& s) { s.manifestMaxBytes = 100; },
            "Sunucunun yanıtı beklenenden uzun"},
    };
    // Each row starts from the settings the fixture set, so one row's tweak does not carry over
    // into the rows after it.
    const TransportSettings defaults = launcher.transportSettings();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransportSettings settings = defaults;
        if (row.tweak)
            row.tweak(settings);
        launcher.setTransportSettings(settings);
        if (row.reply)
            server.serve("/mac/files.json", *row.reply);
        Outcome<ManifestPtr> fetched = launcher.fetchList();
        ASSERT_FALSE(fetched);
        EXPECT_EQ(failureText(fetched.failure()), "Sunucuya ulaşılamadı: " + row.expected);
    }
}

TEST_F(FetchListTest, GetHandsBackTheWholeBody)
{
    // The NUL in the middle of the body shows that get returns all three bytes, not the text up to
    // the first zero.
    server.serve("/raw", Reply::ok(std::string("a\0b", 3)));
    Outcome<std::string> body = launcher.get(server.url("/raw"));
    ASSERT_TRUE(body) << failureText(body.failure());
    EXPECT_EQ(*body, std::string("a\0b", 3));
}

}  // namespace
}  // namespace tarvo2
