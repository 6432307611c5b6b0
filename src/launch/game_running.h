#pragma once

#include "core/release/manifest.h"
#include "launch/process_list.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvo2 {

class Launcher;

// The path with every symbolic link resolved. When the path (or its end) does not exist, the
// longest part that exists is resolved and the rest is appended unchanged, so a file that was
// deleted still compares equal to its resolved location.
std::string resolveSymlinks(const std::string& path);

// Whether the game that `manifest` names runs among `processes`: a process other than `ownPid`
// whose executable, with symbolic links resolved, is exactly `dir` joined with the manifest's
// `run`, resolved the same way. False without a manifest or with an empty `run`.
//
// A `run` that is a script runs as its interpreter, so a process also counts when the script it
// runs is that file: its first argument that names a file (resolved against the process's
// working folder) resolves to it.
//
// The game is recognised by its files only: a `run` that names a bundle folder is never found
// running.
bool gameRunning(const Manifest* manifest, const std::string& dir, const std::vector<ProcessInfo>& processes,
    pid_t ownPid);

// gameRunning() over the processes running now. Only the processes that can run the game are read
// beyond one stat of their executable: those whose executable is the game's file, or a file that
// has lost its name (the game's file before an update renamed a new one over it); every process
// when the game's file is a script, which runs as its interpreter.
bool gameRunningNow(const Manifest* manifest, const std::string& dir, pid_t ownPid);

// Makes launcher.gameRunning() look at the processes running now, for the launcher's current
// `list` and `dir`. The launcher must outlive its use of the probe.
void attachGameProbe(Launcher& launcher);

} // namespace tarvo2
