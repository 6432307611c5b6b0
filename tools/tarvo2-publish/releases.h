#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo2::publish {

// The publisher keeps a copy of every list it writes in SITE/releases/<number>.json, numbered in
// the order written. They are the history that prune reads; they are not uploaded.

// Keeps `listText` as the next release record. False with a reason on failure.
bool recordRelease(const std::string& site, const std::string& listText, std::string* error);

// The highest `serial` of the site's current list, its next list (mac/next.json) and its latest
// record; nullopt when none has one.
std::optional<int64_t> highestSerial(const std::string& site);

// Removes the packs, chunks, chunk indexes and launcher archives of the site that none of the last
// `keep` release records names (a chunk is named through the indexes the records name), and the
// records before those; the files of the current list and of the next one (mac/next.json) always
// stay. Prints what it removed; false with
// a reason on stderr on failure.
bool pruneSite(const std::string& site, int keep);

} // namespace tarvo2::publish
