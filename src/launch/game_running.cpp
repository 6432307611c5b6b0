#include "launch/game_running.h"

#include "core/launcher.h"
#include "core/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace tarvo2 {

namespace {

std::optional<std::string> realPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

}  // namespace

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
            return path;  // a relative path none of whose parts exists: leave it as it is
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

bool gameRunning(const Manifest* manifest, const std::string& dir, const std::vector<ProcessInfo>& processes,
    pid_t ownPid)
{
    if (!manifest || manifest->run.empty())
        return false;
    const std::string target = resolveSymlinks(joinPath(dir, manifest->run));
    for (const ProcessInfo& process : processes) {
        if (process.pid == ownPid || !process.executable)
            continue;
        if (resolveSymlinks(*process.executable) == target)
            return true;
    }
    return false;
}

void attachGameProbe(Launcher& launcher)
{
    launcher.setGameRunningProbe([&launcher] {
        ManifestPtr list = launcher.list();
        if (!list)
            return false;
        return gameRunning(list.get(), launcher.dir(), listProcesses(), getpid());
    });
}

}  // namespace tarvo2
