#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace tarvo2 {

// One running process as the running-game check sees it.
struct ProcessInfo {
    pid_t pid = 0;
    // The path of the process's executable file; empty when it cannot be read (another user's
    // process, a kernel thread, a process that ended while the list was made).
    std::optional<std::string> executable;
    // The arguments after the program's name, as it was started.
    std::vector<std::string> arguments;
    // The process's working folder; empty when it cannot be read, or when no argument is a
    // relative path (the only use of it).
    std::optional<std::string> workingDirectory;
};

// Every process the current user may inspect, in the order the system lists them.
//
// When the executable file of a running process has been deleted or replaced (as an update does
// when it renames a new file over the old one), the system reports its path with " (deleted)"
// appended. That suffix is removed: the program at that path is still running, and whoever asks
// must still treat it as running.
std::vector<ProcessInfo> listProcesses();

// Decides from the status of a process's executable file (stat of it, which costs one system call)
// whether the process is worth reading further.
using ExecutableFilter = std::function<bool(const struct stat& executable)>;

// The processes the current user may inspect whose executable file passes `wanted`, in the order
// the system lists them. A process whose executable cannot be looked at is left out as well; the
// others are read as listProcesses() reads them.
std::vector<ProcessInfo> listProcesses(const ExecutableFilter& wanted);

} // namespace tarvo2
