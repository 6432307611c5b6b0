// Chunk indexes from the network: read strictly, and an index that is read describes a file that
// its chunks add up to and is written back to exactly the same bytes.

#include "fuzz_support.h"

#include "core/release/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes = tarvo2::fuzz::asView(data, size);
    tarvo2::ChunkIndexFault fault = tarvo2::ChunkIndexFault::None;
    const std::optional<tarvo2::ChunkIndex> index
        = tarvo2::parseChunkIndex(bytes, tarvo2::kChunkIndexMaxBytes, &fault);
    if (!index) {
        FUZZ_CHECK(fault != tarvo2::ChunkIndexFault::None);
        return 0;
    }
    FUZZ_CHECK(fault == tarvo2::ChunkIndexFault::None);
    FUZZ_CHECK(tarvo2::isUsableChunkRule(index->rule));
    FUZZ_CHECK(!index->chunks.empty());
    uint64_t total = 0;
    for (size_t i = 0; i < index->chunks.size(); ++i) {
        const tarvo2::IndexedChunk& chunk = index->chunks[i];
        FUZZ_CHECK(chunk.size >= 1 && chunk.size <= index->rule.maxSize);
        FUZZ_CHECK(chunk.size >= index->rule.minSize || i + 1 == index->chunks.size());
        if (chunk.storage == tarvo2::ChunkStorage::Plain)
            FUZZ_CHECK(chunk.storedSize == chunk.size);
        else
            FUZZ_CHECK(chunk.storedSize >= 1 && chunk.storedSize < chunk.size);
        total += chunk.size;
    }
    FUZZ_CHECK(total == index->fileSize);
    // One spelling per index: whatever was read is written back byte for byte.
    FUZZ_CHECK(tarvo2::serializeChunkIndex(*index) == bytes);
    // A cap one byte short refuses it.
    FUZZ_CHECK(!tarvo2::parseChunkIndex(bytes, size - 1));
    return 0;
}
