#pragma once

#include "core/paths.h"  // pathExtension

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvo2 {

class Launcher;

// The prefix of every failed start.
inline constexpr const char* kGameStartFailed = "Oyun başlatılamadı: ";

// The play action (main thread): starts the game that `list` names and ends the launcher once it
// has started. Does nothing unless the launcher is ready, has a list, is not busy and is not
// already starting something.
//
// A game inside an application bundle is started through the bundle: a failure then leaves the
// launcher ready so that the player can press play again. A bare executable is started directly
// with the game directory as its working directory: a failure leaves play disabled until an
// update run has checked the game again.
void play(Launcher& launcher);

// ---- The pieces of play, for callers and tests ------------------------------------------------

// The path without its last component: "/a/b" -> "/a", "/a" -> "/", "/" -> "/", "a" -> "".
std::string deletingLastPathComponent(const std::string& path);

// Walks up from `fullPath` to the first path whose extension is "app", not bounded by the game
// directory; nullopt when none is found before the walk reaches a path shorter than 2 characters.
std::optional<std::string> findBundle(const std::string& fullPath);

// The game's environment: every entry of `base` ("NAME=value") except VUREK2_DATA and
// VUREK2_ENDPOINT, followed by those two set to `dir` and `endpoint`.
std::vector<std::string> gameEnvironment(const char* const* base, const std::string& dir, const std::string& endpoint);
// The same from this process's environment and the built-in game endpoint.
std::vector<std::string> gameEnvironment(const std::string& dir);

// The executable of an application bundle: <bundle>/Contents/MacOS/<CFBundleExecutable>, the name
// read from <bundle>/Contents/Info.plist (XML or binary). nullopt with a Turkish reason when the
// property list cannot be read or the name is missing or would leave the bundle.
std::optional<std::string> bundleExecutable(const std::string& bundle, std::string* error);

// Starts `executable` with no arguments, the given environment and working directory, in a new
// session of its own so that it outlives this process and gets no signal meant for our terminal.
// Standard input is /dev/null; standard output and error are inherited; no other descriptor is.
// Returns the process id once the program has replaced the child (the exec succeeded); nullopt
// with a Turkish reason when it could not be started.
//
// The started process is a child of the caller: a caller that lives on after it ends should reap it.
std::optional<pid_t> spawnDetached(const std::string& executable, const std::string& workingDirectory,
    const std::vector<std::string>& environment, std::string* error);

}  // namespace tarvo2
