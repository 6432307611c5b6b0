#include "core/base/digest.h"
#include "core/update/verify.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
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
    test::TempDir dir;
    const std::string endless = dir.file("endless");
    ASSERT_EQ(::mkfifo(endless.c_str(), 0600), 0);
    std::atomic<uint64_t> hashed { 0 };
    std::atomic<bool> cancel { false };
    // A reader that stops closes the pipe: the writer then sees EPIPE instead of the signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        const int fd = ::open(endless.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        const std::string block(64 * 1024, 'x');
        // Bytes until some are read, then the cancel and bytes for a moment more; a reader that
        // does not stop gets the end of the file after that moment and a digest.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (hashed.load() == 0 && std::chrono::steady_clock::now() < giveUp) {
            if (::write(fd, block.data(), block.size()) < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        cancel = true;
        const auto moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < moment) {
            if (::write(fd, block.data(), block.size()) >= 0)
                continue;
            if (errno == EPIPE)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
    });
    const auto digests = hashFiles({ endless }, { uint64_t(1) << 40 }, &hashed, &cancel, 1);
    writer.join();
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_FALSE(digests[0]) << "the file was read to its end after the cancel";
}

} // namespace
} // namespace tarvo2
