#pragma once

#include "core/state_store.h"

#include <string>
#include <string_view>

namespace tarvo2 {

// launcher-state.json in the game folder: the state store as the last run left it.
inline constexpr const char* kStateFileName = "launcher-state.json";

// Reads dir/launcher-state.json; every defect reads as an empty store.
StateStore loadState(const std::string& dir);
// Writes the store compactly and atomically; failures are ignored (false returned for tests).
// A store that holds exactly what the file already holds is not written again.
bool saveState(const std::string& dir, const StateStore& store);
// Serialises / parses the store (exposed for fuzzing and benchmarks).
std::string serializeState(const StateStore& store);
StateStore parseState(std::string_view bytes);

} // namespace tarvo2
