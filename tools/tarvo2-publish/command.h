#pragma once

#include <string>
#include <vector>

namespace tarvo2::publish {

// A program run to its end, with what it wrote to its two outputs.
struct CommandResult {
    int exitCode = -1; // 127 when it could not be started, 128 + N when signal N ended it
    std::string out;
    std::string err;
};

// Runs `args` (args[0] found on PATH) with no shell in between, standard input from /dev/null.
CommandResult runCommand(const std::vector<std::string>& args);

// What a failed command said, for the operator: its last lines of error output, or its exit status.
std::string commandFailure(const std::string& name, const CommandResult& result);

} // namespace tarvo2::publish
