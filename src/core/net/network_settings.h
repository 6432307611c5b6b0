#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo2 {

// The proxies the launcher goes through, as the usual environment variables give them (see
// proxiesFromEnvironment). Empty fields: none. A proxy is "host:port" or "scheme://host:port",
// optionally with "user:password@" before the host.
struct ProxySettings {
    std::string http; // for http:// addresses
    std::string https; // for https:// addresses
    std::string all; // for either, when the one of its scheme is not given
    std::string noProxy; // hosts reached without a proxy: "a.example,.b.example,*"

    bool operator==(const ProxySettings&) const = default;
};

// http_proxy, https_proxy, all_proxy and no_proxy, each in lower case or, when that is unset or
// empty, in upper case (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY).
ProxySettings proxiesFromEnvironment();

// The proxy for one address under the settings: empty when it goes straight to the server (no
// proxy for its scheme, or its host is listed in noProxy).
std::string proxyFor(std::string_view url, const ProxySettings& proxies);

// How a proxy is named to the player: its host and port, never the user name or password that
// the setting may carry ("proxy.example:3128").
std::string proxyDisplayName(std::string_view proxy);

// The smallest bandwidth cap taken, in bytes per second.
inline constexpr uint64_t kMinRateBytesPerSecond = 1024;

// A bandwidth cap as written by the player: a whole number of bytes per second, optionally
// followed by K (1024) or M (1024 * 1024), in either case ("500K", "2M", "65536"). nullopt for
// anything else, including a value below kMinRateBytesPerSecond or one that does not fit.
std::optional<uint64_t> parseRate(std::string_view text);

// VUREK2_LAUNCHER_RATE read with parseRate; 0 (no cap) when unset, empty or not a rate.
uint64_t rateFromEnvironment();

// One bandwidth cap shared by every transfer that takes from it, whichever thread runs them: the
// bytes of all of them together pass at no more than the rate, measured from the first byte.
class RateLimiter {
public:
    explicit RateLimiter(uint64_t bytesPerSecond);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    uint64_t bytesPerSecond() const { return m_rate; }

    // Waits until `bytes` more may pass. False, at once, when `cancel` becomes true meanwhile.
    bool take(size_t bytes, const std::atomic<bool>* cancel = nullptr);

private:
    const uint64_t m_rate;
    std::mutex m_mutex;
    // When every byte granted so far will have passed at the rate.
    std::chrono::steady_clock::time_point m_next {};
};

} // namespace tarvo2
