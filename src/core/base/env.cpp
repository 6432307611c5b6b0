#include "core/base/env.h"

#include "core/base/paths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tarvo2 {

std::optional<std::string> envValue(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

const std::string& defaultSiteBase()
{
    static const std::string value = TARVO2_SITE_BASE;
    return value;
}

const std::string& defaultCdnBase()
{
    static const std::string value = TARVO2_CDN_BASE;
    return value;
}

const std::string& defaultGameEndpoint()
{
    static const std::string value = TARVO2_GAME_ENDPOINT;
    return value;
}

namespace {

// The user's home directory without trailing slashes: $HOME, else the passwd entry's; empty when
// there is none.
std::string homeDir()
{
    std::string home;
    if (auto h = envValue("HOME"))
        home = *h;
    if (home.empty()) {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
        passwd pw {};
        passwd* result = nullptr;
        if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
            home = result->pw_dir;
    }
    if (home.empty() || home == "/nonexistent")
        return {};
    return std::string(withoutTrailingSlashes(home));
}

// $<variable> when set and absolute, else the home directory followed by `fallback`.
std::string xdgDir(const char* variable, const char* fallback)
{
    if (auto xdg = envValue(variable); xdg && xdg->front() == '/')
        return *xdg;
    const std::string home = homeDir();
    return home.empty() ? home : home + fallback;
}

} // namespace

std::string applicationSupportDir()
{
    return xdgDir("XDG_DATA_HOME", "/.local/share");
}

std::string stateDir()
{
    return xdgDir("XDG_STATE_HOME", "/.local/state");
}

std::string privateDataDir()
{
    const std::string tmp = envValue("TMPDIR").value_or("/tmp");
    std::string base = std::string(withoutTrailingSlashes(tmp)) + "/tarvo2-" + std::to_string(getuid());
    // Only a folder that is already there may be checked and used; any other failure leaves none.
    if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st { };
    if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return {};
    if (chmod(base.c_str(), 0700) != 0)
        return {};
    return base;
}

} // namespace tarvo2
