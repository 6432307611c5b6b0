#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvo2 {

// Starts `executable` with no arguments and exactly the given environment ("NAME=value"), the way
// the launcher starts every program that must outlive it (the game, and a new launcher build after
// a self-update):
// - in a new session of its own, so that it gets no signal meant for our terminal or process group;
// - with every signal at its default action and none blocked, whatever this process ignores or
//   blocks (the network library ignores SIGPIPE);
// - with standard input from /dev/null, standard output and error inherited, and no other
//   descriptor of ours;
// - in `workingDirectory`, or in ours when it is empty.
// Returns the process id once the program has replaced the child (the exec succeeded); nullopt
// with the errno value that says why when it could not be started.
//
// The started process is a child of the caller: a caller that lives on after it ends should reap it.
std::optional<pid_t> spawnDetached(const std::string& executable, const std::string& workingDirectory,
    const std::vector<std::string>& environment, int* error);

} // namespace tarvo2
