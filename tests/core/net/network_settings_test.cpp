/*
 * Tests the network settings. It covers rates parsed from text and from VUREK2_LAUNCHER_RATE,
 * proxy variables and the choice of a proxy per address with its exceptions, and proxy names shown
 * without credentials. It also runs transfers through a FaultServer acting as an HTTP proxy, with
 * each proxy failure named, and a RateLimiter shared by two transfers over HTTP/1.1 and HTTP/2
 * whose wait ends on cancel.
 */
#include "core/net/http.h"
#include "core/net/network_settings.h"

#include "support/fault_front.h"
#include "support/fault_server.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarvo2 {
namespace {

using test::FaultFront;
using test::FaultServer;
using test::Reply;
using test::ScopedEnv;
using test::Wire;

TEST(Rate, WrittenWithOrWithoutUnit)
{
    // A rate is digits, optionally followed directly by K or M in either case, meaning times 1024
    // or times 1048576; spaces around it are trimmed. The smallest accepted rate is 1024, so "1K"
    // passes and "1023" does not. Fractions, signs, G, a space before the unit and a value too
    // large for 64 bits are all rejected.
    const struct {
        const char* text;
        std::optional<uint64_t> rate;
    } cases[] = {
        { "65536", 65536 },
        { "500K", 500 * 1024 },
        { "500k", 500 * 1024 },
        { "2M", 2 * 1024 * 1024 },
        { " 3m ", 3 * 1024 * 1024 },
        { "1K", 1024 },
        { "1023", std::nullopt }, // below the smallest cap
        { "0", std::nullopt },
        { "", std::nullopt },
        { "K", std::nullopt },
        { "1.5M", std::nullopt },
        { "-5K", std::nullopt },
        { "5G", std::nullopt },
        { "5 K", std::nullopt },
        { "99999999999999999999", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseRate(c.text), c.rate) << '"' << c.text << '"';
}

TEST(Rate, FromTheEnvironment)
{
    {
        // A valid value gives bytes per second: "200K" is 204800.
        ScopedEnv rate("VUREK2_LAUNCHER_RATE", "200K");
        EXPECT_EQ(rateFromEnvironment(), 200u * 1024);
    }
    // An empty, unparsable or too small value gives 0 rather than a failure.
    for (const char* value : { "", "fast", "10" }) {
        ScopedEnv rate("VUREK2_LAUNCHER_RATE", value);
        EXPECT_EQ(rateFromEnvironment(), 0u) << value;
    }
}

TEST(Proxies, LowerCaseFirstThenUpperCase)
{
    // Each pair prefers the lower-case variable when it is set and non-empty. http falls back to
    // upper case because lower is unset, https keeps lower, all skips the empty lower value, and
    // no_proxy is unset so NO_PROXY is used.
    ScopedEnv a("http_proxy", nullptr), b("HTTP_PROXY", "http://upper:1"), c("https_proxy", "lower:2"),
        d("HTTPS_PROXY", "upper:2"), e("all_proxy", ""), f("ALL_PROXY", "socks5://all:3"),
        g("no_proxy", nullptr), h("NO_PROXY", "local.example");
    const ProxySettings proxies = proxiesFromEnvironment();
    EXPECT_EQ(proxies.http, "http://upper:1");
    EXPECT_EQ(proxies.https, "lower:2");
    EXPECT_EQ(proxies.all, "socks5://all:3") << "an empty lower-case variable counts as unset";
    EXPECT_EQ(proxies.noProxy, "local.example");
}

TEST(Proxies, ChosenByTheSchemeAndTheExceptions)
{
    ProxySettings proxies;
    proxies.http = "h:1";
    proxies.all = "a:3";
    // Exceptions are split at commas with spaces trimmed. A leading dot matches the name itself
    // and every subdomain, but not a name that merely ends in the same letters. Addresses and
    // bracketed IPv6 match whatever the port, userinfo is ignored, the scheme is matched in any
    // case, https falls back to the all proxy, and other schemes get none.
    proxies.noProxy = " .skip.example , 10.0.0.7,[::1]";
    const struct {
        const char* url;
        const char* proxy;
    } cases[] = {
        { "http://cdn.example/pack/x.bin", "h:1" },
        { "HTTP://cdn.example/", "h:1" },
        { "https://cdn.example/x", "a:3" }, // no https proxy: the one for all
        { "http://skip.example/x", "" },
        { "https://a.b.skip.example:8443/x", "" },
        { "http://noskip.example/x", "h:1" }, // a name that only ends like the exception
        { "http://10.0.0.7:8080/x", "" },
        { "http://[::1]:80/x", "" },
        { "http://user@skip.example/x", "" },
        { "ftp://cdn.example/x", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxyFor(c.url, proxies), c.proxy) << c.url;

    // "*" turns every proxy off, and empty settings choose none.
    proxies.noProxy = "*";
    EXPECT_EQ(proxyFor("http://cdn.example/", proxies), "");
    EXPECT_EQ(proxyFor("http://cdn.example/", ProxySettings {}), "");
}

TEST(Proxies, NamedWithoutCredentials)
{
    // The scheme, the userinfo up to the last '@' (the password here holds one) and the path are
    // dropped, leaving host and port; IPv6 keeps its brackets.
    EXPECT_EQ(proxyDisplayName("http://user:p@ss@proxy.example:3128/"), "proxy.example:3128");
    EXPECT_EQ(proxyDisplayName("127.0.0.1:3128"), "127.0.0.1:3128");
    EXPECT_EQ(proxyDisplayName("socks5h://[::1]:1080"), "[::1]:1080");
}

// Only the http proxy is set, with a two-second idle limit.
HttpOptions throughProxy(const std::string& proxy)
{
    HttpOptions options;
    options.idleTimeoutSeconds = 2;
    options.connectTimeoutSeconds = 5;
    options.proxies.http = proxy;
    return options;
}

// The fault server stands in for the proxy: nothing listens at the site's address, so only a
// request through the proxy can succeed.
TEST(ProxyTransfer, GoesThroughTheProxy)
{
    FaultServer proxy;
    proxy.serve("/mac/files.json", Reply::ok("list"));
    // freePort gives a loopback port with nothing on it as the site. The request line the proxy
    // sees carries the full site address, not just the path.
    const std::string site = "http://127.0.0.1:" + std::to_string(test::freePort());
    Outcome<std::string> body = httpGet(site + "/mac/files.json?t=1", throughProxy(proxy.origin()));
    ASSERT_TRUE(body) << failureText(body.failure());
    EXPECT_EQ(*body, "list");
    EXPECT_EQ(proxy.lastRequest("/mac/files.json").rfind("GET " + site + "/mac/files.json?t=1 ", 0), 0u)
        << proxy.lastRequest("/mac/files.json");

    // The proxy variables are read by the launcher alone, never by libcurl behind its back:
    // without settings the request goes straight to the site.
    ScopedEnv variable("http_proxy", proxy.origin().c_str());
    Outcome<std::string> direct = httpGet(site + "/mac/files.json", throughProxy(""));
    ASSERT_FALSE(direct);
    EXPECT_EQ(causeText(direct.failure()), "Sunucu bağlantıyı reddetti");
    EXPECT_EQ(proxy.requests("/mac/files.json"), 1);
}

TEST(ProxyTransfer, AFailedProxyIsNamed)
{
    // A refused proxy is named by its host and port only. describeFailure must not reveal the
    // password either.
    const std::string dead = "127.0.0.1:" + std::to_string(test::freePort());
    Outcome<std::string> refused
        = httpGet("http://site.invalid/x", throughProxy("http://player:secret@" + dead));
    ASSERT_FALSE(refused);
    EXPECT_EQ(failureText(refused.failure()),
        "Sunucuya ulaşılamadı: Vekil sunucu bağlantıyı reddetti (" + dead + ")");
    EXPECT_EQ(describeFailure(refused.failure()).find("secret"), std::string::npos);

    Outcome<std::string> unknown = httpGet("http://site.invalid/x", throughProxy("proxy.invalid:3128"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(failureText(unknown.failure()),
        "Sunucuya ulaşılamadı: Vekil sunucunun adı çözülemedi (proxy.invalid:3128)");

    FaultServer proxy;
    proxy.serve("/x", Reply::withStatus(407));
    Outcome<std::string> login = httpGet("http://site.invalid/x", throughProxy(proxy.origin()));
    ASSERT_FALSE(login);
    EXPECT_EQ(causeText(login.failure()),
        "Vekil sunucu kullanıcı adı ve parola istiyor (" + proxy.origin().substr(7) + ")");

    // The site's own failures behind a working proxy stay the site's.
    proxy.serve("/x", Reply::withStatus(503));
    Outcome<std::string> site = httpGet("http://site.invalid/x", throughProxy(proxy.origin()));
    ASSERT_FALSE(site);
    EXPECT_EQ(causeText(site.failure()), "HTTP 503");
}

// Over HTTP/2 the two transfers are two streams of one connection.
class RateLimitOverWire : public ::testing::TestWithParam<Wire> { };

TEST_P(RateLimitOverWire, OneCapForAllTransfers)
{
    FaultServer server;
    // The front serves the same server over the chosen wire. When it has no CA file, SSL_CERT_FILE
    // is unset instead.
    const FaultFront front(server, GetParam());
    ASSERT_TRUE(front.running());
    const ScopedEnv ca("SSL_CERT_FILE", front.caFile().empty() ? nullptr : front.caFile().c_str());
    const std::string body(96 * 1024, 'r');
    server.serve("/a", Reply::ok(body));
    server.serve("/b", Reply::ok(body));
    test::TempDir tmp;
    HttpOptions options;
    // The lambda captures options by reference, so both threads take from this one limiter of 64
    // KiB per second.
    options.limiter = std::make_shared<RateLimiter>(64 * 1024);

    // Two transfers at once share 64 KiB/s: 192 KiB take at least three seconds.
    const auto start = std::chrono::steady_clock::now();
    auto fetch = [&](const std::string& path) {
        const int fd
            = ::open(tmp.file(path.substr(1)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        DownloadResult result = httpDownload(front.url(path), fd, options);
        ::close(fd);
        EXPECT_TRUE(result.transferred());
        EXPECT_EQ(result.bytes, body.size());
    };
    std::thread other(fetch, "/b");
    fetch("/a");
    other.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 2.9);
    // multiplexedServer is true only for the HTTP/2 front, which confirms the two transfers really
    // shared one connection there.
    EXPECT_EQ(multiplexedServer(front.origin()), GetParam() == Wire::Http2);
}

INSTANTIATE_TEST_SUITE_P(Wires, RateLimitOverWire, ::testing::Values(Wire::Http1, Wire::Http2),
    [](const ::testing::TestParamInfo<Wire>& info) { return std::string(test::wireName(info.param)); });

TEST(RateLimit, CancelEndsTheWait)
{
    // At 1024 bytes per second, 100 KiB would take a hundred seconds. The cancel set after 200 ms
    // must make take return false well inside five.
    RateLimiter limiter(1024);
    std::atomic<bool> cancel { false };
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(limiter.take(100 * 1024, &cancel)) << "a hundred seconds' worth";
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
} // namespace tarvo2
