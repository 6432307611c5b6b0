#pragma once

#include <optional>

namespace tarvo2 {

// The launcher's own options, answered before any window or display is opened: --help (-h) and
// --version print to standard output and give exit status 0. nullopt for every other command
// line; Qt takes its own options (-platform, ...) and the rest is ignored.
std::optional<int> answerCommandLine(int argc, char** argv);

} // namespace tarvo2
