/*
 * Runs an external program without a shell and collects what it writes to standard output and
 * standard error. runCommand starts the program with posix_spawnp, connecting both outputs to
 * pipes that it drains together until both close. It then reaps the child and encodes how it ended
 * in one exit code. commandFailure turns such a result into a short operator message from the exit
 * code and the tail of the error output.
 */
#include "command.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvo2::publish {

CommandResult runCommand(const std::vector<std::string>& args)
{
    CommandResult result;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int out[2], err[2];
    // O_CLOEXEC keeps the read ends out of the child. The dup2 actions give the child descriptors
    // 1 and 2 without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        // A failed spawn reports 127 with the spawn error's text in err and nothing in out.
        // commandFailure tells this case apart by exactly that.
        result.exitCode = 127;
        result.err = std::strerror(rc);
        return result;
    }

    // Both outputs are read as they come, so that neither pipe fills and stops the program.
    pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
    std::string* into[2] = { &result.out, &result.err };
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails and closes
            // that pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // For example, a child killed by signal 9 gives 128 + 9 = 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string commandFailure(const std::string& name, const CommandResult& result)
{
    if (result.exitCode == 127 && result.out.empty())
        return name + " çalıştırılamadı" + (result.err.empty() ? std::string() : ": " + result.err);
    std::string text = result.err;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // The last few lines say what went wrong; the rest is the program's own progress.
    size_t start = text.size();
    // Each pass moves start back to the previous newline, keeping at most the last four lines. For
    // "a\nb\nc\nd\ne" start ends at the first newline, leaving "b\nc\nd\ne". Fewer lines reach
    // npos and keep the whole text.
    for (int lines = 0; lines < 4 && start != std::string::npos && start > 0; ++lines)
        start = text.rfind('\n', start - 1);
    if (start != std::string::npos && start < text.size())
        text = text.substr(start + 1);
    return name + " " + std::to_string(result.exitCode) + " koduyla bitti"
        + (text.empty() ? std::string() : ":\n" + text);
}

} // namespace tarvo2::publish
