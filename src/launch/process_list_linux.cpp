#include "launch/process_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string_view>
#include <unistd.h>

namespace tarvo2 {

namespace {

bool isPidName(const char* name)
{
    if (!*name)
        return false;
    for (const char* p = name; *p; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

// The target of a link in /proc, when it is an absolute path that was not cut off.
std::optional<std::string> readLink(const std::string& link)
{
    char buffer[PATH_MAX + 16];
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
    // A link that fills the whole buffer may have been cut; treat it as unreadable.
    if (n <= 0 || size_t(n) >= sizeof buffer || buffer[0] != '/')
        return std::nullopt;
    return std::string(buffer, size_t(n));
}

std::optional<std::string> readExecutable(const char* pidName)
{
    std::optional<std::string> path = readLink(std::string("/proc/") + pidName + "/exe");
    constexpr std::string_view deleted = " (deleted)";
    if (path && path->size() > deleted.size() + 1 && path->ends_with(deleted))
        path->resize(path->size() - deleted.size());
    return path;
}

// The arguments after argv[0]. Only the start of a very long command line is read: an interpreter
// names its script among its first arguments.
std::vector<std::string> readArguments(const char* pidName)
{
    std::vector<std::string> arguments;
    const std::string path = std::string("/proc/") + pidName + "/cmdline";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return arguments;
    // The system hands over the whole command line (up to the buffer's size) in one read.
    char buffer[16384];
    ssize_t n;
    do
        n = read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    close(fd);
    const size_t used = n > 0 ? size_t(n) : 0;
    std::string_view rest(buffer, used);
    bool first = true;
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        if (end == std::string_view::npos)
            break; // cut off by the buffer: not a whole argument
        if (!first)
            arguments.emplace_back(rest.substr(0, end));
        first = false;
        rest.remove_prefix(end + 1);
    }
    return arguments;
}

std::vector<ProcessInfo> list(const ExecutableFilter* wanted)
{
    std::vector<ProcessInfo> processes;
    DIR* proc = opendir("/proc");
    if (!proc)
        return processes;
    const int procFd = dirfd(proc);
    while (dirent* entry = readdir(proc)) {
        if (!isPidName(entry->d_name))
            continue;
        if (wanted) {
            char exe[sizeof entry->d_name + 8];
            std::snprintf(exe, sizeof exe, "%s/exe", entry->d_name);
            struct stat st { };
            if (::fstatat(procFd, exe, &st, 0) != 0 || !(*wanted)(st))
                continue;
        }
        ProcessInfo info;
        info.pid = pid_t(std::strtol(entry->d_name, nullptr, 10));
        info.executable = readExecutable(entry->d_name);
        if (info.executable) {
            info.arguments = readArguments(entry->d_name);
            // The working folder matters only for an argument that is a relative path.
            if (std::any_of(info.arguments.begin(), info.arguments.end(),
                    [](const std::string& a) { return !a.empty() && a.front() != '/'; }))
                info.workingDirectory = readLink(std::string("/proc/") + entry->d_name + "/cwd");
        }
        processes.push_back(std::move(info));
    }
    closedir(proc);
    return processes;
}

} // namespace

std::vector<ProcessInfo> listProcesses()
{
    return list(nullptr);
}

std::vector<ProcessInfo> listProcesses(const ExecutableFilter& wanted)
{
    return list(&wanted);
}

} // namespace tarvo2
