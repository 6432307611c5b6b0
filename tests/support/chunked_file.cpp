/*
 * Produces chunked files in memory for tests, plus deterministic random input. cutIntoChunks walks
 * the bytes with chunkLength and records each chunk's size and digest in the index, keeping its
 * zstd frame or its raw bytes under its digest.
 */
#include "support/chunked_file.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace tarvo2::test {

ChunkedFile cutIntoChunks(const std::string& bytes, int level, const ChunkRule& rule)
{
    ChunkedFile out;
    out.index.rule = rule;
    out.index.fileSize = bytes.size();
    out.index.fileDigest = sha256Of(bytes.data(), bytes.size());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = chunkLength(data + at, bytes.size() - at, rule);
        IndexedChunk chunk;
        chunk.size = uint32_t(length);
        chunk.digest = sha256Of(data + at, length);
        // A chunk is compressed only when compressChunk returns a frame; otherwise storedSize
        // equals size. Repeated chunks share one map entry.
        if (std::optional<std::string> frame = compressChunk(data + at, length, level)) {
            chunk.storage = ChunkStorage::Zstd;
            chunk.storedSize = uint32_t(frame->size());
            out.stored[chunk.digest] = std::move(*frame);
        } else {
            chunk.storedSize = chunk.size;
            out.stored[chunk.digest] = bytes.substr(at, length);
        }
        out.index.chunks.push_back(chunk);
        at += length;
    }
    out.indexBytes = serializeChunkIndex(out.index);
    out.indexUrl = chunkIndexUrl(out.indexBytes);
    return out;
}

std::string randomBytes(size_t n, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::string out(n, '\0');
    // Fills eight bytes per draw and copies only what is left at the end, e.g. n=10 writes 8, then
    // 2.
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t value = random();
        std::memcpy(out.data() + i, &value, std::min<size_t>(8, n - i));
    }
    return out;
}

} // namespace tarvo2::test
