/*
 * Starts a test's program with posix_spawn, with stdin from /dev/null and stdout (and stderr,
 * unless it goes to a file) sent into one pipe, then collects that output on demand. readSome is
 * the only reader. waitForLine and waitForText scan m_output from m_scanned and call readSome in
 * 100 ms steps, while waitAtMost polls waitpid and reads between checks. m_status caches the exit
 * status and tells signal() and the destructor whether the process is still live.
 */
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvo2::test {

namespace {

// Drops each inherited variable whose name matches any change, then appends only the changes that
// hold '='. For example, with {"HOME=/x", "PATH"} both HOME and PATH are removed and HOME=/x is
// added at the end.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes)
{
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        bool replaced = false;
        for (const std::string& change : changes)
            replaced = replaced || nameOf(change) == nameOf(text);
        if (!replaced)
            result.push_back(text);
    }
    for (const std::string& change : changes) {
        if (change.find('=') != std::string::npos)
            result.push_back(change);
    }
    return result;
}

} // namespace

std::string toolPath(const std::string& name)
{
    return std::string(TARVO2_BINARY_DIR) + "/tools/" + name;
}

ChildProcess::ChildProcess(
    std::vector<std::string> args, std::vector<std::string> environment, const std::string& errorFile)
{
    // argv and envp point into these strings, so args and env must outlive posix_spawn.
    std::vector<std::string> env = mergedEnvironment(environment);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps other spawned children from holding the pipe; the dup2 onto 1 and 2 in the
    // child gives descriptors without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (errorFile.empty())
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is already closed on both paths, so the read end sees end of file
    // once the child and whatever it started have closed theirs.
    if (rc != 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
        return;
    }
    m_pid = pid;
    m_fd = fds[0];
}

ChildProcess::~ChildProcess()
{
    // Only a started, unreaped child is killed, so destroying after wait() sends nothing.
    if (m_pid > 0 && m_status < 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ChildProcess::readSome(int timeoutMs)
{
    if (m_fd < 0)
        return false;
    pollfd p { m_fd, POLLIN, 0 };
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR)
        return true;
    // An interrupted poll and a timeout both return true (output may still come); a poll error
    // returns false.
    if (ready <= 0)
        return ready == 0;
    char buffer[65536];
    ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return true;
    // End of file or a read error closes the pipe for good, after which every call returns false
    // at once.
    if (n <= 0) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_output.append(buffer, size_t(n));
    return true;
}

bool ChildProcess::waitForLine(const std::string& line)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        size_t end;
        // Each complete line past m_scanned is consumed whether it matches or not, so later calls
        // never see it again; a trailing partial line waits for more output.
        while ((end = m_output.find('\n', m_scanned)) != std::string::npos) {
            bool match = m_output.compare(m_scanned, end - m_scanned, line) == 0;
            m_scanned = end + 1;
            if (match)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline || !readSome(100))
            return false;
    }
}

bool ChildProcess::waitForText(const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const size_t at = m_output.find(text, m_scanned);
        if (at != std::string::npos) {
            const size_t end = m_output.find('\n', at + text.size());
            // Moves past the rest of the matching line, or just past the text when that line is
            // not yet complete.
            m_scanned = end == std::string::npos ? at + text.size() : end + 1;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline || !readSome(100))
            return false;
    }
}

void ChildProcess::signal(int number)
{
    if (m_pid > 0 && m_status < 0)
        ::kill(m_pid, number);
}

int ChildProcess::wait()
{
    // milliseconds::max() marks the wait as unbounded, so waitAtMost cannot return nullopt here.
    return *waitAtMost(std::chrono::milliseconds::max());
}

std::optional<int> ChildProcess::waitAtMost(std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return -1;
    if (m_status >= 0)
        return m_status;
    const auto start = std::chrono::steady_clock::now();
    const bool bounded = limit != std::chrono::milliseconds::max();
    // Read while it runs (a full pipe would stop it), then what is left once it has ended. A
    // program that it started and that keeps the pipe open does not hold this up.
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid || (done < 0 && errno != EINTR))
            break;
        if (bounded && std::chrono::steady_clock::now() - start >= limit)
            return std::nullopt;
        // Once the output has ended, look again every 20 ms.
        if (!readSome(20))
            ::usleep(20000);
    }
    // Takes only what is already buffered: a zero-timeout poll stops at the first empty moment
    // instead of waiting for a grandchild to close the pipe.
    while (m_fd >= 0) {
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, 0) <= 0 || !readSome(0))
            break;
    }
    // For example, exit(3) gives 3 and SIGKILL (9) gives 137.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
}

ProgramResult runProgram(
    std::vector<std::string> args, std::vector<std::string> environment, const std::string& errorFile)
{
    ChildProcess child(std::move(args), std::move(environment), errorFile);
    ProgramResult result;
    result.exitCode = child.wait();
    result.output = child.output();
    return result;
}

} // namespace tarvo2::test
