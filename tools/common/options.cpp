/*
 * Parses command-line arguments against a list of options. Each option has a long name, an
 * optional short name, a flag for whether it takes a value, and a take callback that returns an
 * error message or nothing. parseCommandLine walks the arguments left to right, hands each
 * option's value to its callback in order, gathers positionals when they are allowed, and stops at
 * the first help request or problem, which it reports in the result. flag and valued build options
 * whose callbacks never refuse. wholeNumber checks numeric text against a range, and
 * printUsageError writes a problem to stderr with a hint to run the program with --help.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tarvo2::tools {

// The callback ignores its value, because a flag is never given one.
Option flag(std::string name, std::function<void()> set, std::string shortName)
{
    return Option { std::move(name), std::move(shortName), false,
        [set = std::move(set)](const std::string&) -> std::optional<std::string> {
            set();
            return std::nullopt;
        } };
}

// Builds a value-taking option that has no short name.
Option valued(std::string name, std::function<void(const std::string&)> set)
{
    return Option { std::move(name), {}, true,
        [set = std::move(set)](const std::string& value) -> std::optional<std::string> {
            set(value);
            return std::nullopt;
        } };
}

namespace {

const Option* find(const std::vector<Option>& options, const std::string& name)
{
    for (const Option& option : options) {
        // An empty short name never matches. If names repeat, the earliest option wins.
        if (option.name == name || (!option.shortName.empty() && option.shortName == name))
            return &option;
    }
    return nullptr;
}

} // namespace

CommandLine parseCommandLine(
    const std::vector<Option>& options, const std::vector<std::string>& args, bool positional)
{
    CommandLine line;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help stops parsing at once, but options met before it have already run their callbacks.
        if (arg == "--help" || arg == "-h") {
            line.help = true;
            return line;
        }
        // A lone "-" counts as a positional argument.
        if (arg.size() < 2 || arg[0] != '-') {
            if (!positional) {
                line.problem = "beklenmeyen bağımsız değişken: " + arg;
                return line;
            }
            line.positional.push_back(arg);
            continue;
        }
        // "--name=value" gives the value in the same argument.
        const size_t equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, equals);
        const Option* option = find(options, name);
        if (!option) {
            line.problem = "bilinmeyen seçenek: " + arg;
            return line;
        }
        std::string value;
        if (equals != std::string::npos) {
            if (!option->takesValue) {
                line.problem = name + " bir değer almaz";
                return line;
            }
            value = arg.substr(equals + 1);
        } else if (option->takesValue) {
            if (i + 1 >= args.size()) {
                line.problem = name + " bir değer ister";
                return line;
            }
            // The next argument is taken as the value even if it starts with '-'.
            value = args[++i];
        }
        // Flags are called with an empty value. A non-empty answer from take becomes the problem
        // and stops the parse.
        if (std::optional<std::string> refused = option->take(value)) {
            line.problem = std::move(refused);
            return line;
        }
    }
    return line;
}

std::optional<long> wholeNumber(const std::string& text, long min, long max)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // This rejects empty text, trailing characters such as "12a", overflow (errno set to ERANGE),
    // and values outside the inclusive range. strtol still allows leading whitespace and a sign.
    if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max)
        return std::nullopt;
    return value;
}

void printUsageError(const std::string& program, const std::string& problem)
{
    std::fprintf(stderr, "%s: %s\n\"%s --help\" ile kullanımı görebilirsiniz.\n", program.c_str(),
        problem.c_str(), program.c_str());
}

} // namespace tarvo2::tools
