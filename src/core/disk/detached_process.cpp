#include "core/disk/detached_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>

namespace tarvo2 {

namespace {

// Owns the attributes and file actions of one posix_spawn call.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool haveAttr = false;
    bool haveActions = false;
    ~SpawnSetup()
    {
        if (haveActions)
            posix_spawn_file_actions_destroy(&actions);
        if (haveAttr)
            posix_spawnattr_destroy(&attr);
    }
};

} // namespace

std::optional<pid_t> spawnDetached(const std::string& executable, const std::string& workingDirectory,
    const std::vector<std::string>& environment, int* error)
{
    // Everything the child needs is prepared before it exists. glibc's posix_spawn runs the child
    // in the parent's memory until exec and hands an exec failure (with its errno) back as the
    // return value, so a program that does not start is reported here, synchronously.
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = { const_cast<char*>(executable.c_str()), nullptr };

    auto failed = [error](int code) -> std::optional<pid_t> {
        if (error)
            *error = code;
        return std::nullopt;
    };

    SpawnSetup setup;
    int rc = posix_spawnattr_init(&setup.attr);
    if (rc != 0)
        return failed(rc);
    setup.haveAttr = true;
    rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc != 0)
        return failed(rc);
    setup.haveActions = true;

    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    rc = posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (rc == 0 && !workingDirectory.empty())
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, workingDirectory.c_str());
    if (rc != 0)
        return failed(rc);

    pid_t pid = 0;
    rc = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attr, argv, envp.data());
    if (rc != 0)
        return failed(rc);
    return pid;
}

} // namespace tarvo2
