#include "selfupdate/archive.h"

#include "selfupdate/bundle_maker.h"
#include "selfupdate/seal.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>

namespace tarvo2 {
namespace {

using test::writeFile;

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every path below `root`, relative to it.
std::set<std::string> listing(const std::string& root)
{
    std::set<std::string> result;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        result.insert(it->path().lexically_relative(root).string());
    return result;
}

TEST(Archive, PackedBundleUnpacksWithTheSameFilesModesAndLinks)
{
    test::TempDir dir;
    std::string bundle = dir.file("src/Tarvo2.app");
    test::makeBundle(bundle, "#!/bin/sh\necho yeni\n");
    writeFile(bundle + "/Contents/Resources/private/secret.txt", "gizli");
    ASSERT_EQ(chmod((bundle + "/Contents/Resources/private/secret.txt").c_str(), 0600), 0);
    ASSERT_EQ(chmod((bundle + "/Contents/Resources/private").c_str(), 0700), 0);
    writeFile(bundle + "/Contents/Resources/empty.txt", "");

    std::string zip = dir.file("Tarvo2-mac.zip");
    std::string error;
    ASSERT_TRUE(packDirectory(bundle, zip, &error)) << error;
    ASSERT_TRUE(unpackZip(zip, dir.file("out"), &error)) << error;

    std::string copy = dir.file("out/Tarvo2.app");
    EXPECT_EQ(listing(dir.file("out")).count("Tarvo2.app/Contents/MacOS/Tarvo2"), 1u);
    EXPECT_EQ(describeBundle(copy), describeBundle(bundle));
    EXPECT_EQ(modeOf(copy + "/Contents/MacOS/Tarvo2"), 0755u);
    EXPECT_EQ(modeOf(copy + "/Contents/Resources/private"), 0700u);
    EXPECT_EQ(modeOf(copy + "/Contents/Resources/private/secret.txt"), 0600u);
    EXPECT_EQ(std::filesystem::read_symlink(copy + "/Contents/current-feature").string(), "Resources/feature.txt");
}

TEST(Archive, RefusesEntriesThatWouldLandOutsideTheTarget)
{
    struct Case {
        const char* name;
        std::function<void(ZipWriter&)> build;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "parent step", [](ZipWriter& z) { z.addFile("../evil", "x"); }, "arşivde güvensiz bir yol var: ../evil" },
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
        EXPECT_FALSE(unpackZip(zip, dir.file("w/x"), &error));
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        // Nothing beside the target, nothing in the system's temporary folder.
        EXPECT_EQ(listing(dir.path()).count("evil"), 0u);
        EXPECT_EQ(listing(dir.path()).count("w/evil"), 0u);
        EXPECT_FALSE(test::exists("/tmp/evil"));
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(dir.file("w/x"))));
    }
}

TEST(Archive, ReportsWhatIsNotAZip)
{
    test::TempDir dir;
    writeFile(dir.file("text.zip"), "PK? hayır, bu bir metin");
    std::string error;
    EXPECT_FALSE(unpackZip(dir.file("text.zip"), dir.file("x"), &error));
    EXPECT_EQ(error.rfind("arşiv", 0), 0u) << error;
    EXPECT_FALSE(unpackZip(dir.file("missing.zip"), dir.file("y"), &error));
    EXPECT_EQ(error.rfind("arşiv açılamadı: ", 0), 0u) << error;
}

}  // namespace
}  // namespace tarvo2
