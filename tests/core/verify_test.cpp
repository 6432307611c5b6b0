/*
 * Checks that hashFiles, run with 1, 2 and 8 threads, returns one digest per listed path in list
 * order that matches fileSha256Hex. It gives no digest for a file that cannot be read, its
 * progress counter ends at the sum of the listed sizes, and it gives no digests at all once
 * cancelled.
 */
#include "core/digest.h"
#include "core/verify.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tarvo2 {
namespace {

TEST(HashFiles, EveryFileOnEveryThreadInTheGivenOrder)
{
    test::TempDir dir;
    std::vector<std::string> paths;
    std::vector<uint64_t> sizes;
    std::vector<std::string> contents;
    for (size_t i = 0; i < 40; ++i) {
        // Sizes around the read size, an empty file, and one large file among small ones.
        const size_t size = i == 0 ? 0 : i == 7 ? (size_t(3) << 20) + 5 : 1000 * i + (i % 3) * 65536;
        // With i = 4 the size is 4000 + 65536 = 69536 bytes of 'E'; with i = 7 it is 3145733
        // bytes.
        contents.emplace_back(size, char('A' + i % 26));
        if (size > 10)
            contents.back()[size / 2] = char(i);
        paths.push_back(dir.file("f" + std::to_string(i)));
        sizes.push_back(size);
        test::writeFile(paths.back(), contents.back());
    }
    paths.push_back(dir.file("missing"));
    // The missing file is listed as 10 bytes, and the progress total checked below includes them.
    sizes.push_back(10);

    for (unsigned threads : { 1u, 2u, 8u }) {
        SCOPED_TRACE(threads);
        std::atomic<uint64_t> hashed { 0 };
        const auto digests = hashFiles(paths, sizes, &hashed, nullptr, threads);
        ASSERT_EQ(digests.size(), paths.size());
        for (size_t i = 0; i < contents.size(); ++i)
            EXPECT_EQ(digests[i], fileSha256Hex(paths[i])) << paths[i];
        EXPECT_FALSE(digests.back()) << "a file that cannot be read has no digest";
        uint64_t total = 0;
        for (uint64_t size : sizes)
            total += size;
        EXPECT_EQ(hashed.load(), total) << "progress ends at the listed total";
    }

    // Cancelled before the call starts, so every returned digest must be empty.
    std::atomic<bool> cancel { true };
    const auto none = hashFiles(paths, sizes, nullptr, &cancel, 2);
    for (const auto& digest : none)
        EXPECT_FALSE(digest);
}

} // namespace
} // namespace tarvo2
