#pragma once

#include "core/net/http.h"
#include "core/release/manifest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo2 {

// The last file list the launcher accepted, kept in the game folder with what the server said
// identifies it, so that a check can ask "has it changed?" and take the kept bytes when the
// server answers "not modified". The bytes are kept exactly (kKeptListFileName), and a small record
// beside them (kKeptListRecordFileName) holds the address, the validators, the length and the
// release signature that came with them.
struct KeptList {
    std::string url; // the list's address without the changing query
    Validators validators;
    std::string body;
    std::string signature; // the release signature's bytes; empty when none was fetched
};

// Where a kept list lies in the game folder: its bytes and its record. The live list has its
// own pair; the next release, announced ahead of its opening, has another.
struct KeptListFiles {
    const char* body;
    const char* record;
};
inline constexpr KeptListFiles kLiveListFiles { kKeptListFileName, kKeptListRecordFileName };
inline constexpr KeptListFiles kNextListFiles { kKeptNextFileName, kKeptNextRecordFileName };

// The kept list for `url`; nullopt when there is none, it was kept for another address, has no
// validators, or its two files do not belong together (a write that a crash cut short).
std::optional<KeptList> loadKeptList(const std::string& gameDir, const std::string& url, uint64_t maxBytes,
    const KeptListFiles& files = kLiveListFiles);
// Keeps a list's bytes with what identifies them, replacing the list kept before. Failures are
// ignored like those of every bookkeeping file: the next check then asks without validators.
void saveKeptList(const std::string& gameDir, const std::string& url, const Validators& validators,
    std::string_view body, std::string_view signature, const KeptListFiles& files = kLiveListFiles);
// Removes the kept list: the next check fetches the whole list.
void forgetKeptList(const std::string& gameDir, const KeptListFiles& files = kLiveListFiles);

} // namespace tarvo2
