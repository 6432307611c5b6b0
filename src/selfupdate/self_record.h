#pragma once

#include "core/release/manifest.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo2 {

class Host;

// The name the manifest reader refuses in a release (core/release/manifest.h), so that the two never part.
inline constexpr const char* kSelfRecordName = kSelfRecordFileName;

// The record of the launcher archive last offered: `zip` (its SHA-256), `exe` (the digest of the
// executable that belongs with it) and `tries` (automatic install attempts). A member that is
// missing or not a string reads as absent; `tries` is the integer value of a number or of a
// numeric string, 0 otherwise.
struct SelfRecord {
    std::optional<std::string> zip;
    std::optional<std::string> exe;
    int64_t tries = 0;
};

// Reads `launcher-self.json` from the game folder. A missing file, unreadable data, invalid JSON
// or a top level that is not an object all read as an empty record.
SelfRecord loadSelf(const std::string& dir);
// Replaces the record with exactly {"zip","exe","tries"}, compact and atomically. Failures are
// ignored; the old file then stays.
void saveSelf(const std::string& dir, const std::string& zip, const std::string& exe, int64_t tries);

// Offers the player the new launcher by hand (the update link), or stops offering it; from any
// thread, reported on the main thread.
void showUpdateLink(Host& host, bool visible);

// The address the update link opens: the site origin plus the offered launcher url when the
// manifest has a `launcher` object whose `url` is a safe path, otherwise plus "/download/mac".
std::string downloadAddress(const std::string& site, const Manifest* list);

} // namespace tarvo2
