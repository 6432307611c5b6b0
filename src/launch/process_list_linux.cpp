#include "launch/process_list.h"

#include <cctype>
#include <cstdlib>
#include <dirent.h>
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

std::optional<std::string> readExecutable(const char* pidName)
{
    std::string link = std::string("/proc/") + pidName + "/exe";
    char buffer[PATH_MAX + 16];
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
    // A link that fills the whole buffer may have been cut; treat it as unreadable.
    if (n <= 0 || size_t(n) >= sizeof buffer)
        return std::nullopt;
    std::string path(buffer, size_t(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    return path;
}

}  // namespace

std::vector<ProcessInfo> listProcesses()
{
    std::vector<ProcessInfo> processes;
    DIR* proc = opendir("/proc");
    if (!proc)
        return processes;
    while (dirent* entry = readdir(proc)) {
        if (!isPidName(entry->d_name))
            continue;
        ProcessInfo info;
        info.pid = pid_t(std::strtol(entry->d_name, nullptr, 10));
        info.executable = readExecutable(entry->d_name);
        processes.push_back(std::move(info));
    }
    closedir(proc);
    return processes;
}

}  // namespace tarvo2
