/*
 * Starts the game that a release list names. It first looks for a ".app" bundle on the run path,
 * then builds the game's environment from this process's own with the two VUREK2 entries replaced,
 * and spawns the program detached. A bundle is started through the executable that its bundle
 * names, in "/", while a bare file is started in the game folder. Each failure comes back as a
 * GameStartFailure whose flag is true only in the bundle case.
 */
#include "launch/play.h"

#include "core/base/env.h"
#include "core/base/paths.h"
#include "core/launcher.h"

#include <string_view>

extern char** environ;

namespace tarvo2 {

namespace {

// True only for an entry of the form "NAME=value": "VUREK2_DATA=x" matches "VUREK2_DATA", but
// "VUREK2_DATAX=x" and a bare "VUREK2_DATA" do not.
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
    // The walk ends once the candidate is shorter than two characters ("/" or ""). For example,
    // "/G/Game.app/Contents/MacOS/g" stops at "/G/Game.app".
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
        // Inherited entries for the two names are dropped so that each appears exactly once, with
        // the values appended below.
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

std::optional<Launcher::GameStartFailure> startGameProcess(const Manifest& list, const std::string& dir)
{
    const std::string fullPath = joinPath(dir, list.run);
    const std::optional<std::string> bundle = findBundle(fullPath);
    const std::vector<std::string> environment = gameEnvironment(dir);

    auto refused = [](int err) {
        Failure failure = Failure::of(FailureKind::GameStart);
        failure.systemError = err;
        return failure;
    };
    int err = 0;
    if (bundle) {
        // An opened application starts in "/", as it would from the desktop.
        std::string broken;
        std::optional<std::string> executable = bundleExecutable(*bundle, &broken);
        if (!executable)
            return Launcher::GameStartFailure { Failure::of(FailureKind::GameStart, broken), true };
        if (spawnDetached(*executable, "/", environment, &err))
            return std::nullopt;
        return Launcher::GameStartFailure { refused(err), true };
    }
    if (spawnDetached(fullPath, dir, environment, &err))
        return std::nullopt;
    return Launcher::GameStartFailure { refused(err), false };
}

} // namespace tarvo2
