/*
 * Helpers for tests that start demo-game: the built program's path, a reader for the key=value
 * report it writes, and a stop that works whether or not the process is our child.
 */
#include "support/demo_game.h"

#include "support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace tarvo2::test {

std::string demoGamePath()
{
    return std::string(TARVO2_BINARY_DIR) + "/tools/demo-game";
}

std::optional<DemoReport> waitForDemoReport(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 2 ms until the file exists, giving nullopt after 20 s.
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    DemoReport report;
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        // Lines without '=' are skipped, and only the first '=' splits, so values may hold '='.
        // Unknown keys are ignored; arg, fd and env accumulate in order, while a repeated scalar
        // key keeps its last value.
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "pid")
            report.pid = pid_t(std::stol(value));
        else if (key == "sid")
            report.sid = pid_t(std::stol(value));
        else if (key == "cwd")
            report.cwd = value;
        else if (key == "stdin")
            report.stdinPath = value;
        else if (key == "sigign")
            report.ignoredSignals = value;
        else if (key == "sigblk")
            report.blockedSignals = value;
        else if (key == "arg")
            report.args.push_back(value);
        else if (key == "fd")
            report.extraFds.push_back(std::stoi(value));
        else if (key == "env") {
            // envEntries keeps every entry as sent, while env maps names to values, so a name sent
            // twice keeps its last value there.
            report.envEntries.push_back(value);
            size_t nameEnd = value.find('=');
            if (nameEnd != std::string::npos)
                report.env[value.substr(0, nameEnd)] = value.substr(nameEnd + 1);
        }
    }
    return report;
}

void stopProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    pid_t reaped = ::waitpid(pid, &status, 0);
    // errno is read only when pid was not reaped; ECHILD means it is not our child, so signal 0
    // probes until it is gone.
    if (reaped == pid || errno != ECHILD)
        return;
    // Not our child: wait until it has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace tarvo2::test
