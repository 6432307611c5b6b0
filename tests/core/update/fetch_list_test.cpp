/*
 * Tests how the launcher's transport fetches the release file list and how it keeps an accepted
 * copy in the game folder so it can ask the server cheaply whether that list changed. The fixture
 * points the launcher at a local fault server through the base override variable and rebuilds the
 * launcher with `remake()` whenever the config changes. The first tests check the request's
 * address and headers, and the failure text each bad answer gives. The kept-list tests script a
 * sequence of replies per path and read back the request heads, the kept list file and the kept
 * record file. They check when validators are sent and when a 304 may stand for the kept copy.
 */
#include "core/launcher.h"
#include "core/release/release_check.h"
#include "core/release/signature.h"
#include "core/update/kept_list.h"

#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace tarvo2 {
namespace {

using test::FaultServer;
using test::Reply;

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
        // `originsFromEnvironment()` reads the override that `base` has just set. `base` can pass
        // `server.origin()` only because `server` is declared before `base`, so members initialise
        // in that order; swapping the two declarations would read the origin of a server not yet
        // built.
        config.origins = originsFromEnvironment();
        // A one-second idle limit lets the stalled-reply case below fail within about a second
        // instead of waiting out a long default.
        config.transport.manifestIdleSeconds = 1;
        config.transport.connectTimeoutSeconds = 5;
        // The constructor of `Launcher` takes `config` as it stands at this point, so every later
        // change to `config` needs another `remake()` to take effect.
        remake();
    }

    // Makes the launcher anew with `config`.
    void remake() { launcher = std::make_unique<Launcher>(host, clock, config); }

    FaultServer server;
    test::ScopedEnv base;
    test::FakeHost host;
    // The fractional start time shows that the cache-busting query drops the fraction:
    // 1765000000.75 is sent as `t=1765000000`.
    test::FakeClock clock { 1765000000.75 };
    LauncherConfig config;
    std::unique_ptr<Launcher> launcher;
};

TEST_F(FetchListTest, FetchesTheCurrentListPastEveryCache)
{
    // The list is served gzip-compressed, so a parsed list also shows that the body was
    // decompressed before parsing.
    server.serve("/mac/files.json", Reply::gzipped(kManifest));
    Outcome<ManifestPtr> fetched = launcher->transport().fetchList();
    ASSERT_TRUE(fetched) << failureText(fetched.failure());
    const ManifestPtr& list = *fetched;
    EXPECT_EQ(list->run, "Tarvo2.app/Contents/MacOS/Tarvo2");
    ASSERT_EQ(list->files.size(), 2u);
    EXPECT_EQ(list->files[1].path(), "Tarvo2.app/Contents/MacOS/Tarvo2");
    EXPECT_TRUE(list->files[1].exec());

    const std::string head = server.lastRequest("/mac/files.json");
    // `rfind(prefix, 0) == 0` is a starts-with test: the request line must be exactly the list
    // path with the clock's whole seconds as `t`.
    EXPECT_EQ(head.rfind("GET /mac/files.json?t=1765000000 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
    EXPECT_NE(head.find("Pragma: no-cache"), std::string::npos) << head;

    // The time in the address moves with the clock.
    clock.advance(60);
    // After advancing 60 seconds the query becomes `t=1765000060`, so each poll has a fresh
    // address that no cache has seen.
    ASSERT_TRUE(launcher->transport().fetchList());
    EXPECT_EQ(server.lastRequest("/mac/files.json").rfind("GET /mac/files.json?t=1765000060 ", 0), 0u);
}

TEST_F(FetchListTest, FailuresGiveTheTextOfTheirCause)
{
    struct Row {
        const char* name;
        std::optional<Reply> reply; // none: the path is unknown to the server
        std::function<void(TransportSettings&)> tweak;
        std::string expected;
    };
    // The "missing" row must stay first: rows are served on the same fixture server and path, and
    // an earlier `serve` would otherwise still answer where a 404 is expected.
    const std::vector<Row> rows = {
        { "missing", std::nullopt, nullptr, "HTTP 404" },
        { "unavailable with a page", Reply::withStatus(503, kManifest), nullptr, "HTTP 503" },
        { "redirect loop", Reply::redirect("/mac/files.json"), nullptr, "Çok fazla yönlendirme" },
        { "not JSON", Reply::ok("<html>bakım</html>"), nullptr, "dosya listesi bozuk" },
        { "empty body", Reply::ok(""), nullptr, "dosya listesi bozuk" },
        { "no files", Reply::ok(R"({"run":"game","files":[]})"), nullptr, "dosya listesi bozuk" },
        { "unsafe run",
            Reply::ok(R"({"run":"../game","files":[{"path":"a","url":"/a","size":1,"sha256":"x"}]})"),
            nullptr, "dosya listesi bozuk" },
        { "stalled", Reply::stall(kManifest, 30, 10), nullptr, "Sunucu yanıt vermedi (zaman aşımı)" },
        { "larger than allowed", Reply::ok(kManifest), [](TransportSettings& s) { s.manifestMaxBytes = 100; },
            "Sunucunun yanıtı beklenenden uzun" },
    };
    // Each row starts from a copy of the fixture's settings, so a tweak such as the 100-byte limit
    // does not leak into later rows.
    const TransportSettings defaults = config.transport;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransportSettings settings = defaults;
        if (row.tweak)
            row.tweak(settings);
        config.transport = settings;
        // Rebuilt per row so the row's transport settings are the ones in use.
        remake();
        if (row.reply)
            server.serve("/mac/files.json", *row.reply);
        Outcome<ManifestPtr> fetched = launcher->transport().fetchList();
        ASSERT_FALSE(fetched);
        // Whatever the cause, the failure text is one fixed prefix followed by the row's cause
        // text.
        EXPECT_EQ(failureText(fetched.failure()), "Sunucuya ulaşılamadı: " + row.expected);
    }
}

TEST_F(FetchListTest, GetHandsBackTheWholeBody)
{
    // The body holds an embedded NUL, so the check fails if the body is cut at the first zero byte
    // or treated as a C string; all 3 bytes must come back.
    server.serve("/raw", Reply::ok(std::string("a\0b", 3)));
    Outcome<std::string> body = launcher->transport().fetchText(server.url("/raw"));
    ASSERT_TRUE(body) << failureText(body.failure());
    EXPECT_EQ(*body, std::string("a\0b", 3));
}

} // namespace
} // namespace tarvo2

namespace tarvo2 {
namespace {

struct KeyPairPem {
    std::string privatePem;
    std::string publicPem;
};

KeyPairPem makeReleaseKeys()
{
    KeyPairPem keys;
    // Makes a fresh Ed25519 key each call, so no key material is stored in the test.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* priv = BIO_new(BIO_s_mem());
    BIO* pub = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(pub, key);
    char* data = nullptr;
    // `BIO_get_mem_data` returns a pointer into the BIO's own buffer plus its length, so the bytes
    // must be copied into the strings before `BIO_free` below.
    long length = BIO_get_mem_data(priv, &data);
    keys.privatePem.assign(data, size_t(length));
    length = BIO_get_mem_data(pub, &data);
    keys.publicPem.assign(data, size_t(length));
    BIO_free(priv);
    BIO_free(pub);
    EVP_PKEY_free(key);
    return keys;
}

// A launcher with a game folder keeps the list it accepted and asks whether it changed.
class CheapPollTest : public FetchListTest {
protected:
    // Giving the launcher a game folder is what lets it keep an accepted list and its validators
    // between fetches.
    CheapPollTest()
    {
        config.gameDir = game.path();
        remake();
    }

    // Builds a 200 reply carrying an ETag and a Last-Modified header, the two validators a later
    // conditional request should echo back.
    static Reply withValidators(std::string body, const std::string& etag)
    {
        Reply reply = Reply::ok(std::move(body));
        reply.headers = { { "ETag", etag }, { "Last-Modified", "Sat, 12 Dec 2026 10:00:00 GMT" } };
        return reply;
    }
    // Returns the head of the nth request for the list path, counting from 0 over the server's
    // whole life; `at` throws if fewer were made.
    std::string request(int n) const { return server.requestHeads("/mac/files.json").at(size_t(n)); }
    static bool asks(const std::string& head) { return head.find("If-None-Match:") != std::string::npos; }

    test::TempDir game;
};

TEST_F(CheapPollTest, NotModifiedTakesTheKeptListJudgedAsUsual)
{
    // `script` answers successive requests in order: the full list with validators first, then a
    // bare 304.
    server.script("/mac/files.json", { withValidators(kManifest, "\"v1\""), Reply::withStatus(304) });
    Outcome<ManifestPtr> first = launcher->transport().fetchList();
    ASSERT_TRUE(first) << failureText(first.failure());
    EXPECT_FALSE(asks(request(0))) << "nothing kept yet";
    // The kept file holds the served bytes exactly, not a reserialised form.
    EXPECT_EQ(test::readFile(game.file(kKeptListFileName)), kManifest);

    // 180 seconds later the query is `t=1765000180`; the conditional headers are added to that
    // fresh address.
    clock.advance(180);
    Outcome<ManifestPtr> second = launcher->transport().fetchList();
    ASSERT_TRUE(second) << failureText(second.failure());
    EXPECT_EQ((*second)->run, (*first)->run);
    EXPECT_EQ((*second)->files.size(), 2u);
    const std::string head = request(1);
    EXPECT_EQ(head.rfind("GET /mac/files.json?t=1765000180 ", 0), 0u) << head;
    EXPECT_NE(head.find("If-None-Match: \"v1\"\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("If-Modified-Since: Sat, 12 Dec 2026 10:00:00 GMT\r\n"), std::string::npos) << head;

    // A new release replaces the kept one.
    const std::string next = std::string(kManifest).replace(12, 9, "2026.12.2");
    server.script("/mac/files.json", { withValidators(next, "\"v2\""), Reply::withStatus(304) });
    Outcome<ManifestPtr> third = launcher->transport().fetchList();
    ASSERT_TRUE(third);
    EXPECT_TRUE(listChangedTo(first->get(), third->get()));
    EXPECT_EQ(test::readFile(game.file(kKeptListFileName)), next);
    ASSERT_TRUE(launcher->transport().fetchList());
    // The fourth request head (index 3) carries the new ETag, so the kept validators were replaced
    // along with the kept list.
    EXPECT_NE(request(3).find("If-None-Match: \"v2\"\r\n"), std::string::npos);
}

// The answers of a confused or hostile server, and a kept copy that the disk damaged.
TEST_F(CheapPollTest, NotModifiedIsTrustedOnlyForWhatWasAsked)
{
    // "Not modified" to a request that asked nothing.
    server.serve("/mac/files.json", Reply::withStatus(304));
    // With nothing kept, the 304 answers a request that carried no validators and is reported as a
    // plain HTTP failure.
    Outcome<ManifestPtr> unasked = launcher->transport().fetchList();
    ASSERT_FALSE(unasked);
    EXPECT_EQ(failureText(unasked.failure()), "Sunucuya ulaşılamadı: HTTP 304");

    // The kept bytes no longer parse: the whole list is asked for again, without validators.
    server.script("/mac/files.json", { withValidators(kManifest, "\"v1\"") });
    ASSERT_TRUE(launcher->transport().fetchList());
    // The damaged copy has exactly the original length, so it passes the record's length check and
    // only parsing fails; the truncated copy further down checks the other path.
    test::writeFile(game.file(kKeptListFileName), std::string(std::strlen(kManifest), '{'));
    server.script("/mac/files.json", { Reply::withStatus(304), withValidators(kManifest, "\"v1\"") });
    Outcome<ManifestPtr> repaired = launcher->transport().fetchList();
    ASSERT_TRUE(repaired) << failureText(repaired.failure());
    // Request heads so far: 0 the unasked 304, 1 the full fetch, 2 the conditional request
    // answered with 304, 3 the plain re-request that repaired the kept copy.
    ASSERT_EQ(server.requestHeads("/mac/files.json").size(), 4u);
    EXPECT_TRUE(asks(request(2)));
    EXPECT_FALSE(asks(request(3)));
    EXPECT_EQ(test::readFile(game.file(kKeptListFileName)), kManifest);

    // A kept list cut short (its length differs from its record's) is not used at all.
    test::writeFile(game.file(kKeptListFileName), std::string(kManifest).substr(0, 20));
    server.serve("/mac/files.json", withValidators(kManifest, "\"v1\""));
    ASSERT_TRUE(launcher->transport().fetchList());
    EXPECT_FALSE(asks(request(4)));

    // A list kept from another site is not asked about at this one.
    FaultServer other;
    other.serve("/mac/files.json", withValidators(kManifest, "\"v1\""));
    // Both origins now name the other server, so the kept list, recorded from the first server,
    // belongs to a different origin.
    config.origins = { other.origin(), other.origin() };
    remake();
    ASSERT_TRUE(launcher->transport().fetchList());
    EXPECT_FALSE(asks(other.lastRequest("/mac/files.json")));

    // A server without validators leaves nothing kept.
    server.serve("/mac/files.json", Reply::ok(kManifest));
    config.origins = { server.origin(), server.origin() };
    remake();
    ASSERT_TRUE(launcher->transport().fetchList());
    // The reply had no ETag or Last-Modified, so no record is written for a later conditional
    // request.
    EXPECT_FALSE(test::exists(game.file(kKeptListRecordFileName)));
}

// A signed release: the kept bytes are checked again with the signature, which is fetched every
// time; one that differs from the kept one means another list behind the same validators.
TEST_F(CheapPollTest, SignedListsAreCheckedAgainFromTheKeptCopy)
{
    const KeyPairPem keys = makeReleaseKeys();
    config.releaseKey = keys.publicPem;
    remake();
    // Expiry is two days ahead; advancing four days below passes it plus the one day of slack.
    const double expires = clock.now() + 2 * 24 * 3600;
    const std::string body = R"({"version":"9","run":"bin/game","serial":3,"expires":")"
        + formatUtcTime(expires)
        + R"(","files":[{"path":"bin/game","url":"/files/game","size":1,"sha256":"00"}]})";
    server.script("/mac/files.json", { withValidators(body, "\"s1\""), Reply::withStatus(304) });
    // The signature is served on its own path and made with the private half of the key whose
    // public half the config holds.
    server.serve("/mac/files.json.sig", Reply::ok(signBytes(body, keys.privatePem).value()));

    ASSERT_TRUE(launcher->transport().fetchList());
    Outcome<ManifestPtr> again = launcher->transport().fetchList();
    ASSERT_TRUE(again) << failureText(again.failure());
    EXPECT_EQ((*again)->serial, 3);
    // Even the 304 poll fetched the signature, because the kept bytes are verified again with it.
    EXPECT_EQ(server.requests("/mac/files.json.sig"), 2) << "the small signature comes every time";

    // Past its expiry (and the day of slack) the unchanged list is refused like a fetched one.
    clock.advance(4 * 24 * 3600);
    Outcome<ManifestPtr> expired = launcher->transport().fetchList();
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.failure().kind, FailureKind::ReleaseExpired);

    // A kept signature that differs from the site's sends the launcher to fetch the list anew.
    clock.advance(-4 * 24 * 3600);
    const std::string record = test::readFile(game.file(kKeptListRecordFileName));
    // The searched text is 13 characters long, so `at` points at the first character of the kept
    // signature value.
    const size_t at = record.find("\"signature\":\"") + 13;
    std::string damaged = record;
    // Swapping '0' and '1' (any other character becomes '0') always changes the value by exactly
    // one character.
    damaged[at] = damaged[at] == '0' ? '1' : '0';
    test::writeFile(game.file(kKeptListRecordFileName), damaged);
    server.script("/mac/files.json", { Reply::withStatus(304), withValidators(body, "\"s1\"") });
    ASSERT_TRUE(launcher->transport().fetchList());
    // The count is cumulative over the whole test, covering every list fetch since the first.
    EXPECT_EQ(server.requests("/mac/files.json.sig"), 5);
    // Index 4 is the fifth list request, the re-fetch after the mismatched signature, and it must
    // carry no validators.
    EXPECT_FALSE(asks(request(4))) << "asked again without validators";
}

} // namespace
} // namespace tarvo2
