// Chunk files from the network: the first 4 bytes (little-endian) give the indexed size (at most
// 256 KiB), the fifth how the chunk is stored (even: as is, odd: zstd), the rest is the file.
// Decoding fills exactly the indexed size and never writes past it (the buffer has no spare byte,
// so AddressSanitizer sees any write after it); a decoded chunk compresses and opens again.

#include "fuzz_support.h"

#include "core/release/chunk_index.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    tarvo2::IndexedChunk chunk;
    const uint32_t declared
        = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    chunk.size = declared % (256 << 10) + 1;
    chunk.storage = data[4] % 2 ? tarvo2::ChunkStorage::Zstd : tarvo2::ChunkStorage::Plain;
    const std::string_view stored = tarvo2::fuzz::asView(data + 5, size - 5);
    chunk.storedSize = uint32_t(stored.size());

    std::vector<unsigned char> out(chunk.size);
    if (!tarvo2::decodeChunk(stored, chunk, out.data()))
        return 0;
    if (chunk.storage == tarvo2::ChunkStorage::Plain)
        FUZZ_CHECK(stored == tarvo2::fuzz::asView(out.data(), out.size()));

    // What was decoded opens again from the publisher's own stored form.
    tarvo2::IndexedChunk again;
    again.size = chunk.size;
    again.digest = tarvo2::sha256Of(out.data(), out.size());
    const std::optional<std::string> frame = tarvo2::compressChunk(out.data(), out.size(), 1);
    const std::string storedAgain
        = frame ? *frame : std::string(reinterpret_cast<const char*>(out.data()), out.size());
    again.storage = frame ? tarvo2::ChunkStorage::Zstd : tarvo2::ChunkStorage::Plain;
    again.storedSize = uint32_t(storedAgain.size());
    std::vector<unsigned char> reopened(again.size);
    FUZZ_CHECK(tarvo2::openChunk(storedAgain, again, reopened.data()));
    FUZZ_CHECK(reopened == out);
    return 0;
}
