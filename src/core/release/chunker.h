#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarvo2 {

// How a large file is cut into chunks, so that a new version of it can be put together from the
// chunks of the old version on disk and the few chunks that changed.
//
// Boundaries are content-defined: a gear rolling hash over the bytes, of the FastCDC kind, cuts
// where the top bits of the hash are zero. A cut depends only on the 64 bytes before it and on
// the distance from the previous cut, so an insertion or a deletion moves the boundaries next to
// it and no others: after the change the cuts fall on the same bytes as before. Normalised
// chunking makes a cut four times as unlikely as the average asks for before `averageSize` and
// four times as likely after it, which gathers the sizes around the average.
struct ChunkRule {
    uint32_t minSize = 0; // no cut before this many bytes (the last chunk of a file may be shorter)
    uint32_t averageSize = 0; // a power of two: where normalised chunking switches masks
    uint32_t maxSize = 0; // a cut is forced here

    bool operator==(const ChunkRule&) const = default;
};

// The rule the publisher cuts by unless told otherwise: chunks of 8 KiB to 128 KiB, 32 KiB on
// average (about 37 KiB measured on random bytes). Small enough that a change of a few bytes
// costs about one chunk of 37 KiB, large enough that a 2 GiB file needs about 57,000 chunks and an
// index of 2.5 MB (0.12 % of the file). Each index records its own rule, so a launcher cuts an old
// copy by whatever rule the release was published with.
inline constexpr ChunkRule kChunkRule { 8 << 10, 32 << 10, 128 << 10 };

// The rules a launcher agrees to cut by: 4 KiB <= min <= average <= max <= 4 MiB and a power of
// two average, so that an index stays small, cutting stays cheap and a chunk always fits in memory.
inline constexpr uint32_t kSmallestChunkMin = 4 << 10;
inline constexpr uint32_t kLargestChunkMax = 4 << 20;
bool isUsableChunkRule(const ChunkRule& rule);

// The length of the chunk that starts at data[0]. `available` must be at least rule.maxSize
// unless the file ends at data[available]: then the remaining bytes are the last chunk(s).
size_t chunkLength(const unsigned char* data, size_t available, const ChunkRule& rule);

// Cuts what a file descriptor reads from its current position into chunks, in order.
class ChunkReader {
public:
    ChunkReader(int fd, const ChunkRule& rule);
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // The next chunk: its bytes stay valid until the next call. False at the end of the file and
    // on a read failure; error() tells the two apart.
    bool next(const unsigned char*& data, size_t& length);
    int error() const { return m_error; } // errno of a failed read, 0 otherwise
    uint64_t offset() const { return m_offset; } // where the chunk last returned starts

private:
    bool fill();

    int m_fd;
    ChunkRule m_rule;
    size_t m_capacity;
    std::unique_ptr<unsigned char[]> m_buffer;
    size_t m_start = 0; // first byte not yet handed out
    size_t m_end = 0; // end of the bytes read
    bool m_eof = false;
    int m_error = 0;
    uint64_t m_offset = 0;
    uint64_t m_nextOffset = 0;
};

} // namespace tarvo2
