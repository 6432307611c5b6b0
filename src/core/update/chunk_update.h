#pragma once

#include "core/net/http.h"
#include "core/release/manifest.h"
#include "core/update/state_store.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo2 {

class PartList;

// Brings a changed file up to date from its chunks: when its list entry names a chunk index and an
// older copy of the file lies at its place, the index is fetched, the old copy is cut by the
// index's rule, every chunk it holds is reused, the others are fetched, and the new file is written
// in order into a temporary beside it. The result is put in place only when its size and SHA-256
// are the entry's, like any download.
//
// Nothing here is ever the last word: whenever the chunks cannot give the file (no old copy, the
// index missing, wrong or refused, a chunk that cannot be fetched or arrives wrong, a disk that
// fails) the old copy is left as it was, and the caller fetches the whole file instead.
//
// With a part list, a file of kResumableSize or more is written into its part (part_file.h)
// rather than a temporary: when the chunks stop coming (a transfer broke off, the launcher ended
// or was killed) the bytes written so far stay with their record, and the next attempt, by chunks
// or by a ranged request for the whole file, goes on after them instead of fetching them again.
// Kept bytes are used only for the file their record describes, only as whole chunks that match
// the index, and a file whose kept bytes are in doubt starts over.

struct ChunkUpdateSettings {
    // Where index and chunk files are fetched, in order of preference: origins such as
    // "https://cdn.example.org", without a trailing slash. Both are content-addressed, so any
    // origin that has them will do. An origin that fails other than with a 404 is not asked again
    // for the rest of the file.
    std::vector<std::string> origins;
    int idleTimeoutSeconds = 60;
    int connectTimeoutSeconds = 30;
    int workers = 6; // chunks fetched at once
    const std::atomic<bool>* cancel = nullptr;
    // The new file's bytes are added here as they are written (reused and fetched alike), and
    // taken back out when the chunks do not give the file.
    std::atomic<uint64_t>* progress = nullptr;
    // Where a large file's part is noted so that it can be found again; none: the file is written
    // into a temporary, and nothing is kept when the chunks do not give it.
    PartList* parts = nullptr;
    // Shared by every transfer of the launcher when the player capped the bandwidth; none: no cap.
    std::shared_ptr<RateLimiter> limiter;
    // With a part list: the new file, of any size, stays whole in its part (its record stamped as
    // verified, part_file.h) instead of taking its place, and the old copy stays as it is. Pre-
    // loading a release that has not opened yet works this way.
    bool keepInPart = false;
};

// What the attempt did, for the log and the tests.
struct ChunkUpdateReport {
    enum class Outcome {
        NotTried, // no index named, or no old copy to reuse
        Updated, // the file was put together from its chunks and is in place
        FellBack, // the chunks did not give the file: `reason` says why
    } outcome
        = Outcome::NotTried;
    std::string reason; // English, for the log
    uint64_t reusedBytes = 0; // taken from the old copy
    uint64_t fetchedBytes = 0; // bytes received: the index and the chunk files
    size_t fetchedChunks = 0;
    uint64_t resumedBytes = 0; // bytes that an earlier attempt had written, gone on from
    // A chunk's transfer broke off (not a missing or wrong chunk): another attempt may succeed,
    // and goes on from what this one kept.
    bool brokeOff = false;
};

// `destination` is the file's place in the game folder. The state entry of the new file once it
// is in place; nullopt when the caller must fetch the whole file.
std::optional<StateEntry> updateFromChunks(const std::string& destination, const FileEntry& entry,
    const ChunkUpdateSettings& settings, ChunkUpdateReport* report = nullptr);

} // namespace tarvo2
