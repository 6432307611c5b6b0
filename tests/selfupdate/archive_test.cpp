/*
 * Tests the self-update archive code: packDirectory and unpackZip round-trip a bundle with its
 * files and links, and unpacking forces fixed file modes. Unpacking also refuses entries or links
 * that would land outside the target, stops at byte and entry limits, and reports input that is
 * not a zip. Hostile archives are built with ZipWriter, or with rawZip, which can declare sizes
 * that do not match the data. Each archive is unpacked into a temp folder, and the tests check the
 * error text and what ended up on disk.
 */
#include "selfupdate/archive.h"

#include "selfupdate/bundle_maker.h"
#include "selfupdate/seal.h"
#include "support/raw_zip.h"
#include "support/temp_dir.h"

#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>

namespace tarvo2 {
namespace {

using test::writeFile;

// lstat reports on a link itself rather than its target, and the 07777 mask keeps the permission,
// set-id and sticky bits.
mode_t modeOf(const std::string& path)
{
    struct stat st { };
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every path below `root`, relative to it.
std::set<std::string> listing(const std::string& root)
{
    std::set<std::string> result;
    std::error_code ec;
    // increment(ec) ends the walk on an error instead of throwing, so a missing root gives an
    // empty set.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        result.insert(it->path().lexically_relative(root).string());
    return result;
}

TEST(Archive, PackedBundleUnpacksWithTheSameFilesAndLinks)
{
    test::TempDir dir;
    std::string bundle = dir.file("src/Tarvo2.app");
    test::makeBundle(bundle, "#!/bin/sh\necho yeni\n");
    // The empty file checks that zero-length entries survive the round trip.
    writeFile(bundle + "/Contents/Resources/empty.txt", "");

    std::string zip = dir.file("Tarvo2-mac.zip");
    std::string error;
    ASSERT_TRUE(packDirectory(bundle, zip, &error)) << error;
    ASSERT_TRUE(unpackZip(zip, dir.file("out"), &error)) << error;

    std::string copy = dir.file("out/Tarvo2.app");
    EXPECT_EQ(listing(dir.file("out")).count("Tarvo2.app/Contents/MacOS/Tarvo2"), 1u);
    EXPECT_EQ(describeBundle(copy), describeBundle(bundle));
    // The link must come back with the same relative target, not resolved into a file.
    EXPECT_EQ(
        std::filesystem::read_symlink(copy + "/Contents/current-feature").string(), "Resources/feature.txt");
}

// Whatever the archive says, and whatever the umask: nothing unpacked is writable by others or
// set-id, so that no other local user can change the launcher that the player starts next.
TEST(Archive, UnpackedModesAreTheInstalledOnes)
{
    // The expected rule is that folders get 0755 and files get 0644, or 0755 when the owner may
    // execute them; 0611 therefore gives 0644, because only the others have execute.
    struct Case {
        const char* name;
        unsigned type;
        unsigned mode; // in the archive
        mode_t unpacked; // on disk
    };
    const std::vector<Case> cases = {
        { "a folder open to all", AE_IFDIR, 0777, 0755 },
        { "a private folder", AE_IFDIR, 0700, 0755 },
        { "a file open to all", AE_IFREG, 0666, 0644 },
        { "a private file", AE_IFREG, 0600, 0644 },
        { "an executable open to all", AE_IFREG, 0777, 0755 },
        { "a set-user-id executable", AE_IFREG, 04755, 0755 },
        { "a set-group-id file", AE_IFREG, 02666, 0644 },
        { "executable by others only", AE_IFREG, 0611, 0644 },
    };
    test::TempDir dir;
    std::string zip = dir.file("modes.zip");
    {
        ZipWriter writer;
        ASSERT_TRUE(writer.open(zip));
        for (size_t i = 0; i < cases.size(); ++i) {
            // Entries are named by their index, so each case is found again by its position.
            std::string name = "B.app/" + std::to_string(i);
            if (cases[i].type == AE_IFDIR)
                writer.addDirectory(name, cases[i].mode);
            else
                writer.addFile(name, "x", cases[i].mode);
        }
        // A file whose folder the archive does not list: the unpacking makes the folder itself.
        writer.addFile("B.app/unlisted/deeper/file", "x", 0644);
        ASSERT_TRUE(writer.close());
    }
    // With umask 0 nothing narrows the modes on disk, so they show exactly what unpackZip sets;
    // the umask is restored before any assertion can return early.
    const mode_t previousUmask = umask(0);
    std::string error;
    const bool unpacked = unpackZip(zip, dir.file("out"), &error);
    umask(previousUmask);
    ASSERT_TRUE(unpacked) << error;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(modeOf(dir.file("out/B.app/" + std::to_string(i))), cases[i].unpacked);
    }
    EXPECT_EQ(modeOf(dir.file("out/B.app")), 0755u);
    EXPECT_EQ(modeOf(dir.file("out/B.app/unlisted")), 0755u);
    EXPECT_EQ(modeOf(dir.file("out/B.app/unlisted/deeper")), 0755u);
}

TEST(Archive, RefusesEntriesThatWouldLandOutsideTheTarget)
{
    struct Case {
        const char* name;
        std::function<void(ZipWriter&)> build;
        std::string error;
    };
    // Each ZipWriter call builds one hostile archive, and the expected text is a prefix of the
    // error message.
    const std::vector<Case> cases = {
        { "parent step", [](ZipWriter& z) { z.addFile("../evil", "x"); },
            "arşivde güvensiz bir yol var: ../evil" },
        { "parent step inside a bundle",
            [](ZipWriter& z) {
                z.addFile("Tarvo2.app/Contents/Info.plist", "x");
                z.addFile("Tarvo2.app/../../evil", "x");
            },
            "arşivde güvensiz bir yol var: Tarvo2.app/../../evil" },
        { "absolute path", [](ZipWriter& z) { z.addFile("/tmp/evil", "x"); },
            "arşivde güvensiz bir yol var: /tmp/evil" },
        { "absolute link", [](ZipWriter& z) { z.addSymlink("Tarvo2.app/etc", "/etc"); },
            "arşivdeki bağlantı klasörün dışına çıkıyor: Tarvo2.app/etc" },
        { "climbing link", [](ZipWriter& z) { z.addSymlink("Tarvo2.app/up", "../../evil"); },
            "arşivdeki bağlantı klasörün dışına çıkıyor: Tarvo2.app/up" },
        { "a file in place of the target folder", [](ZipWriter& z) { z.addFile(".", "x"); },
            "arşivde güvensiz bir yol var: ." },
        { "a link in place of the target folder", [](ZipWriter& z) { z.addSymlink("./.", "evil"); },
            "arşivde güvensiz bir yol var: ./." },
        { "a chain of links that each stay inside",
            [](ZipWriter& z) {
                // a/top points at a, which is inside the target, but a/m goes through top and
                // climbs out, so the chain as a whole is refused.
                z.addSymlink("a/top", "..");
                z.addSymlink("a/m", "top/..");
            },
            "arşivdeki bağlantı klasörün dışına çıkıyor: a/m" },
        { "writing through a link",
            [](ZipWriter& z) {
                z.addSymlink("a/top", "..");
                z.addSymlink("a/m", "top/..");
                z.addFile("a/m/evil", "x");
            },
            "a/m/evil açılamadı" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::string zip = dir.file("hostile.zip");
        {
            ZipWriter writer;
            std::string error;
            ASSERT_TRUE(writer.open(zip, &error)) << error;
            c.build(writer);
            ASSERT_TRUE(writer.close(&error)) << error;
        }
        std::string error;
        // The target w/x does not exist beforehand, so any file that escapes would appear in w or
        // beside it.
        EXPECT_FALSE(unpackZip(zip, dir.file("w/x"), &error));
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        // Nothing beside the target, nothing in the system's temporary folder.
        EXPECT_EQ(listing(dir.path()).count("evil"), 0u);
        EXPECT_EQ(listing(dir.path()).count("w/evil"), 0u);
        EXPECT_FALSE(test::exists("/tmp/evil"));
        // symlink_status does not follow links, so this checks that the target is still a real
        // folder and has not been replaced by a link.
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(dir.file("w/x"))));
    }
}

// A zip bomb is stopped while it unpacks, long before the disk (often memory) is full.
TEST(Archive, StopsAtTheLimitsBeforeTheFolderFillsUp)
{
    // A mebibyte of zeros compresses to very little, which is what lets a small archive inflate
    // far beyond its size.
    const std::string mebibyte(size_t(1) << 20, '\0');
    struct Case {
        const char* name;
        std::vector<test::RawZipEntry> entries;
        UnpackLimits limits;
        std::string error;
        uintmax_t mostWritten; // bytes on disk afterwards, at most
    };
    // In the third case the limit is 5 << 19 = 2621440 bytes; a and b make 2 MiB, c would make 3
    // MiB, so c is refused and at most 2 MiB stays on disk.
    const std::vector<Case> cases = {
        { "an entry that inflates past what it declares",
            { { .name = "B.app/bomb", .data = mebibyte, .declaredSize = 1000 } }, {},
            "B.app/bomb bildirdiği boyuttan büyük", 1000 },
        { "an entry that declares more than 1 GiB",
            { { .name = "B.app/small", .data = "x" },
                { .name = "B.app/huge", .data = "y", .declaredSize = (uint64_t(1) << 30) } },
            {}, "arşiv açıldığında 1 GiB sınırını aşıyor: B.app/huge", 1 },
        { "entries that together inflate past the limit",
            { { .name = "B.app/a", .data = mebibyte }, { .name = "B.app/b", .data = mebibyte },
                { .name = "B.app/c", .data = mebibyte } },
            { .maxBytes = uint64_t(5) << 19, .maxEntries = 100000 },
            "arşiv açıldığında 2621440 bayt sınırını aşıyor: B.app/c", uint64_t(2) << 20 },
        { "entries that declare nothing and inflate past the limit",
            { { .name = "B.app/a", .data = mebibyte, .declaredSize = 0 } },
            { .maxBytes = 1000, .maxEntries = 100000 }, "", 0 },
        { "one entry more than allowed",
            { { .name = "B.app/1", .data = "" }, { .name = "B.app/2", .data = "" },
                { .name = "B.app/3", .data = "" }, { .name = "B.app/4", .data = "" } },
            { .maxBytes = uint64_t(1) << 30, .maxEntries = 3 }, "arşivde çok fazla öğe var (en çok 3)", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        writeFile(dir.file("bomb.zip"), test::rawZip(c.entries));
        std::string error;
        // An empty limits value uses UnpackLimits' defaults; the second case relies on them for
        // its 1 GiB limit.
        const bool unpacked = unpackZip(dir.file("bomb.zip"), dir.file("x"), &error, c.limits);
        if (c.error.empty()) {
            EXPECT_TRUE(unpacked) << error;
        } else {
            EXPECT_FALSE(unpacked);
            EXPECT_EQ(error, c.error);
        }
        uintmax_t written = 0;
        // Only regular files are counted, so folders and links add nothing to the total.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file("x"))) {
            if (entry.is_regular_file())
                written += entry.file_size();
        }
        EXPECT_LE(written, c.mostWritten);
    }
}

TEST(Archive, ReportsWhatIsNotAZip)
{
    test::TempDir dir;
    writeFile(dir.file("text.zip"), "PK? hayır, bu bir metin");
    std::string error;
    EXPECT_FALSE(unpackZip(dir.file("text.zip"), dir.file("x"), &error));
    // rfind with position 0 is a prefix test: the error must start with the given text.
    EXPECT_EQ(error.rfind("arşiv", 0), 0u) << error;
    EXPECT_FALSE(unpackZip(dir.file("missing.zip"), dir.file("y"), &error));
    EXPECT_EQ(error.rfind("arşiv açılamadı: ", 0), 0u) << error;
}

} // namespace
} // namespace tarvo2
