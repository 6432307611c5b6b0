#pragma once

#include "core/update/launcher_config.h"

#include <string>

namespace tarvo2::test {

// A launcher configuration with the game folder `gameDir` and `origin` as both the site and the
// CDN, as VUREK2_LAUNCHER_BASE gives them; the built-in origins when `origin` is empty.
inline LauncherConfig configFor(const std::string& origin, const std::string& gameDir = {})
{
    LauncherConfig config;
    if (!origin.empty())
        config.origins = { origin, origin };
    config.gameDir = gameDir;
    return config;
}

} // namespace tarvo2::test
