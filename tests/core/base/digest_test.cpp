/*
 * Tests fileSha256Hex, the incremental Sha256 class and equalsIgnoringCase, comparing the hex
 * digests with test::sha256Hex on the same bytes. Files are sized around a 65536-byte read buffer,
 * data is fed in pieces of several sizes, unreadable paths must give no value, and the hex
 * comparison must fold only letter case.
 */
#include "core/base/digest.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {
namespace {

TEST(FileDigest, MatchesOneShotDigestAtBufferBoundaries)
{
    test::TempDir dir;
    // Lengths around the 65536-byte read buffer, where a streaming loop goes wrong first.
    for (size_t size : { size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(131072),
             size_t(200000) }) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = char((i * 131 + 7) & 0xff);
        const std::string path = dir.file("f" + std::to_string(size));
        test::writeFile(path, bytes);
        auto digest = fileSha256Hex(path);
        ASSERT_TRUE(digest) << size;
        EXPECT_EQ(*digest, test::sha256Hex(bytes)) << size;
    }
    // f0 is the empty file from the loop; its digest is also compared with a fixed literal.
    EXPECT_EQ(
        fileSha256Hex(dir.file("f0")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole)
{
    const std::string bytes = test::content(100000, 'a');
    // 100000 is not a multiple of 7, so that run ends with a shorter piece.
    for (size_t piece : { size_t(1), size_t(7), size_t(4096), bytes.size() }) {
        Sha256 digest;
        ASSERT_TRUE(digest.ok());
        for (size_t at = 0; at < bytes.size(); at += piece)
            ASSERT_TRUE(digest.update(bytes.data() + at, std::min(piece, bytes.size() - at)));
        EXPECT_EQ(digest.finishHex(), test::sha256Hex(bytes)) << "pieces of " << piece;
    }
    // A Sha256 given no data must give the same literal as the empty file.
    EXPECT_EQ(Sha256().finishHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileDigest, UnreadableGivesNothing)
{
    test::TempDir dir;
    EXPECT_FALSE(fileSha256Hex(dir.file("missing")));
    EXPECT_FALSE(fileSha256Hex(dir.path())) << "a directory opens but cannot be read";
    // Root ignores file permissions, so the mode-0 case runs only for other users.
    if (geteuid() != 0) {
        const std::string locked = dir.file("locked");
        test::writeFile(locked, "x");
        ASSERT_EQ(chmod(locked.c_str(), 0), 0);
        EXPECT_FALSE(fileSha256Hex(locked));
    }
}

TEST(DigestCompare, IgnoresTheCaseOfLettersOnly)
{
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        { "abcdef0123", "ABCDEF0123", true },
        { "AbC", "aBc", true },
        { "", "", true },
        { "abc", "abd", false },
        { "abc", "abcd", false },
        { "a", "", false },
        { "@", "`", false }, // neighbours of the letters must not be folded
        { "[", "{", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

} // namespace
} // namespace tarvo2
