#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvo2::test {

// A program run by a test, with its standard output and error captured together through one pipe.
// The environment is this process's, with `environment` entries ("NAME=value") replacing or adding
// variables and "NAME" alone removing one. With `errorFile`, standard error goes to that file
// instead, so that a test can tell the two apart. A program still running is killed by the
// destructor.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> args, std::vector<std::string> environment = {},
        const std::string& errorFile = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Reads output until a complete line equal to `line` has arrived. False when the output ends
    // first (or after a safety limit of 60 s, not a timing a test relies on).
    bool waitForLine(const std::string& line);
    // The same for `text` anywhere in the output that follows what was searched before; the
    // search goes on after the line that holds it.
    bool waitForText(const std::string& text);
    void signal(int number);
    // Waits for the end, reads the rest of the output, and returns the exit status (128 + the
    // signal number when a signal ended it).
    int wait();
    // The same for at most `limit`: nullopt when the program still runs then (it goes on, and
    // the destructor kills it). A safety limit for a test that must not hang, not a timing.
    std::optional<int> waitAtMost(std::chrono::milliseconds limit);

    // Everything read so far.
    const std::string& output() const { return m_output; }

private:
    bool readSome(int timeoutMs);

    pid_t m_pid = -1;
    int m_fd = -1;
    int m_status = -1;
    size_t m_scanned = 0; // output before this offset has been searched by waitForLine
    std::string m_output;
};

// Runs a program to its end: exit status and combined output.
struct ProgramResult {
    int exitCode = -1;
    std::string output;
};
ProgramResult runProgram(std::vector<std::string> args, std::vector<std::string> environment = {},
    const std::string& errorFile = {});

// A program built into the tools folder of this build ("tarvo2-publish", "demo-game", ...).
std::string toolPath(const std::string& name);

} // namespace tarvo2::test
