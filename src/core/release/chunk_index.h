#pragma once

#include "core/release/chunker.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2 {

// The chunks of one published file, as the launcher fetches them: SITE/index/<32 hex>.bin lists
// them, SITE/chunk/<32 hex>.bin holds each one. Both are named by the first 32 hex digits of the
// SHA-256 of what they hold (a chunk by its uncompressed bytes), so a site keeps one file per
// distinct chunk for all its releases, and a name never changes its content.
//
// The index is binary, little-endian, with nothing optional in it:
//
//   offset  size  field
//        0     8  "T2CHUNK1"
//        8     4  rule: minimum size
//       12     4  rule: average size
//       16     4  rule: maximum size
//       20     4  number of chunks, N >= 1
//       24     8  file size: the sum of the chunk sizes
//       32    32  SHA-256 of the whole file
//       64  44*N  chunks, in file order:
//                   0  4  size (1 to the rule's maximum; below its minimum only for the last)
//                   4  4  stored size: the length of its file under chunk/
//                   8  1  storage: 0 stored as is (stored size = size), 1 one zstd frame
//                         (stored size < size; the frame declares the size as its content size)
//                   9  3  zero
//                  12 32  SHA-256 of the chunk's bytes

using Sha256Digest = std::array<unsigned char, 32>;

enum class ChunkStorage : uint8_t { Plain = 0, Zstd = 1 };

struct IndexedChunk {
    uint32_t size = 0;
    uint32_t storedSize = 0;
    ChunkStorage storage = ChunkStorage::Plain;
    Sha256Digest digest {};

    bool operator==(const IndexedChunk&) const = default;
};

struct ChunkIndex {
    ChunkRule rule;
    uint64_t fileSize = 0;
    Sha256Digest fileDigest {};
    std::vector<IndexedChunk> chunks;

    bool operator==(const ChunkIndex&) const = default;
};

inline constexpr size_t kChunkIndexHeaderBytes = 64;
inline constexpr size_t kChunkIndexEntryBytes = 44;
// The largest index a launcher reads: about 760,000 chunks, some 27 GiB of a file cut by
// kChunkRule. The publisher gives a larger file no chunks.
inline constexpr uint64_t kChunkIndexMaxBytes = uint64_t(32) << 20;

// Why an index was refused.
enum class ChunkIndexFault {
    None,
    TooLarge, // longer than the cap
    Truncated, // shorter than its header and chunk list say
    TrailingBytes, // longer than that
    Magic, // not an index of this format
    Rule, // a rule the launcher does not cut by
    Empty, // no chunk, or a file size of 0
    ChunkSize, // a chunk of 0 bytes, past the rule's maximum, or below its minimum before the last
    Storage, // an unknown storage, a stored size that does not fit it, or nonzero reserved bytes
    FileSize, // the chunk sizes do not add up to the file size
};

// The bytes of an index.
std::string serializeChunkIndex(const ChunkIndex& index);

// Reads an index strictly: every field is checked, nothing may follow the last chunk, and an
// index longer than `maxBytes` (at most kChunkIndexMaxBytes) is refused before it is read.
std::optional<ChunkIndex> parseChunkIndex(
    std::string_view bytes, uint64_t maxBytes = kChunkIndexMaxBytes, ChunkIndexFault* fault = nullptr);

// The longest index that can describe a file of `fileSize` bytes under any usable rule (every chunk
// but the last at the smallest minimum), capped at kChunkIndexMaxBytes: the size cap of a download.
uint64_t chunkIndexCapFor(uint64_t fileSize);

// "/chunk/<first 32 hex of the digest>.bin".
std::string chunkUrl(const Sha256Digest& digest);
// "/index/<first 32 hex of the SHA-256 of the index bytes>.bin".
std::string chunkIndexUrl(std::string_view indexBytes);
// Whether a url has the form of chunkIndexUrl ("/index/" + 32 hex digits + ".bin").
bool isChunkIndexUrl(std::string_view url);
// Whether a url has the form of chunkUrl.
bool isChunkUrl(std::string_view url);

Sha256Digest sha256Of(const void* data, size_t size);
std::string hexOf(const Sha256Digest& digest);
// The digest of 64 hex digits, either case; nullopt for anything else.
std::optional<Sha256Digest> sha256FromHex(std::string_view hex);

// ---- Chunk files -------------------------------------------------------------------------------

// The bytes of a chunk's file: one zstd frame at `level` when that is smaller than the chunk,
// else nothing (the chunk is then stored as is).
std::optional<std::string> compressChunk(const unsigned char* data, size_t size, int level);

// Turns the bytes of a chunk's file back into the chunk, into out[0, chunk.size). True only when
// the stored bytes have exactly the indexed stored size and, for a zstd frame, are one whole frame
// that declares exactly chunk.size bytes and decodes to them. Decoding never writes past
// out[chunk.size - 1], whatever the frame holds. The digest is not checked.
bool decodeChunk(std::string_view stored, const IndexedChunk& chunk, unsigned char* out);

// decodeChunk, and the result's SHA-256 is the chunk's digest.
bool openChunk(std::string_view stored, const IndexedChunk& chunk, unsigned char* out);

} // namespace tarvo2
