#pragma once

#include "core/release/chunker.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo2::publish {

// Chunked files: large files are also published as content-defined chunks (SITE/chunk/<32 hex>.bin,
// each distinct chunk once, zstd-compressed when that is smaller) with a chunk index per file
// (SITE/index/<32 hex>.bin), which the list names as the file's "chunks". A launcher that has an
// older copy of the file then fetches only the chunks it lacks. Like packs, chunks and indexes are
// named by their content and never rewritten, so older releases keep theirs.

struct ChunkOptions {
    bool enabled = true;
    uint64_t fromSize = uint64_t(4) << 20; // files of this many bytes or more get chunks
    int level = 3; // zstd level of new chunks
    ChunkRule rule = kChunkRule; // where files are cut (chunkRuleOf)
};

// The rule of chunks of `average` bytes on average: at least a quarter of that, at most four times
// that. Nullopt unless `average` is a power of two that gives a rule the launchers cut by (16 KiB
// to 1 MiB).
std::optional<ChunkRule> chunkRuleOf(uint64_t average);

// One distinct file content to cut.
struct ChunkSource {
    std::string shownPath; // for messages
    std::string source; // the file to read
    uint64_t size = 0;
    std::string sha256; // as hashed when the release was planned; the bytes must still match
};

struct ChunkSummary {
    size_t files = 0; // files given an index
    size_t chunks = 0; // chunks of those files' indexes
    size_t newChunks = 0; // chunk files written
    uint64_t newChunkBytes = 0; // their bytes as stored
    size_t newIndexes = 0; // index files written
};

// Cuts every source, writes the chunk files and indexes that the site lacks (as temporaries,
// made durable with one file-system sync, then renamed into place) and gives the url of each
// source's index by its sha256. A file whose index would pass the launchers' cap gets none. False
// with a message for the operator when a file cannot be read, changed since it was hashed, or a
// file cannot be written; nothing is then left under a chunk or index name.
bool publishChunks(const std::string& siteRoot, const std::vector<ChunkSource>& sources,
    const ChunkOptions& options, std::map<std::string, std::string>& indexUrlBySha, ChunkSummary& summary,
    std::string& problem);

// "4M", "512K", "1G", "4194304": a size in bytes with an optional binary suffix.
bool parseSize(const std::string& text, uint64_t& bytes);

} // namespace tarvo2::publish
