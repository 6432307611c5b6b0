#include "launch/play.h"

#include "core/env.h"
#include "core/launcher.h"
#include "core/paths.h"

#include <string_view>

extern char** environ;

namespace tarvo2 {

namespace {

bool hasName(std::string_view entry, std::string_view name)
{
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

} // namespace

std::string deletingLastPathComponent(const std::string& path)
{
    const std::string_view trimmed = withoutTrailingSlashes(path);
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    if (slash == 0)
        return "/";
    return std::string(withoutTrailingSlashes(trimmed.substr(0, slash)));
}

std::optional<std::string> findBundle(const std::string& fullPath)
{
    std::string candidate = fullPath;
    if (candidate.size() >= 2) {
        do {
            if (pathExtension(candidate) == "app")
                break;
            candidate = deletingLastPathComponent(candidate);
        } while (candidate.size() >= 2);
    }
    if (pathExtension(candidate) == "app")
        return candidate;
    return std::nullopt;
}

std::vector<std::string> gameEnvironment(
    const char* const* base, const std::string& dir, const std::string& endpoint)
{
    std::vector<std::string> environment;
    for (const char* const* entry = base; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (hasName(text, "VUREK2_DATA") || hasName(text, "VUREK2_ENDPOINT"))
            continue;
        environment.emplace_back(text);
    }
    environment.push_back("VUREK2_DATA=" + dir);
    environment.push_back("VUREK2_ENDPOINT=" + endpoint);
    return environment;
}

std::vector<std::string> gameEnvironment(const std::string& dir)
{
    return gameEnvironment(environ, dir, defaultGameEndpoint());
}

void play(Launcher& launcher)
{
    ManifestPtr list = launcher.list();
    if (!launcher.ready() || !list || launcher.busy() || launcher.playing())
        return;
    launcher.setPlaying(true);
    launcher.setReady(false);
    launcher.host().report(Event::of(EventKind::GameStarting));

    const std::string& dir = launcher.config().gameDir;
    const std::string fullPath = joinPath(dir, list->run);
    const std::optional<std::string> bundle = findBundle(fullPath);
    const std::vector<std::string> environment = gameEnvironment(dir);

    std::string error;
    if (bundle) {
        // An opened application starts in "/", as it would from the desktop.
        std::optional<std::string> executable = bundleExecutable(*bundle, &error);
        if (executable && spawnDetached(*executable, "/", environment, &error)) {
            launcher.host().report(Event::of(EventKind::GameStarted));
            return;
        }
        const Failure failure = Failure::of(FailureKind::GameStart, error);
        launcher.log().write("game start failed: " + describeFailure(failure));
        launcher.fail(failure, true);
        launcher.host().post([&launcher] {
            launcher.setReady(true);
            launcher.setPlaying(false);
        });
        return;
    }

    if (spawnDetached(fullPath, dir, environment, &error)) {
        launcher.host().report(Event::of(EventKind::GameStarted));
        return;
    }
    launcher.setPlaying(false);
    const Failure failure = Failure::of(FailureKind::GameStart, error);
    launcher.log().write("game start failed: " + describeFailure(failure));
    launcher.fail(failure);
}

} // namespace tarvo2
