#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo2::tools {

// The command-line options of the tools, as a table that one parser reads, so that every tool
// takes "--name VALUE" and "--name=VALUE" alike and words a wrong command line the same way.

// One option. `take` gets the value ("" for a flag) and returns why it is refused, in one Turkish
// line that names the option, or nothing when it is taken.
struct Option {
    std::string name; // "--watch"
    std::string shortName; // "-q"; empty: none
    bool takesValue = false;
    std::function<std::optional<std::string>(const std::string& value)> take;
};

// A flag: `take` sets it.
Option flag(std::string name, std::function<void()> set, std::string shortName = {});
// An option with a value that any text satisfies.
Option valued(std::string name, std::function<void(const std::string&)> set);

struct CommandLine {
    bool help = false; // --help or -h came (the rest is not read)
    std::vector<std::string> positional; // the arguments that are not options, in order
    // What is wrong with the command line, in one Turkish line ("bilinmeyen seçenek: --fast",
    // "--run bir değer ister"); nothing when it is right.
    std::optional<std::string> problem;
};

// Reads `args` against `options`. An argument that starts with "-" is an option, and one that is
// not in the table a problem; the others are positional when `positional` is true, and a problem
// otherwise. Stops at the first problem.
CommandLine parseCommandLine(
    const std::vector<Option>& options, const std::vector<std::string>& args, bool positional = false);

// The whole decimal number that `text` is, when it lies in [min, max].
std::optional<long> wholeNumber(const std::string& text, long min, long max);

// "<program>: <problem>" on standard error, and a line pointing at the help.
void printUsageError(const std::string& program, const std::string& problem);

} // namespace tarvo2::tools
