#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarvo2 {

struct FileEntry;

// The record of one file in launcher-state.json.
struct StateEntry {
    bool isObject = true;               // false for a value read from disk that was not an object
    std::optional<int64_t> size;        // absent when missing or not an integral number
    std::optional<int64_t> mod;         // seconds since the epoch
    std::optional<std::string> sha256;  // absent when missing or not a string
    // The value as read, written back unchanged: set for a value that is not an object and for
    // an object of another shape (other member types, further members); empty otherwise.
    std::string raw;
};

// Maps a manifest path to its record.
using StateStore = std::unordered_map<std::string, StateEntry>;

inline constexpr const char* kStateFileName = "launcher-state.json";

// Reads dir/launcher-state.json; every defect reads as an empty store.
StateStore loadState(const std::string& dir);
// Writes the store compactly and atomically; failures are ignored (false returned for tests).
bool saveState(const std::string& dir, const StateStore& store);
// Serialises / parses the store (exposed for fuzzing and benchmarks).
std::string serializeState(const StateStore& store);
StateStore parseState(std::string_view bytes);

// The record of the file at `path` as it is on disk now, with the given digest.
std::optional<StateEntry> entryFor(const std::string& path, const std::string& sha256);

// Whether dir/entry.path has the listed contents; may add or replace the file's record.
bool upToDate(const std::string& dir, const FileEntry& entry, StateStore& store);

}  // namespace tarvo2
