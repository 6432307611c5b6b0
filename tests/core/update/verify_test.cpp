#include "core/base/digest.h"
#include "core/update/verify.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
        contents.emplace_back(size, char('A' + i % 26));
        if (size > 10)
            contents.back()[size / 2] = char(i);
        paths.push_back(dir.file("f" + std::to_string(i)));
        sizes.push_back(size);
        test::writeFile(paths.back(), contents.back());
    }
    paths.push_back(dir.file("missing"));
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

    std::atomic<bool> cancel { true };
    const auto none = hashFiles(paths, sizes, nullptr, &cancel, 2);
    for (const auto& digest : none)
        EXPECT_FALSE(digest);
}

// A cancel stops a file halfway: a pipe that goes on until the reader stops stands in for a file of
// gigabytes on a slow disk, which would otherwise hold up a launcher that is closing.
TEST(HashFiles, CancelStopsInTheMiddleOfAFile)
{
    // A sparse file far larger than anything read here in a test's time: a reader that does not
    // stop at the cancel reads on for minutes of zeros and ends with a digest. (Only plain files
    // are read at all, so a FIFO cannot stand in for an endless file.)
    test::TempDir dir;
    const std::string large = dir.file("large");
    const uint64_t size = uint64_t(64) << 30;
    {
        const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(size)), 0) << std::strerror(errno);
        ::close(fd);
    }
    std::atomic<uint64_t> hashed { 0 };
    std::atomic<bool> cancel { false };
    std::atomic<bool> done { false };
    // The cancel comes once the first bytes were read, while the file is being read.
    std::thread canceller([&] {
        while (hashed.load() == 0 && !done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancel = true;
    });
    const auto digests = hashFiles({ large }, { size }, &hashed, &cancel, 1);
    done = true;
    canceller.join();
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_FALSE(digests[0]) << "the file was read to its end after the cancel";
}

} // namespace
} // namespace tarvo2
