#include "launch/game_running.h"

#include "core/base/paths.h"
#include "core/launcher.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {

std::string resolveSymlinks(const std::string& path)
{
    if (path.empty())
        return path;
    if (auto whole = realPath(path))
        return *whole;
    // Walk back one component at a time until a prefix exists, then put the rest back on.
    std::string head = path;
    while (!head.empty() && head.back() == '/')
        head.pop_back();
    std::string tail;
    while (true) {
        size_t slash = head.rfind('/');
        if (slash == std::string::npos)
            return path; // a relative path none of whose parts exists: leave it as it is
        std::string component = head.substr(slash + 1);
        tail = tail.empty() ? component : component + "/" + tail;
        head.resize(slash);
        std::string prefix = head.empty() ? std::string("/") : head;
        if (auto resolved = realPath(prefix))
            return joinPath(*resolved, tail);
        if (head.empty())
            return path;
    }
}

namespace {

// Whether the script that `process` runs is `target`: its first argument that names a file.
// Only a process with an argument whose last component is one of `names` can run it (short of a
// link of another name), so the others cost no file-system call.
bool runsScript(const ProcessInfo& process, const std::string& target, const std::string_view (&names)[2])
{
    const bool named
        = std::any_of(process.arguments.begin(), process.arguments.end(), [&](const std::string& a) {
              const std::string_view last = lastPathComponent(a);
              return last == names[0] || last == names[1];
          });
    if (!named)
        return false;
    for (const std::string& argument : process.arguments) {
        if (argument.empty())
            continue;
        std::string path;
        if (argument.front() == '/')
            path = argument;
        else if (process.workingDirectory)
            path = joinPath(*process.workingDirectory, argument);
        else
            continue;
        struct stat st { };
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        return resolveSymlinks(path) == target;
    }
    return false;
}

} // namespace

bool gameRunning(
    const Manifest* manifest, const std::string& dir, const std::vector<ProcessInfo>& processes, pid_t ownPid)
{
    if (!manifest || manifest->run.empty())
        return false;
    const std::string runPath = joinPath(dir, manifest->run);
    const std::string target = resolveSymlinks(runPath);
    const std::string_view names[2] = { lastPathComponent(runPath), lastPathComponent(target) };
    for (const ProcessInfo& process : processes) {
        if (process.pid == ownPid || !process.executable)
            continue;
        if (resolveSymlinks(*process.executable) == target || runsScript(process, target, names))
            return true;
    }
    return false;
}

namespace {

// Whether the file starts with "#!", so that it runs as the interpreter it names.
bool isScript(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    char start[2] = {};
    ssize_t n;
    do
        n = ::read(fd, start, sizeof start);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == 2 && start[0] == '#' && start[1] == '!';
}

} // namespace

bool gameRunningNow(const Manifest* manifest, const std::string& dir, pid_t ownPid)
{
    if (!manifest || manifest->run.empty())
        return false;
    const std::string target = resolveSymlinks(joinPath(dir, manifest->run));
    struct stat game { };
    const bool present = ::stat(target.c_str(), &game) == 0 && S_ISREG(game.st_mode);
    const bool script = present && isScript(target);
    const ExecutableFilter mayRunTheGame = [&](const struct stat& executable) {
        return script || executable.st_nlink == 0
            || (present && executable.st_dev == game.st_dev && executable.st_ino == game.st_ino);
    };
    return gameRunning(manifest, dir, listProcesses(mayRunTheGame), ownPid);
}

void attachGameProbe(Launcher& launcher)
{
    launcher.setGameRunningProbe([&launcher] {
        ManifestPtr list = launcher.list();
        if (!list)
            return false;
        return gameRunningNow(list.get(), launcher.config().gameDir, getpid());
    });
}

} // namespace tarvo2
