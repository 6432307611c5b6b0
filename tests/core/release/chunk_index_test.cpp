/*
 * Tests the chunk index's binary form and the opening of stored chunks. A valid sample index is
 * serialized, read back, then damaged one field at a time at known byte offsets; each damage must
 * be refused with its own fault. Size caps and the URL forms built from a digest are checked next.
 * Chunks are then stored plain or as zstd frames and opened into a buffer with a guard region
 * behind it, so every refusal also proves that nothing was written past the chunk's indexed size.
 */
#include "core/release/chunk_index.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <cstring>
#include <functional>

namespace tarvo2 {
namespace {

// An index of three chunks: a plain one, a compressed one, and a short last one; cut by the rule
// of 16 KiB to 256 KiB (the damage below is measured against it).
ChunkIndex sampleIndex()
{
    // The rule is minimum, average, maximum. The first chunk (20000) clears the 16384 minimum;
    // only the last chunk (10) may fall below it. The compressed chunk stores 1234 bytes for
    // 70000, and each plain chunk stores exactly its own size.
    ChunkIndex index;
    index.rule = { 16 << 10, 64 << 10, 256 << 10 };
    index.chunks = {
        { 20000, 20000, ChunkStorage::Plain, sha256Of("a", 1) },
        { 70000, 1234, ChunkStorage::Zstd, sha256Of("b", 1) },
        { 10, 10, ChunkStorage::Plain, sha256Of("c", 1) },
    };
    // 20000 + 70000 + 10 = 90010. The "file size one more" row breaks this sum by setting 90011.
    index.fileSize = 90010;
    index.fileDigest = sha256Of("file", 4);
    return index;
}

// Little-endian 32-bit value at `offset` of the bytes.
void setU32(std::string& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char((value >> (8 * i)) & 0xff);
}

// Entries follow the header back to back; kThird is header + 2 entries. Within an entry, +0 is the
// size, +4 the stored size, +8 the storage byte and +10 a reserved byte.
constexpr size_t kFirst = kChunkIndexHeaderBytes; // the first chunk's entry
constexpr size_t kSecond = kFirst + kChunkIndexEntryBytes; // the second's
constexpr size_t kThird = kSecond + kChunkIndexEntryBytes; // the last one's

TEST(ChunkIndex, WrittenBytesReadBack)
{
    const ChunkIndex index = sampleIndex();
    const std::string bytes = serializeChunkIndex(index);
    EXPECT_EQ(bytes.size(), kChunkIndexHeaderBytes + 3 * kChunkIndexEntryBytes);
    EXPECT_EQ(bytes.substr(0, 8), "T2CHUNK1");
    // Starts at a fault other than None, so the check below proves that a successful parse resets
    // it.
    ChunkIndexFault fault = ChunkIndexFault::Magic;
    const std::optional<ChunkIndex> read = parseChunkIndex(bytes, kChunkIndexMaxBytes, &fault);
    ASSERT_TRUE(read);
    EXPECT_EQ(fault, ChunkIndexFault::None);
    EXPECT_EQ(*read, index);
}

// Every field is checked: each row damages the sample index in one way.
TEST(ChunkIndex, RefusesEveryDamage)
{
    using Fault = ChunkIndexFault;
    struct Row {
        const char* name;
        std::function<void(std::string&)> damage;
        Fault fault;
    };
    // Header fields damaged here, as the row names show: 8 minimum, 12 average, 16 maximum, 20
    // chunk count, 24 file size. b[28] sets a byte above the low 32 bits of the file size, pushing
    // it past 4 GiB. A count that is too high reads past the end (Truncated); one that is too low
    // leaves an entry unread (TrailingBytes).
    const Row rows[] = {
        { "empty", [](std::string& b) { b.clear(); }, Fault::Truncated },
        { "header cut short", [](std::string& b) { b.resize(63); }, Fault::Truncated },
        { "last entry cut short", [](std::string& b) { b.pop_back(); }, Fault::Truncated },
        { "a byte after the last entry", [](std::string& b) { b += '\0'; }, Fault::TrailingBytes },
        { "count one too high", [](std::string& b) { setU32(b, 20, 4); }, Fault::Truncated },
        { "count one too low", [](std::string& b) { setU32(b, 20, 2); }, Fault::TrailingBytes },
        { "count of zero", [](std::string& b) { setU32(b, 20, 0); }, Fault::Empty },
        { "another format", [](std::string& b) { b[7] = '2'; }, Fault::Magic },
        { "average not a power of two", [](std::string& b) { setU32(b, 12, 65535); }, Fault::Rule },
        { "minimum past the average", [](std::string& b) { setU32(b, 8, 131072); }, Fault::Rule },
        { "maximum past 4 MiB", [](std::string& b) { setU32(b, 16, (4 << 20) + 1); }, Fault::Rule },
        { "file size zero", [](std::string& b) { setU32(b, 24, 0); }, Fault::Empty },
        { "file size one more", [](std::string& b) { setU32(b, 24, 90011); }, Fault::FileSize },
        { "file size past 4 GiB", [](std::string& b) { b[28] = 1; }, Fault::FileSize },
        { "chunk of zero bytes",
            [](std::string& b) {
                // Zeroing the last chunk also breaks the total, yet ChunkSize is the expected
                // fault. A zero-byte chunk is refused even though the last chunk may be under the
                // minimum.
                setU32(b, kThird, 0);
                setU32(b, kThird + 4, 0);
            },
            Fault::ChunkSize },
        { "chunk past the maximum",
            [](std::string& b) {
                // 262145 is one byte past the 256 KiB maximum. The stored size is set to match so
                // the plain-storage check still passes and only the size is at fault.
                setU32(b, kFirst, 262145);
                setU32(b, kFirst + 4, 262145);
            },
            Fault::ChunkSize },
        { "chunk below the minimum before the last",
            [](std::string& b) {
                // 16383 is one byte under the 16 KiB minimum, and this chunk is not the last, so
                // it must be refused.
                setU32(b, kFirst, 16383);
                setU32(b, kFirst + 4, 16383);
            },
            Fault::ChunkSize },
        { "plain chunk with another stored size", [](std::string& b) { setU32(b, kFirst + 4, 19999); },
            Fault::Storage },
        { "compressed chunk as large as itself", [](std::string& b) { setU32(b, kSecond + 4, 70000); },
            Fault::Storage },
        { "compressed chunk of zero bytes", [](std::string& b) { setU32(b, kSecond + 4, 0); },
            Fault::Storage },
        { "unknown storage", [](std::string& b) { b[kFirst + 8] = 2; }, Fault::Storage },
        { "reserved byte set", [](std::string& b) { b[kFirst + 10] = 1; }, Fault::Storage },
    };
    const std::string good = serializeChunkIndex(sampleIndex());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string bytes = good;
        row.damage(bytes);
        // Starts at None so each row must set its fault itself.
        ChunkIndexFault fault = ChunkIndexFault::None;
        EXPECT_FALSE(parseChunkIndex(bytes, kChunkIndexMaxBytes, &fault));
        // Compared as int so a mismatch prints as numbers.
        EXPECT_EQ(int(fault), int(row.fault));
    }
}

// The cap is checked before anything is read: the caller's, and the absolute one.
TEST(ChunkIndex, RefusesAnIndexPastItsCap)
{
    const std::string bytes = serializeChunkIndex(sampleIndex());
    ChunkIndexFault fault = ChunkIndexFault::None;
    // One byte below the serialized size is refused, while a cap equal to it is accepted, so the
    // caller's cap is inclusive.
    EXPECT_FALSE(parseChunkIndex(bytes, bytes.size() - 1, &fault));
    EXPECT_EQ(fault, ChunkIndexFault::TooLarge);
    EXPECT_TRUE(parseChunkIndex(bytes, bytes.size()));
    // All zeros would fail the magic check; TooLarge shows that the absolute cap is applied first,
    // even when the caller allows anything.
    EXPECT_FALSE(parseChunkIndex(std::string(kChunkIndexMaxBytes + 1, '\0'), UINT64_MAX, &fault));
    EXPECT_EQ(fault, ChunkIndexFault::TooLarge);

    // The cap for a file fits every index that a usable rule can cut it into.
    EXPECT_EQ(chunkIndexCapFor(1), kChunkIndexHeaderBytes + kChunkIndexEntryBytes);
    // 90010 / 4096 = 21, plus 1 gives 22 entries: the most chunks that a rule with the smallest
    // usable minimum of 4096 can give.
    EXPECT_EQ(chunkIndexCapFor(90010), kChunkIndexHeaderBytes + (90010 / 4096 + 1) * kChunkIndexEntryBytes);
    // A 1 TiB file would need more entries than the absolute cap, so it is clamped to that cap.
    EXPECT_EQ(chunkIndexCapFor(uint64_t(1) << 40), kChunkIndexMaxBytes);
}

TEST(ChunkIndex, Urls)
{
    const Sha256Digest digest = sha256Of("abc", 3);
    EXPECT_EQ(hexOf(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Both URL forms carry only the first 32 hex digits (16 bytes) of the digest.
    EXPECT_EQ(chunkUrl(digest), "/chunk/ba7816bf8f01cfea414140de5dae2223.bin");
    // Built from the digest of its string argument, so "abc" gives the same name as chunkUrl
    // above.
    EXPECT_EQ(chunkIndexUrl("abc"), "/index/ba7816bf8f01cfea414140de5dae2223.bin");
    // Upper-case hex is accepted; 63 digits or a non-hex character yields nothing.
    EXPECT_EQ(sha256FromHex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), digest);
    EXPECT_FALSE(sha256FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a"));
    EXPECT_FALSE(sha256FromHex("xa7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    struct Row {
        std::string_view url;
        bool index;
        bool chunk;
    };
    // Only an exact "/index/" or "/chunk/" prefix with 32 hex digits of either case and ".bin"
    // matches, and a URL is never taken as both kinds.
    const Row rows[] = {
        { "/index/ba7816bf8f01cfea414140de5dae2223.bin", true, false },
        { "/index/BA7816BF8F01CFEA414140DE5DAE2223.bin", true, false },
        { "/chunk/ba7816bf8f01cfea414140de5dae2223.bin", false, true },
        { "/index/ba7816bf8f01cfea414140de5dae222.bin", false, false }, // 31 digits
        { "/index/ba7816bf8f01cfea414140de5dae2223g.bin", false, false }, // 33 characters
        { "/index/ba7816bf8f01cfea414140de5dae222g.bin", false, false }, // not a hex digit
        { "/index/ba7816bf8f01cfea414140de5dae2223.idx", false, false },
        { "index/ba7816bf8f01cfea414140de5dae2223.bin", false, false },
        { "/pack/ba7816bf8f01cfea414140de5dae2223.bin", false, false },
        { "", false, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(isChunkIndexUrl(row.url), row.index);
        EXPECT_EQ(isChunkUrl(row.url), row.chunk);
    }
}

// ---- Chunk files -------------------------------------------------------------------------------

struct Stored {
    // An index entry together with the bytes a server would send for it.
    IndexedChunk chunk;
    std::string bytes;
};

Stored store(const std::string& content, int level = 3)
{
    Stored stored;
    stored.chunk.size = uint32_t(content.size());
    stored.chunk.digest = sha256Of(content.data(), content.size());
    const auto* data = reinterpret_cast<const unsigned char*>(content.data());
    // When compressChunk gives no frame, the content is kept as it is, marked Plain.
    if (std::optional<std::string> frame = compressChunk(data, content.size(), level)) {
        stored.chunk.storage = ChunkStorage::Zstd;
        stored.bytes = std::move(*frame);
    } else {
        stored.chunk.storage = ChunkStorage::Plain;
        stored.bytes = content;
    }
    // The stored size always follows the bytes that were kept.
    stored.chunk.storedSize = uint32_t(stored.bytes.size());
    return stored;
}

// Opens a stored chunk into a buffer with a guard after it: nothing may ever be written there.
bool openGuarded(const Stored& stored, std::string* out = nullptr)
{
    constexpr size_t kGuard = 1 << 20;
    // 1 MiB of a fixed byte after the chunk's room; any change to it means openChunk wrote past
    // the indexed size.
    std::string buffer(stored.chunk.size + kGuard, '\x5a');
    const bool ok = openChunk(stored.bytes, stored.chunk, reinterpret_cast<unsigned char*>(buffer.data()));
    EXPECT_EQ(buffer.substr(stored.chunk.size), std::string(kGuard, '\x5a')) << "written past the chunk";
    if (out)
        *out = buffer.substr(0, stored.chunk.size);
    return ok;
}

TEST(ChunkFile, CompressedOnlyWhenSmaller)
{
    const std::string text = test::content(70000);
    const Stored packed = store(text);
    EXPECT_EQ(packed.chunk.storage, ChunkStorage::Zstd);
    EXPECT_LT(packed.bytes.size(), text.size());
    std::string out;
    EXPECT_TRUE(openGuarded(packed, &out));
    EXPECT_EQ(out, text);

    // High bytes of a 32-bit linear congruential state: input that store ends up keeping plain, as
    // the checks below require.
    std::string noise(70000, '\0');
    uint32_t state = 7;
    for (char& c : noise) {
        state = state * 1664525 + 1013904223;
        c = char(state >> 24);
    }
    const Stored plain = store(noise);
    EXPECT_EQ(plain.chunk.storage, ChunkStorage::Plain);
    EXPECT_EQ(plain.bytes, noise);
    EXPECT_TRUE(openGuarded(plain, &out));
    EXPECT_EQ(out, noise);
}

// Rewrites the content size that a zstd frame's header declares (little-endian, at the place and
// width that the header's descriptor byte gives).
void setFrameContentSize(std::string& frame, uint64_t size)
{
    // Zstd frame header: after the 4-byte magic, byte 4 is the descriptor. Its top two bits give
    // the content-size width; bit 5 means single segment (no window byte); its low two bits give
    // the dictionary ID width. For example, a single-segment descriptor with code 2 and no
    // dictionary puts a 4-byte size at offset 5.
    const unsigned char descriptor = static_cast<unsigned char>(frame[4]);
    const int fcsCode = descriptor >> 6;
    const bool singleSegment = descriptor & 0x20;
    const int dictCode = descriptor & 3;
    const size_t fcsBytes = fcsCode == 0 ? (singleSegment ? 1 : 0)
                                         : (fcsCode == 1        ? 2
                                                 : fcsCode == 2 ? 4
                                                                : 8);
    const size_t at = 5 + (singleSegment ? 0 : 1)
        + (dictCode == 0        ? 0
                : dictCode == 1 ? 1
                : dictCode == 2 ? 2
                                : 4);
    // Only the 4-byte width is rewritten, so the frame must already use it; the 100000-byte text
    // gives such a frame.
    ASSERT_EQ(fcsBytes, 4u) << "the test's frame must carry a 4-byte content size";
    for (size_t i = 0; i < 4; ++i)
        frame[at + i] = char((size >> (8 * i)) & 0xff);
}

// A stored chunk is opened only when it is exactly what the index says; whatever a server sends,
// nothing is written past the chunk's indexed size.
TEST(ChunkFile, OpensOnlyWhatTheIndexDescribes)
{
    const std::string text = test::content(100000);
    const Stored good = store(text);
    ASSERT_EQ(good.chunk.storage, ChunkStorage::Zstd);

    struct Row {
        const char* name;
        std::function<void(Stored&)> damage;
    };
    const Row rows[] = {
        { "one stored byte missing", [](Stored& s) { s.bytes.pop_back(); } },
        { "one stored byte more",
            [](Stored& s) {
                // The stored size is raised with the byte so the entry and the bytes agree; the
                // refusal must come from the trailing byte itself.
                s.bytes += '\0';
                s.chunk.storedSize += 1;
            } },
        { "a second frame after the first",
            [&](Stored& s) {
                s.bytes += store(test::content(10, 'z')).bytes;
                s.chunk.storedSize = uint32_t(s.bytes.size());
            } },
        { "a skippable frame after the first",
            [](Stored& s) {
                s.bytes += std::string("\x50\x2a\x4d\x18\x01\x00\x00\x00x", 9);
                // Stored size adjusted so the refusal rests on the extra frame, not on a size
                // mismatch.
                s.chunk.storedSize = uint32_t(s.bytes.size());
            } },
        { "a flipped byte inside the frame",
            [](Stored& s) { s.bytes[s.bytes.size() / 2] = char(s.bytes[s.bytes.size() / 2] ^ 0x40); } },
        { "the wrong digest", [](Stored& s) { s.chunk.digest[0] ^= 1; } },
        { "a frame that declares fewer bytes than the index", [](Stored& s) { s.chunk.size += 1; } },
        { "a frame that declares more bytes than the index", [](Stored& s) { s.chunk.size -= 1; } },
        { "a frame without a content size",
            [&](Stored& s) {
                ZSTD_CCtx* context = ZSTD_createCCtx();
                // A frame whose header leaves out the content size entirely; openChunk must refuse
                // it even though its blocks decompress to the right text.
                ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
                std::string frame(ZSTD_compressBound(text.size()), '\0');
                const size_t n
                    = ZSTD_compress2(context, frame.data(), frame.size(), text.data(), text.size());
                ZSTD_freeCCtx(context);
                ASSERT_FALSE(ZSTD_isError(n));
                frame.resize(n);
                s.bytes = frame;
                s.chunk.storedSize = uint32_t(n);
            } },
        { "a frame whose blocks hold more than it declares",
            [&](Stored& s) {
                // 100,000 bytes of blocks under a header that says 70,000, indexed as 70,000.
                setFrameContentSize(s.bytes, 70000);
                // The entry and the header agree on 70000 while the blocks decompress to 100000;
                // the guard check shows the extra 30000 bytes are never written.
                s.chunk.size = 70000;
            } },
        { "plain bytes called compressed",
            [&](Stored& s) {
                // Raw text under an entry that still says Zstd, so the bytes are not a valid
                // frame.
                s.bytes = text.substr(0, 5000);
                s.chunk.storedSize = 5000;
            } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row damages a fresh copy, so rows cannot affect one another.
        Stored damaged = good;
        row.damage(damaged);
        EXPECT_FALSE(openGuarded(damaged));
    }
}

} // namespace
} // namespace tarvo2
