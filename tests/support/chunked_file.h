#pragma once

#include "core/release/chunk_index.h"

#include <cstdint>
#include <map>
#include <string>

namespace tarvo2::test {

// A file cut into chunks as the publisher cuts it (kChunkRule unless told, zstd where smaller),
// held in memory: its index, the index's bytes and url, and each distinct chunk's file.
struct ChunkedFile {
    ChunkIndex index;
    std::string indexBytes;
    std::string indexUrl; // "/index/<32 hex>.bin"
    std::map<Sha256Digest, std::string> stored; // chunk files by digest
};

ChunkedFile cutIntoChunks(const std::string& bytes, int level = 3, const ChunkRule& rule = kChunkRule);

// n pseudo-random bytes (incompressible, no repeats), the same for the same seed.
std::string randomBytes(size_t n, uint64_t seed);

} // namespace tarvo2::test
