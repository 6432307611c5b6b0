#pragma once

#include "core/release/chunk_index.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvo2 {

// Puts the new version of a file together from its chunk index: every chunk that the old copy on
// disk holds is read from there, the others are fetched, and the bytes go into the new file in
// order. The caller verifies the result like any download (size and SHA-256) before it puts the
// file in place; any failure here leaves it to fetch the whole file instead.

enum class AssemblyFault {
    None,
    OldUnreadable, // the old copy could not be read (`systemError`)
    NotWorthIt, // the chunks to fetch come near the size of the whole file: fetching them
                // would cost more requests for hardly fewer bytes
    ChunkUnavailable, // a chunk could not be fetched from any source (`detail`: the last reason)
    ChunkCorrupt, // a chunk arrived with other bytes than its index entry describes
    WriteFailed, // writing the new file failed (`systemError`)
    FileCorrupt, // the bytes put together are not the file the index describes: the old copy
                 // changed while it was read
    Cancelled, // the launcher is ending
};

struct AssemblyResult {
    AssemblyFault fault = AssemblyFault::None;
    int systemError = 0;
    std::string detail;
    std::string sha256; // the written file's digest (lowercase hex) when fault is None
    uint64_t reusedBytes = 0; // taken from the old copy
    uint64_t fetchedBytes = 0; // stored bytes of the chunks fetched
    size_t fetchedChunks = 0;
    uint64_t counted = 0; // added to AssemblyOptions::progress
    uint64_t resumedBytes = 0; // kept bytes of an earlier attempt that the file went on from
    bool keptRefused = false; // kept bytes were there but not the file's: it started over
};

enum class ChunkFetchStatus { Ok, Unavailable, Corrupt };

// Fetches one chunk and writes its bytes, checked against the entry (openChunk), to
// out[0, chunk.size). Called from several threads at once; `detail` says why on failure.
using ChunkFetch
    = std::function<ChunkFetchStatus(const IndexedChunk& chunk, unsigned char* out, std::string& detail)>;

struct AssemblyOptions {
    int workers = 6; // chunks fetched at once
    // Fetched chunks that wait for their turn to be written, at most this many bytes.
    uint64_t aheadBytes = uint64_t(16) << 20;
    // No chunk is fetched when the chunks to fetch hold more than this share of the file's bytes.
    double maxFetchShare = 0.9;
    const std::atomic<bool>* cancel = nullptr;
    // The new file's bytes are added here as they are written, and stay added on failure (see
    // AssemblyResult::counted).
    std::atomic<uint64_t>* progress = nullptr;
    // The new file already holds this many of its first bytes, from an earlier attempt. The whole
    // chunks among them are read back and checked against the index: when they all match, the file
    // goes on after the last of them; otherwise it starts over (AssemblyResult::keptRefused).
    uint64_t keptBytes = 0;
};

// `oldFd` is the old copy, read from its start; `outFd` a file open for reading and writing that
// holds options.keptBytes (nothing else), written on from the last whole chunk among them. Blocks
// until done; fetches run on up to options.workers threads of their own.
AssemblyResult assembleFromChunks(
    int oldFd, const ChunkIndex& index, int outFd, const ChunkFetch& fetch, const AssemblyOptions& options);

} // namespace tarvo2
