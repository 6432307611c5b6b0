// The built-in endpoints of a test build of the headless updater (tarvo2-update-split-origins):
// the site and CDN origins are read from TARVO2_TEST_SITE_BASE and TARVO2_TEST_CDN_BASE, so that
// a test can serve the two from different loopback servers. VUREK2_LAUNCHER_BASE cannot do this,
// since it makes both sources one origin.
//
// The engine's own endpoint table is compiled here with these origins. Linked before the engine
// library, this object defines every function of that file, so the library's copy is never
// pulled in; a function added there later is compiled here too.
#include <cstdlib>
#include <string>

namespace {

std::string testOrigin(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

} // namespace

#define TARVO2_SITE_BASE testOrigin("TARVO2_TEST_SITE_BASE", "https://tarvo2.example")
#define TARVO2_CDN_BASE testOrigin("TARVO2_TEST_CDN_BASE", "https://cdn.tarvo2.example")
#define TARVO2_GAME_ENDPOINT "wss://game.tarvo2.example:443"
#include "core/env.cpp"
