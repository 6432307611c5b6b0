#pragma once

#include "core/release/manifest.h"
#include "core/update/state_store.h"

#include <memory>
#include <string>
#include <string_view>

namespace tarvo2 {

// Reads dir/launcher-state.json; every defect reads as an empty store. With the list that the
// records are to be checked against, records of its files share its texts (the store then keeps
// the list): a large store then takes little memory of its own.
StateStore loadState(const std::string& dir, std::shared_ptr<const Manifest> list = nullptr);
// Writes the store compactly and atomically; failures are ignored (false returned for tests).
// A store that holds exactly what the file already holds is not written again.
bool saveState(const std::string& dir, const StateStore& store);
// Serialises / parses the store (exposed for fuzzing and benchmarks).
std::string serializeState(const StateStore& store);
StateStore parseState(std::string_view bytes);

} // namespace tarvo2
