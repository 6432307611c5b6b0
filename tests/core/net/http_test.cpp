/*
 * Tests httpGet and httpDownload against FaultServer instances scripted to answer, stall, cut,
 * reset, redirect or flood. Every failure must give the same FailureKind and Turkish cause text
 * through both calls. Successful bodies must arrive whole, with their SHA-256 and the requested
 * spare capacity. The file also covers size caps, cache headers, the idle timeout, disk errors,
 * HTTPS with a given certificate authority and connection reuse on one thread. The fixture unsets
 * SSL_CERT_FILE, so only tests that set it again trust a fault server's certificate.
 */
#include "core/net/http.h"

#include "support/fault_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace tarvo2 {
namespace {

using test::FaultServer;
using test::Reply;

// The one-second idle limit makes the stall rows fail quickly. The idle-timeout test relies on its
// body arriving within it.
HttpOptions fastOptions()
{
    HttpOptions options;
    options.idleTimeoutSeconds = 1;
    options.connectTimeoutSeconds = 5;
    return options;
}

// Downloads into `path`, made empty first, the way the launcher downloads into its temporaries.
DownloadResult downloadTo(const std::string& url, const std::string& path, const HttpOptions& options)
{
    // O_TRUNC empties a file left by an earlier row or test. If open fails, the test is marked
    // failed and a default DownloadResult is returned without any request.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    DownloadResult result = httpDownload(url, fd, options);
    ::close(fd);
    return result;
}

// A loopback port on which nothing listens.
int closedPort()
{
    // The address is zeroed, so its port is 0 and bind gets a free port from the kernel.
    // getsockname reads that port back. Closing the socket leaves nothing listening there, so a
    // connect to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The bytes repeat every 23: bytes(3) is "abc", and index 23 is the seed again.
std::string bytes(size_t n, char seed = 'a')
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + int(i % 23));
    return s;
}

class HttpTest : public ::testing::Test {
protected:
    // Only the fixture's FaultServer (plain HTTP) and the temporary directory live for the whole
    // test; the HTTPS servers are made inside the tests that need them.
    HttpTest()
        : m_noCa("SSL_CERT_FILE", nullptr)
    {
    }
    test::ScopedEnv m_noCa;
    FaultServer server;
    test::TempDir tmp;
};

// Every way a request can fail, and the text the player reads for it.
TEST_F(HttpTest, FailuresGiveTheirTurkishText)
{
    // tls is trusted through the CA file set just below. untrusted has a certificate that does not
    // verify against that file, which gives the certificate row.
    FaultServer tls(FaultServer::Scheme::Https);
    FaultServer untrusted(FaultServer::Scheme::Https);
    test::ScopedEnv ca("SSL_CERT_FILE", tls.caFile().c_str());
    const std::string body = bytes(1000);
    server.serve("/503", Reply::withStatus(503, "busy, try later"));
    server.serve("/stall", Reply::stall(body, 30));
    server.serve("/stall-mid", Reply::stall(body, 30, 100));
    server.serve("/truncated", Reply::truncated(body, 400));
    server.serve("/reset", Reply::reset(body, 400));
    server.serve("/loop", Reply::redirect("/loop"));
    server.serve("/ftp", Reply::redirect("ftp://127.0.0.1/x"));
    server.serve("/slow", Reply::slow(body, 4, 100));
    server.serve("/long", Reply::ok(bytes(5000)));
    server.serve("/endless", Reply::endlessBody());
    // /down on the HTTPS server points at the plain HTTP server; the counts checked after the loop
    // show that target was never fetched.
    tls.serve("/down", Reply::redirect(server.url("/x")));
    tls.serve("/x", Reply::ok("secret"));
    untrusted.serve("/x", Reply::ok("secret"));

    // cancelled starts true, so the cancel row is cancelled from its first check. Its path is
    // served slowly, so the transfer cannot finish before that check.
    std::atomic<bool> cancelled { true };
    using K = FailureKind;
    struct Row {
        const char* name;
        std::string url;
        std::function<void(HttpOptions&)> tweak;
        FailureKind kind;
        std::string expected;
    };
    // Each row runs once through httpGet and once through downloadTo with the same options.
    // "longer than allowed" sends 5000 bytes against a cap of 4999, one byte over. "endless" shows
    // the 1 MiB cap also ends a body that never ends.
    const std::vector<Row> rows = {
        { "unknown path", server.url("/missing"), nullptr, K::HttpStatus, "HTTP 404" },
        { "error status with body", server.url("/503"), nullptr, K::HttpStatus, "HTTP 503" },
        { "refused", "http://127.0.0.1:" + std::to_string(closedPort()) + "/x", nullptr, K::Network,
            "Sunucu bağlantıyı reddetti" },
        { "unknown host", "http://no-such-host.invalid/x", nullptr, K::Network,
            "Sunucu adı çözülemedi; internet bağlantınızı denetleyin" },
        { "stall before the body", server.url("/stall"), nullptr, K::Network,
            "Sunucu yanıt vermedi (zaman aşımı)" },
        { "stall mid-body", server.url("/stall-mid"), nullptr, K::Network,
            "Sunucu yanıt vermedi (zaman aşımı)" },
        { "truncated", server.url("/truncated"), nullptr, K::Network, "Aktarım yarıda kesildi" },
        { "reset", server.url("/reset"), nullptr, K::Network, "Sunucudan veri alınamadı; bağlantı koptu" },
        { "redirect loop", server.url("/loop"), nullptr, K::Network, "Çok fazla yönlendirme" },
        { "redirect to another scheme", server.url("/ftp"), nullptr, K::UnsupportedRedirect,
            "Desteklenmeyen bir adrese yönlendirme reddedildi" },
        { "https to http", tls.url("/down"), nullptr, K::InsecureRedirect,
            "Güvenli bağlantıdan güvensiz bir adrese yönlendirme reddedildi" },
        { "untrusted certificate", untrusted.url("/x"), nullptr, K::Network,
            "Sunucunun güvenlik sertifikası doğrulanamadı" },
        { "cancelled", server.url("/slow"), [&](HttpOptions& o) { o.cancel = &cancelled; }, K::Cancelled,
            "Aktarım iptal edildi" },
        { "longer than allowed", server.url("/long"), [](HttpOptions& o) { o.maxBytes = 4999; }, K::TooLong,
            "Sunucunun yanıtı beklenenden uzun" },
        { "endless", server.url("/endless"), [](HttpOptions& o) { o.maxBytes = 1 << 20; }, K::TooLong,
            "Sunucunun yanıtı beklenenden uzun" },
        { "not a web address", "file:///etc/passwd", nullptr, K::Network,
            "Adresin protokolü desteklenmiyor" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpOptions options = fastOptions();
        if (row.tweak)
            row.tweak(options);
        Outcome<std::string> got = httpGet(row.url, options);
        ASSERT_FALSE(got);
        // Kinds are compared by name, so a mismatch prints readable names instead of numbers.
        EXPECT_EQ(failureKindName(got.failure().kind), std::string(failureKindName(row.kind)));
        EXPECT_EQ(causeText(got.failure()), row.expected);

        const std::string file = tmp.file("download.bin");
        DownloadResult result = downloadTo(row.url, file, options);
        ASSERT_FALSE(result.transferred());
        EXPECT_EQ(failureKindName(result.failure->kind), std::string(failureKindName(row.kind)));
        EXPECT_EQ(causeText(*result.failure), row.expected);
        // A failed download reports no hash, even when some bytes had already arrived.
        EXPECT_TRUE(result.sha256.empty());
        std::remove(file.c_str());
    }
    EXPECT_EQ(tls.requests("/x"), 0) << "the downgrade must not be followed";
    EXPECT_EQ(server.requests("/x"), 0) << "the downgrade must not be followed";
}

TEST_F(HttpTest, SuccessfulBodiesArriveWhole)
{
    // maxBytes is later set to 70000, the exact size of this body, so a body exactly at the cap
    // must pass.
    const std::string body = bytes(70000);
    server.serve("/plain", Reply::ok(body));
    server.serve("/gzip", Reply::gzipped(body));
    server.serve("/empty", Reply::ok(""));
    server.serve("/moved", Reply::redirect("/plain", 301));
    server.serve("/absolute", Reply::redirect(server.url("/plain"), 307));
    // Ten redirects are followed; an eleventh is one too many.
    for (int i = 0; i < 11; ++i)
        server.serve("/hop" + std::to_string(i), Reply::redirect("/hop" + std::to_string(i + 1), 302));
    // Serving /hop10 again replaces the redirect the loop gave it. The chain from /hop0 is then
    // ten redirects ending in a body, and /chain11 adds an eleventh in front.
    server.serve("/hop10", Reply::ok("end of the chain"));
    server.serve("/chain11", Reply::redirect("/hop0"));
    server.serve("/exact", Reply::ok(bytes(5000)));

    struct Row {
        const char* path;
        std::string expected;
    };
    const std::vector<Row> rows = {
        { "/plain", body },
        { "/gzip", body },
        { "/empty", "" },
        { "/moved", body },
        { "/absolute", body },
        { "/hop0", "end of the chain" },
        { "/exact", bytes(5000) },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        HttpOptions options = fastOptions();
        options.maxBytes = 70000;
        options.spareBytes = 64;
        Outcome<std::string> got = httpGet(server.url(row.path), options);
        ASSERT_TRUE(got) << causeText(got.failure());
        EXPECT_EQ(got->size(), row.expected.size());
        EXPECT_TRUE(*got == row.expected); // no dump of 70 kB on failure
        // spareBytes asks for at least that much unused capacity behind the body in the returned
        // string.
        EXPECT_GE(got->capacity() - got->size(), 64u) << "room for the parser behind the body";

        const std::string file = tmp.file("download.bin");
        DownloadResult result = downloadTo(server.url(row.path), file, options);
        EXPECT_TRUE(result.transferred()) << causeText(*result.failure);
        EXPECT_EQ(result.bytes, row.expected.size());
        // The hash is computed on the decoded bytes as they are written; for /gzip it must equal
        // the hash of the plain body.
        EXPECT_EQ(result.sha256, test::sha256Hex(row.expected));
        EXPECT_TRUE(test::readFile(file) == row.expected);
    }
    // A body whose length was announced is received into one buffer of that length and the
    // spare room, however many pieces it arrives in; one longer than maxBytes is not reserved for.
    server.serve("/pieces", Reply::slow(bytes(3000), 700, 5));
    // Without maxBytes, capacity is exactly size plus 64. That holds both for a body sent at once
    // and for one sent in 700-byte pieces, so the buffer is sized once from the announced length
    // and never grown.
    for (const char* path : { "/plain", "/pieces" }) {
        SCOPED_TRACE(path);
        HttpOptions options = fastOptions();
        options.spareBytes = 64;
        Outcome<std::string> got = httpGet(server.url(path), options);
        ASSERT_TRUE(got) << causeText(got.failure());
        EXPECT_EQ(got->capacity(), got->size() + 64);
    }
    // A cap of 1000 against the 70000-byte body fails as TooLong instead of reserving the
    // announced length.
    HttpOptions small = fastOptions();
    small.maxBytes = 1000;
    small.spareBytes = 64;
    Outcome<std::string> cut = httpGet(server.url("/plain"), small);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.failure().kind, FailureKind::TooLong);

    Outcome<std::string> chain = httpGet(server.url("/chain11"), fastOptions());
    ASSERT_FALSE(chain);
    EXPECT_EQ(causeText(chain.failure()), "Çok fazla yönlendirme");
    // The request for /gzip carries "gzip" in its headers, so compression was offered and the body
    // was decoded.
    EXPECT_NE(server.lastRequest("/gzip").find("gzip"), std::string::npos) << "gzip was not offered";
}

// A transfer that keeps moving is never cut, however long it takes in all.
TEST_F(HttpTest, IdleTimeOutIsNotATotalTimeOut)
{
    const std::string body = bytes(32);
    server.serve("/slow", Reply::slow(body, 2, 100)); // 1.5 seconds in all, one-second idle limit
    Outcome<std::string> got = httpGet(server.url("/slow"), fastOptions());
    ASSERT_TRUE(got) << causeText(got.failure());
    EXPECT_EQ(*got, body);
}

TEST_F(HttpTest, CacheHeadersFollowTheOption)
{
    server.serve("/x", Reply::ok("x"));
    // The no-cache headers must both appear with the option on and both be absent with it off.
    for (bool ignoreCache : { true, false }) {
        SCOPED_TRACE(ignoreCache);
        HttpOptions options = fastOptions();
        options.ignoreCache = ignoreCache;
        ASSERT_TRUE(httpGet(server.url("/x"), options));
        const std::string head = server.lastRequest("/x");
        EXPECT_EQ(head.find("Cache-Control: no-cache") != std::string::npos, ignoreCache) << head;
        EXPECT_EQ(head.find("Pragma: no-cache") != std::string::npos, ignoreCache) << head;
    }
}

TEST_F(HttpTest, DownloadStopsAtTheFirstByteTooMany)
{
    // Both a long body and an endless one must stop at the 1000-byte cap: the count and the file
    // stay within it.
    server.serve("/long", Reply::ok(bytes(300000)));
    server.serve("/endless", Reply::endlessBody());
    // This server announces 1000 bytes and then sends all 2000. Only the first 1000 count and
    // reach the file, and the transfer still succeeds.
    server.serve("/overlong", Reply::longerThanDeclared(bytes(2000), 1000));
    for (const char* path : { "/long", "/endless" }) {
        SCOPED_TRACE(path);
        HttpOptions options = fastOptions();
        options.maxBytes = 1000;
        DownloadResult result = downloadTo(server.url(path), tmp.file("f"), options);
        ASSERT_FALSE(result.transferred());
        EXPECT_EQ(result.failure->kind, FailureKind::TooLong);
        EXPECT_LE(result.bytes, 1000u);
        EXPECT_LE(test::readFile(tmp.file("f")).size(), 1000u);
    }
    // Bytes past the declared length are not part of the body.
    HttpOptions options = fastOptions();
    DownloadResult result = downloadTo(server.url("/overlong"), tmp.file("g"), options);
    EXPECT_TRUE(result.transferred()) << causeText(*result.failure);
    EXPECT_EQ(test::readFile(tmp.file("g")), bytes(2000).substr(0, 1000));
}

TEST_F(HttpTest, ErrorBodiesAreNeverWritten)
{
    server.serve("/503", Reply::withStatus(503, "maintenance page"));
    // 3 << 20 is a 3 MiB error page, to show that even a large error body is neither written nor
    // counted.
    server.serve("/big503", Reply::withStatus(503, bytes(3 << 20)));
    for (const char* path : { "/503", "/big503" }) {
        SCOPED_TRACE(path);
        DownloadResult result = downloadTo(server.url(path), tmp.file("f"), fastOptions());
        ASSERT_FALSE(result.transferred());
        EXPECT_EQ(result.failure->kind, FailureKind::HttpStatus);
        EXPECT_EQ(result.failure->httpStatus, 503);
        EXPECT_EQ(result.bytes, 0u);
        EXPECT_EQ(test::readFile(tmp.file("f")), "");
    }
}

// A failure to write the file is this machine's, not the server's; either kind of failure
// leaves the bytes that had arrived counted where the caller asked.
TEST_F(HttpTest, DiskFailuresAreNamedAndToldApartFromServerFailures)
{
    server.serve("/x", Reply::ok(bytes(10000)));
    server.serve("/cut", Reply::truncated(bytes(10000), 4000));
    struct Row {
        const char* name;
        std::string url;
        std::string file;
        std::string expected;
        bool local;
        uint64_t received;
    };
    // /dev/full accepts the open but fails every write with "no space", which gives a local
    // failure. Its count stays 0, so bytes are counted only once they reach the file. The cut row
    // counts the 4000 bytes sent before the cut.
    const std::vector<Row> rows = {
        { "full disk", server.url("/x"), "/dev/full", "Diskte yeterli boş yer yok", true, 0 },
        { "cut by the server", server.url("/cut"), tmp.file("f"), "Aktarım yarıda kesildi", false, 4000 },
        { "complete", server.url("/x"), tmp.file("f"), "", false, 10000 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<uint64_t> received { 0 };
        HttpOptions options = fastOptions();
        options.received = &received;
        DownloadResult result = downloadTo(row.url, row.file, options);
        EXPECT_EQ(result.transferred(), row.expected.empty());
        EXPECT_EQ(result.failure ? causeText(*result.failure) : std::string(), row.expected);
        EXPECT_EQ(result.failure && isLocal(result.failure->kind), row.local);
        // The atomic counter the caller passes must end equal to result.bytes, whether or not the
        // transfer failed.
        EXPECT_EQ(received, row.received);
        EXPECT_EQ(result.bytes, row.received);
    }
}

TEST_F(HttpTest, HttpsWithTheGivenCertificateAuthority)
{
    FaultServer tls(FaultServer::Scheme::Https);
    tls.serve("/x", Reply::gzipped(bytes(20000)));
    // The variable is set after the server starts and before the first request, so the request
    // reads the server's CA file.
    test::ScopedEnv ca("SSL_CERT_FILE", tls.caFile().c_str());
    Outcome<std::string> got = httpGet(tls.url("/x"), fastOptions());
    ASSERT_TRUE(got) << causeText(got.failure());
    EXPECT_TRUE(*got == bytes(20000));
    DownloadResult result = downloadTo(tls.url("/x"), tmp.file("f"), fastOptions());
    EXPECT_TRUE(result.transferred()) << causeText(*result.failure);
    EXPECT_EQ(result.sha256, test::sha256Hex(bytes(20000)));
}

// Requests made one after another on one thread share one connection.
TEST_F(HttpTest, RequestsOnOneThreadReuseTheConnection)
{
    // Paths /f0 to /f39 hold 100 to 139 bytes. Even steps download and odd steps get, so one
    // connection over all 40 shows both calls share the thread's connection.
    for (int i = 0; i < 40; ++i)
        server.serve("/f" + std::to_string(i), Reply::ok(bytes(size_t(100 + i))));
    for (int i = 0; i < 40; ++i) {
        if (i % 2)
            ASSERT_TRUE(httpGet(server.url("/f" + std::to_string(i)), fastOptions()));
        else
            ASSERT_TRUE(
                downloadTo(server.url("/f" + std::to_string(i)), tmp.file("f"), fastOptions()).transferred());
    }
    EXPECT_EQ(server.totalRequests(), 40);
    EXPECT_EQ(server.connections(), 1);
}

} // namespace
} // namespace tarvo2
