#pragma once

#include "core/base/paths.h" // pathExtension
#include "core/disk/detached_process.h" // spawnDetached, how the game is started
#include "core/disk/info_plist.h" // bundleExecutable, how a bundle names its program
#include "core/launcher.h"

#include <optional>
#include <string>
#include <vector>

namespace tarvo2 {

// Starts the game that `list` names from `gameDir`: nullopt when it started, else why not. The
// play action hands it to Launcher::startGame, which runs it only when the game is ready and
// reports what it gives.
//
// A game inside an application bundle is started through the bundle: a failure then leaves the
// launcher ready (playable) so that the player can press play again. A bare executable is started
// directly with the game directory as its working directory: a failure leaves play disabled until
// an update run has checked the game again.
std::optional<Launcher::GameStartFailure> startGameProcess(const Manifest& list, const std::string& gameDir);

// ---- The pieces of play, for callers and tests ------------------------------------------------

// The path without its last component: "/a/b" -> "/a", "/a" -> "/", "/" -> "/", "a" -> "".
std::string deletingLastPathComponent(const std::string& path);

// Walks up from `fullPath` to the first path whose extension is "app", not bounded by the game
// directory; nullopt when none is found before the walk reaches a path shorter than 2 characters.
std::optional<std::string> findBundle(const std::string& fullPath);

// The game's environment: every entry of `base` ("NAME=value") except VUREK2_DATA and
// VUREK2_ENDPOINT, followed by those two set to `dir` and `endpoint`.
std::vector<std::string> gameEnvironment(
    const char* const* base, const std::string& dir, const std::string& endpoint);
// The same from this process's environment and the built-in game endpoint.
std::vector<std::string> gameEnvironment(const std::string& dir);

} // namespace tarvo2
