#include "core/release/chunk_index.h"
#include "core/release/chunker.h"

#include "support/chunked_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>

namespace tarvo2 {
namespace {

using test::randomBytes;

// Text-like bytes: short words from a small vocabulary, as in a level script or a log.
std::string wordBytes(size_t n, uint64_t seed)
{
    static const char* const kWords[]
        = { "the ", "level ", "texture ", "sound ", "door ", "light\n", "0.5 ", "1 " };
    std::mt19937_64 random(seed);
    std::string out;
    while (out.size() < n)
        out += kWords[random() % 8];
    out.resize(n);
    return out;
}

std::vector<size_t> cut(std::string_view bytes, const ChunkRule& rule)
{
    std::vector<size_t> lengths;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t at = 0; at < bytes.size();) {
        lengths.push_back(chunkLength(data + at, bytes.size() - at, rule));
        at += lengths.back();
    }
    return lengths;
}

std::vector<std::string> chunksOf(std::string_view bytes, const ChunkRule& rule)
{
    std::vector<std::string> chunks;
    size_t at = 0;
    for (size_t length : cut(bytes, rule)) {
        chunks.emplace_back(bytes.substr(at, length));
        at += length;
    }
    return chunks;
}

TEST(ChunkRule, UsableRules)
{
    struct Row {
        ChunkRule rule;
        bool usable;
    };
    const Row rows[] = {
        { kChunkRule, true },
        { { 4096, 4096, 4096 }, true },
        { { 4096, 8192, 4 << 20 }, true },
        { { 4095, 8192, 65536 }, false }, // minimum below 4 KiB
        { { 16384, 65536, (4 << 20) + 1 }, false }, // maximum past 4 MiB
        { { 16384, 65535, 262144 }, false }, // average not a power of two
        { { 65536, 32768, 262144 }, false }, // minimum past the average
        { { 16384, 524288, 262144 }, false }, // average past the maximum
        { { 0, 0, 0 }, false },
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(isUsableChunkRule(rows[i].rule), rows[i].usable);
    }
}

// Every chunk but the last is at least the minimum, none is past the maximum, and the chunks add
// up to the input, for inputs that cut often, rarely (long runs of one byte never cut before
// the maximum) or in between.
TEST(Chunker, SizesStayWithinTheRule)
{
    struct Row {
        const char* name;
        std::string bytes;
        ChunkRule rule;
    };
    const ChunkRule small { 4096, 8192, 32768 };
    const Row rows[] = {
        { "random", randomBytes(3 << 20, 1), kChunkRule },
        { "random, small rule", randomBytes(1 << 20, 2), small },
        { "zeros", std::string(2 << 20, '\0'), kChunkRule },
        { "words", wordBytes(2 << 20, 3), kChunkRule },
        { "words, small rule", wordBytes(1 << 20, 4), small },
        { "shorter than the minimum", randomBytes(1000, 5), kChunkRule },
        { "exactly the minimum", randomBytes(kChunkRule.minSize, 6), kChunkRule },
        { "one byte past the maximum", std::string(kChunkRule.maxSize + 1, 'x'), kChunkRule },
        { "empty", std::string(), kChunkRule },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<size_t> lengths = cut(row.bytes, row.rule);
        size_t total = 0;
        for (size_t i = 0; i < lengths.size(); ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            EXPECT_GE(lengths[i], 1u);
            EXPECT_LE(lengths[i], row.rule.maxSize);
            if (i + 1 < lengths.size()) {
                EXPECT_GE(lengths[i], row.rule.minSize);
            }
            total += lengths[i];
        }
        EXPECT_EQ(total, row.bytes.size());
    }
    // Runs of one byte never cut before the maximum: a file of zeros is one chunk many times over.
    const std::vector<size_t> zeros = cut(std::string(2 << 20, '\0'), kChunkRule);
    EXPECT_EQ(zeros, std::vector<size_t>((2 << 20) / kChunkRule.maxSize, kChunkRule.maxSize));
}

// The average of random bytes lands near the rule's average: a rule that cut far more often or
// far more rarely would cost either requests or reuse.
TEST(Chunker, AverageNearTheRule)
{
    const std::vector<size_t> lengths = cut(randomBytes(32 << 20, 7), kChunkRule);
    const double mean = double(32 << 20) / double(lengths.size());
    EXPECT_GT(mean, 0.9 * kChunkRule.averageSize);
    EXPECT_LT(mean, 1.3 * kChunkRule.averageSize);
}

// The cut points are part of the format that publishers and launchers share: launchers of every
// version must cut an old file where the publisher cut it. These are the first cuts of a fixed
// input under the rule releases were first published with and under today's; a change to the gear
// table or the masks moves them.
TEST(Chunker, CutsOfAFixedInputNeverChange)
{
    std::string bytes(1 << 20, '\0');
    uint32_t state = 1;
    for (char& c : bytes) {
        state = state * 1103515245 + 12345;
        c = char(state >> 16);
    }
    struct Row {
        ChunkRule rule;
        std::vector<size_t> first;
    };
    const Row rows[] = {
        { { 16 << 10, 64 << 10, 256 << 10 }, { 38611, 69299, 110886, 93422, 76128, 60221 } },
        { kChunkRule, { 36824, 37551, 33535, 9698, 46420, 54768 } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule.averageSize);
        std::vector<size_t> lengths = cut(bytes, row.rule);
        lengths.resize(row.first.size());
        EXPECT_EQ(lengths, row.first);
    }
}

// An edit moves the boundaries next to it and no others: cutting the edited bytes gives back
// every chunk of the original except the few around the edit.
TEST(Chunker, BoundariesStayPutAroundAnEdit)
{
    const std::string original = randomBytes(6 << 20, 11);
    struct Row {
        const char* name;
        std::function<std::string(std::string)> edit;
        size_t maxNewChunks; // chunks of the edited bytes that the original does not have
    };
    const size_t middle = original.size() / 2;
    const Row rows[] = {
        { "one byte inserted at the start", [](std::string s) { return "x" + s; }, 1 },
        // Bytes that lay below the minimum of the first chunk may now hold a cut.
        { "4 KiB inserted at the start", [](std::string s) { return randomBytes(4096, 12) + s; }, 2 },
        { "one byte deleted at the start", [](std::string s) { return s.substr(1); }, 1 },
        { "one byte changed in the middle",
            [middle](std::string s) {
                s[middle] ^= 1;
                return s;
            },
            2 },
        { "100 bytes inserted in the middle",
            [middle](std::string s) { return s.insert(middle, randomBytes(100, 13)); }, 2 },
        { "1,000 bytes deleted in the middle", [middle](std::string s) { return s.erase(middle, 1000); }, 2 },
        { "300 KiB replaced in the middle",
            [middle](std::string s) { return s.replace(middle, 300 << 10, randomBytes(300 << 10, 14)); },
            (300 << 10) / kChunkRule.averageSize + 3 },
        { "one byte appended", [](std::string s) { return s + "x"; }, 1 },
        { "the last 10 KiB cut off", [](std::string s) { return s.substr(0, s.size() - 10240); }, 1 },
        { "three edits far apart",
            [](std::string s) {
                s.replace(1 << 20, 1, "?");
                s.insert(3 << 20, "inserted");
                return s.erase(5 << 20, 77);
            },
            6 },
    };
    const std::vector<std::string> before = chunksOf(original, kChunkRule);
    const std::set<std::string> known(before.begin(), before.end());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> after = chunksOf(row.edit(original), kChunkRule);
        size_t fresh = 0;
        for (const std::string& chunk : after)
            fresh += known.count(chunk) ? 0 : 1;
        EXPECT_GE(fresh, 1u);
        EXPECT_LE(fresh, row.maxNewChunks);
    }
}

// Reading a file through its descriptor cuts it exactly as cutting the bytes in memory does,
// also where a chunk spans the reader's buffer refills.
TEST(ChunkReader, CutsAFileLikeTheBytes)
{
    test::TempDir temp;
    for (size_t size : { size_t(0), size_t(100), size_t(10 << 20) + 12345 }) {
        SCOPED_TRACE(size);
        const std::string bytes = randomBytes(size, 21);
        const std::string path = temp.file("f" + std::to_string(size));
        test::writeFile(path, bytes);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ChunkReader reader(fd, kChunkRule);
        std::vector<std::string> read;
        std::vector<uint64_t> offsets;
        const unsigned char* data = nullptr;
        size_t length = 0;
        while (reader.next(data, length)) {
            read.emplace_back(reinterpret_cast<const char*>(data), length);
            offsets.push_back(reader.offset());
        }
        EXPECT_EQ(reader.error(), 0);
        ::close(fd);
        EXPECT_EQ(read, chunksOf(bytes, kChunkRule));
        uint64_t at = 0;
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(offsets[i], at);
            at += read[i].size();
        }
    }
}

TEST(ChunkReader, ReportsAReadFailure)
{
    test::TempDir temp;
    const int fd = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ChunkReader reader(fd, kChunkRule);
    const unsigned char* data = nullptr;
    size_t length = 0;
    EXPECT_FALSE(reader.next(data, length));
    EXPECT_EQ(reader.error(), EISDIR);
    ::close(fd);
}

} // namespace
} // namespace tarvo2
