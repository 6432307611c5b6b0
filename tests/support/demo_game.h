#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvo2::test {

// The built demo-game program, the stand-in for the game client.
std::string demoGamePath();

// What demo-game wrote to the file named by VUREK2_DEMO_REPORT.
struct DemoReport {
    pid_t pid = 0;
    pid_t sid = 0;
    std::string cwd;
    std::string stdinPath;
    std::string ignoredSignals; // hex mask as the system shows it
    std::string blockedSignals; // the same for the signals blocked when it started
    std::vector<std::string> args;
    std::vector<int> extraFds; // open descriptors above 2
    std::map<std::string, std::string> env;
    std::vector<std::string> envEntries; // "NAME=value", in the order received
};

// Waits until demo-game has written its report (a safety limit of 20 s, not a timing) and reads it.
std::optional<DemoReport> waitForDemoReport(const std::string& path);

// Sends SIGTERM and waits until the process is gone (reaping it when it is our child).
void stopProcess(pid_t pid);

} // namespace tarvo2::test
