/*
 * Builds the launcher's settings from environment variables, with one function per setting, each
 * falling back to a built-in value. One base variable replaces both the site and the CDN origins.
 * The game folder is created as soon as one is found, and the poll interval takes only a positive
 * leading integer.
 */
#include "core/update/launcher_config.h"

#include "core/base/env.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace tarvo2 {

namespace {

constexpr long kDefaultPollSeconds = 180;

std::string withoutTrailingSlash(std::string origin)
{
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    return origin;
}

} // namespace

Origins builtInOrigins()
{
    return { defaultSiteBase(), defaultCdnBase() };
}

Origins originsFromEnvironment()
{
    // One read of the variable, so that both origins come from the same value.
    const std::optional<std::string> value = envValue("VUREK2_LAUNCHER_BASE");
    if (!value)
        return builtInOrigins();
    std::string base = withoutTrailingSlash(*value);
    // An empty value, or one made only of slashes, sets both origins to defaultSiteBase(), not to
    // the CDN base.
    if (base.empty())
        base = defaultSiteBase();
    return { base, base };
}

std::string gameDirFromEnvironment()
{
    std::string dir;
    if (auto value = envValue("VUREK2_LAUNCHER_DIR")) {
        dir = *value;
    } else {
        // Without any home directory: a private folder in the temporary directory, rather than a
        // relative or empty game directory.
        std::string support = applicationSupportDir();
        // When there is no per-user application support folder, the private data folder is used
        // instead.
        if (support.empty())
            support = privateDataDir();
        // With neither folder available the result stays empty, and fromEnvironment passes that
        // emptiness on.
        dir = support.empty() ? std::string() : support + "/Tarvo2";
    }
    if (!dir.empty()) {
        std::error_code ec;
        // Errors are ignored: the path is returned even when the folder could not be created.
        std::filesystem::create_directories(dir, ec);
    }
    return dir;
}

long pollSecondsFromEnvironment()
{
    std::optional<std::string> value = envValue("VUREK2_LAUNCHER_POLL");
    if (!value)
        return kDefaultPollSeconds;
    const char* begin = value->c_str();
    char* end = nullptr;
    long seconds = std::strtol(begin, &end, 10);
    // "45s" gives 45; "abc" leaves end at begin and gives 180; "0" and "-5" are not above 0 and
    // also give 180.
    return end != begin && seconds > 0 ? seconds : kDefaultPollSeconds;
}

TransportSettings transportSettingsFromEnvironment()
{
    TransportSettings settings;
    settings.maxBytesPerSecond = rateFromEnvironment();
    settings.proxies = proxiesFromEnvironment();
    return settings;
}

LauncherConfig LauncherConfig::fromEnvironment()
{
    LauncherConfig config;
    config.origins = originsFromEnvironment();
    config.gameDir = gameDirFromEnvironment();
    config.pollSeconds = pollSecondsFromEnvironment();
    config.transport = transportSettingsFromEnvironment();
    return config;
}

} // namespace tarvo2
