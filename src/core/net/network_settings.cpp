/*
 * Reads proxy and bandwidth-cap settings from the environment and applies them. proxyFor picks a
 * proxy for an address by its scheme, falls back to the all proxy, and then checks no_proxy
 * through hostOf and bypassesProxy. parseRate turns a written cap into bytes per second, and
 * rateFromEnvironment reads one from the environment. RateLimiter paces every caller against one
 * shared schedule, m_next, kept under a mutex, and sleeps outside the lock so other threads can
 * reserve their own slots meanwhile.
 */
#include "core/net/network_settings.h"

#include "core/base/env.h"

#include <thread>
#include <vector>

namespace tarvo2 {

namespace {

// A sleep of the rate limiter checks for cancellation at least this often.
constexpr auto kCancelCheck = std::chrono::milliseconds(100);

std::string proxyVariable(const char* lower, const char* upper)
{
    // The lower-case name is tried first; the upper-case one is read only when this yields
    // nothing.
    if (auto value = envValue(lower))
        return *value;
    return envValue(upper).value_or(std::string());
}

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lowerAscii(text[i]) != lowerAscii(prefix[i]))
            return false;
    }
    return true;
}

std::string lowerCopy(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = lowerAscii(c);
    return out;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The host of an absolute http(s) address, in lower case and without brackets or port.
std::string hostOf(std::string_view url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    // A bracketed IPv6 literal keeps everything up to ']', so its colons are not taken for a port:
    // "[::1]:80" gives "::1".
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        return lowerCopy(
            rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return lowerCopy(rest.substr(0, rest.find(':')));
}

// Whether no_proxy names the host: "*", the host itself, or a domain it lies in (with or without
// the leading dot).
bool bypassesProxy(const std::string& host, std::string_view noProxy)
{
    while (!noProxy.empty()) {
        const size_t comma = noProxy.find(',');
        std::string entry = lowerCopy(trimmed(noProxy.substr(0, comma)));
        noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
        if (entry == "*")
            return true;
        while (!entry.empty() && entry.front() == '.')
            entry.erase(0, 1);
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        if (entry.empty())
            continue;
        if (host == entry)
            return true;
        // A suffix counts only after a dot, so entry "example.com" matches "a.example.com" but not
        // "badexample.com".
        if (host.size() > entry.size() && host.ends_with(entry)
            && host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

} // namespace

ProxySettings proxiesFromEnvironment()
{
    ProxySettings proxies;
    proxies.http = proxyVariable("http_proxy", "HTTP_PROXY");
    proxies.https = proxyVariable("https_proxy", "HTTPS_PROXY");
    proxies.all = proxyVariable("all_proxy", "ALL_PROXY");
    proxies.noProxy = proxyVariable("no_proxy", "NO_PROXY");
    return proxies;
}

std::string proxyFor(std::string_view url, const ProxySettings& proxies)
{
    std::string proxy;
    if (startsWithIgnoringCase(url, "https://"))
        proxy = proxies.https;
    else if (startsWithIgnoringCase(url, "http://"))
        proxy = proxies.http;
    else
        return {};
    // all is used only when the scheme's own proxy is empty.
    if (proxy.empty())
        proxy = proxies.all;
    // no_proxy is checked last, so a listed host gets no proxy even when one is set.
    if (proxy.empty() || bypassesProxy(hostOf(url), proxies.noProxy))
        return {};
    return proxy;
}

std::string proxyDisplayName(std::string_view proxy)
{
    if (const size_t scheme = proxy.find("://"); scheme != std::string_view::npos)
        proxy.remove_prefix(scheme + 3);
    proxy = proxy.substr(0, proxy.find_first_of("/?#"));
    // The password may hold an "@" of its own; the host follows the last one.
    if (const size_t at = proxy.rfind('@'); at != std::string_view::npos)
        proxy.remove_prefix(at + 1);
    return std::string(proxy);
}

std::optional<uint64_t> parseRate(std::string_view text)
{
    text = trimmed(text);
    uint64_t unit = 1;
    if (!text.empty()) {
        // "500K" sets unit to 1024 and leaves "500", so the result is 512000. A lone "K" leaves
        // nothing and is rejected below.
        const char last = lowerAscii(text.back());
        if (last == 'k')
            unit = 1024;
        else if (last == 'm')
            unit = 1024 * 1024;
        if (unit != 1)
            text.remove_suffix(1);
    }
    // At most 15 digits, so the digit loop stays below 10^15.
    if (text.empty() || text.size() > 15)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
    }
    value *= unit;
    // "1000" is rejected, while "1K" (1024) is taken.
    if (value < kMinRateBytesPerSecond)
        return std::nullopt;
    return value;
}

uint64_t rateFromEnvironment()
{
    // A value that is set but does not parse also gives 0, the same as an unset one.
    if (auto value = envValue("VUREK2_LAUNCHER_RATE"))
        return parseRate(*value).value_or(0);
    return 0;
}

// A rate of 0 becomes 1, so take never divides by zero.
RateLimiter::RateLimiter(uint64_t bytesPerSecond)
    : m_rate(bytesPerSecond > 0 ? bytesPerSecond : 1)
{
}

bool RateLimiter::take(size_t bytes, const std::atomic<bool>* cancel)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point due;
    {
        std::lock_guard lock(m_mutex);
        const Clock::time_point now = Clock::now();
        // Time not used while nothing was transferred is not saved up for a burst later.
        if (m_next < now)
            m_next = now;
        // Each call reserves its own slot. At 1024 bytes per second, two back-to-back take(512)
        // calls get due times of now+0.5s and now+1s.
        m_next += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(double(bytes) / double(m_rate)));
        // The due time is copied, so the wait below runs without holding the mutex.
        due = m_next;
    }
    for (;;) {
        // A cancelled caller returns false, but the time it reserved stays in m_next.
        if (cancel && cancel->load())
            return false;
        const Clock::time_point now = Clock::now();
        if (now >= due)
            return true;
        // Sleeping in steps of at most kCancelCheck means a cancel is noticed within about that
        // long.
        std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kCancelCheck));
    }
}

} // namespace tarvo2
