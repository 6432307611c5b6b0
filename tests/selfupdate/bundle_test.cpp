/*
 * Tests for the bundle helpers that the self-update builds on: reading a bundle's version, finding
 * the bundle around the running executable, spotting a package install, deciding whether a bundle
 * may be replaced, and copying, removing and swapping directory trees. Each test builds its
 * fixtures in a fresh TempDir. Results are checked on disk with stat and lstat, so modes, links
 * and special files are seen as they really are.
 */
#include "selfupdate/bundle.h"

#include "selfupdate/bundle_maker.h"
#include "selfupdate/seal.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace tarvo2 {
namespace {

using test::writeFile;

TEST(BundleVersionTest, ReadsTheShortVersionOrAQuestionMark)
{
    test::TempDir dir;
    std::string exe = "Tarvo2";
    writeFile(dir.file("B.app/Contents/Info.plist"), test::infoPlistXml(&exe, "2.4.1"));
    EXPECT_EQ(bundleVersion(dir.file("B.app")), "2.4.1");
    // A bundle with no Info.plist gives "?" rather than an empty string or a failure.
    EXPECT_EQ(bundleVersion(dir.file("None.app")), "?");
}

TEST(RunningBundleTest, FindsTheBundleOnlyFromContentsMacOS)
{
    struct Case {
        std::string executable;
        std::string bundle;
        std::string extension;
    };
    // The bundle is the folder two levels up only when the executable's parent is Contents/MacOS.
    // Any other layout gives the executable's own folder. The extension is "app" only when that
    // folder's name ends in .app, so /opt/Other has none even with the right layout.
    const std::vector<Case> cases = {
        { "/opt/Tarvo2.app/Contents/MacOS/Tarvo2", "/opt/Tarvo2.app", "app" },
        { "/home/a/Oyunlar/Tarvo2 Launcher.app/Contents/MacOS/tarvo2", "/home/a/Oyunlar/Tarvo2 Launcher.app",
            "app" },
        { "/opt/Other/Contents/MacOS/Tarvo2", "/opt/Other", "" },
        { "/usr/local/bin/tarvo2", "/usr/local/bin", "" },
        { "/opt/Tarvo2.app/Contents/Tarvo2", "/opt/Tarvo2.app/Contents", "" },
        { "/opt/Tarvo2.app/MacOS/Tarvo2", "/opt/Tarvo2.app/MacOS", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        RunningBundle b = bundleForExecutable(c.executable);
        EXPECT_EQ(b.bundlePath, c.bundle);
        EXPECT_EQ(b.executablePath, c.executable);
        EXPECT_EQ(pathExtension(b.bundlePath), c.extension);
    }
    // A test program is no bundle: self-update stays off for it.
    auto self = runningBundle();
    // ASSERT because the next lines dereference self; the test binary must always resolve to some
    // bundle path.
    ASSERT_TRUE(self);
    EXPECT_NE(pathExtension(self->bundlePath), "app");
    EXPECT_TRUE(test::exists(self->executablePath));
}

TEST(InstalledByPackage, NeedsTheBinFolderAndTheInstalledDescriptionBesideIt)
{
    test::TempDir dir;
    // TARVO2_APP_ID is a string macro pasted between the literals at compile time to form the
    // description's file name.
    const std::string metainfo = "share/metainfo/" TARVO2_APP_ID ".metainfo.xml";
    writeFile(dir.file("usr/bin/tarvo2-launcher"), "program");
    writeFile(dir.file("usr/" + metainfo), "<component/>");
    writeFile(dir.file("opt/bin/tarvo2-launcher"), "program");
    writeFile(dir.file("opt/share/metainfo/other.metainfo.xml"), "<component/>");
    writeFile(dir.file("lib/tarvo2/tarvo2-launcher"), "program");
    writeFile(dir.file("lib/" + metainfo), "<component/>");
    std::filesystem::create_directories(dir.file("dirs/bin"));
    // Both paths are created as directories, so the description under dirs exists only as a
    // folder.
    std::filesystem::create_directories(dir.file("dirs/" + metainfo));
    writeFile(dir.file("Tarvo2.app/Contents/MacOS/tarvo2-launcher"), "program");
    // Only the usr case is expected to pass. Its executable sits directly in a bin folder, and a
    // regular file with this app's description lies at share/metainfo beside that bin. A bare
    // relative name has no such folder around it.
    const std::vector<std::pair<std::string, bool>> cases = {
        { dir.file("usr/bin/tarvo2-launcher"), true },
        { dir.file("opt/bin/tarvo2-launcher"), false }, // another program's description
        { dir.file("lib/tarvo2/tarvo2-launcher"), false }, // not in bin/
        { dir.file("dirs/bin/tarvo2-launcher"), false }, // the description is a folder
        { dir.file("Tarvo2.app/Contents/MacOS/tarvo2-launcher"), false },
        { "tarvo2-launcher", false },
    };
    for (const auto& [executable, expected] : cases) {
        SCOPED_TRACE(executable);
        EXPECT_EQ(installedByPackage(executable), expected);
    }
}

TEST(CanReplaceBundle, NeedsWriteAccessAndNoTranslocation)
{
    test::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("Tarvo2.app").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("AppTranslocation").c_str(), 0755), 0);
    // The translocated copy is just as writable as Tarvo2.app, so its refusal rests on the
    // AppTranslocation path component and not on permissions.
    ASSERT_EQ(mkdir(dir.file("AppTranslocation/Tarvo2.app").c_str(), 0755), 0);
    EXPECT_TRUE(canReplaceBundle(dir.file("Tarvo2.app")));
    EXPECT_FALSE(canReplaceBundle(dir.file("AppTranslocation/Tarvo2.app")));
    // A missing bundle and a bundle in a missing parent folder are both refused.
    EXPECT_FALSE(canReplaceBundle(dir.file("Missing.app")));
    EXPECT_FALSE(canReplaceBundle(dir.file("missing-folder/Tarvo2.app")));
}

TEST(CopyTree, GivesInstalledModesKeepsLinksAndRefusesSpecialFiles)
{
    test::TempDir dir;
    std::string from = dir.file("Tarvo2.app");
    test::makeBundle(from, "#!/bin/sh\n");
    writeFile(from + "/Contents/MacOS/helper", "#!/bin/sh\n");
    // Whatever the source allows, the copy that is installed is writable by its owner alone.
    struct Case {
        std::string path;
        mode_t source;
        mode_t copy;
    };
    // Folders and executables are expected to come out 0755 and other files 0644, whatever the
    // source mode. The 04755 case shows that set-id bits are dropped as well.
    const std::vector<Case> cases = {
        { "Contents/Resources", 0777, 0755 },
        { "Contents", 0700, 0755 },
        { "Contents/Resources/feature.txt", 0666, 0644 },
        { "Contents/Info.plist", 0600, 0644 },
        { "Contents/MacOS/Tarvo2", 0777, 0755 },
        { "Contents/MacOS/helper", 04755, 0755 },
    };
    // The modes are set after makeBundle, so these chmod calls override whatever it left; Contents
    // at 0700 still lets the owner reach inside.
    for (const Case& c : cases)
        ASSERT_EQ(chmod((from + "/" + c.path).c_str(), c.source), 0) << c.path;

    std::string error;
    ASSERT_TRUE(copyTree(from, dir.file("Tarvo2.app.new"), &error)) << error;
    // The listings match even though the copy's modes differ from the source's, so describeBundle
    // does not tell apart these particular mode changes.
    EXPECT_EQ(describeBundle(dir.file("Tarvo2.app.new")), describeBundle(from));
    struct stat st { };
    for (const Case& c : cases) {
        ASSERT_EQ(stat(dir.file("Tarvo2.app.new/" + c.path).c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 07777, c.copy) << c.path;
    }
    // lstat checks the link itself; stat would follow it to the resource file and report a regular
    // file.
    ASSERT_EQ(lstat(dir.file("Tarvo2.app.new/Contents/current-feature").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    EXPECT_FALSE(copyTree(from, dir.file("Tarvo2.app.new"), &error)); // never into an existing path

    // A named pipe is a special file the copy refuses. The error must name the entry, and no
    // partial Other.app may be left behind.
    ASSERT_EQ(mkfifo((from + "/Contents/pipe").c_str(), 0644), 0);
    EXPECT_FALSE(copyTree(from, dir.file("Other.app"), &error));
    EXPECT_NE(error.find("pipe"), std::string::npos) << error;
    EXPECT_FALSE(test::exists(dir.file("Other.app")));
}

TEST(RemoveTree, RemovesReadOnlyFoldersWithoutFollowingLinks)
{
    test::TempDir dir;
    writeFile(dir.file("outside/keep.txt"), "kalsın");
    // outside is read-only and is reached from the bundle through an absolute link, so any chmod
    // or delete that follows the link would show up in the checks below.
    ASSERT_EQ(chmod(dir.file("outside").c_str(), 0555), 0);
    writeFile(dir.file("B.app/Contents/Resources/file"), "x");
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("B.app/Contents/out").c_str()), 0);
    // Resources and Contents are made 0555, so their entries cannot be unlinked unless removeTree
    // first gives back write access to those folders.
    ASSERT_EQ(chmod(dir.file("B.app/Contents/Resources").c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.file("B.app/Contents").c_str(), 0555), 0);

    // Success means the link was removed as a link: keep.txt survives and outside keeps its 0555
    // mode, so removeTree neither descended through the link nor changed modes beyond it.
    removeTree(dir.file("B.app"));
    EXPECT_FALSE(test::exists(dir.file("B.app")));
    EXPECT_EQ(test::readFile(dir.file("outside/keep.txt")), "kalsın");
    struct stat st { };
    ASSERT_EQ(stat(dir.file("outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    removeTree(dir.file("missing")); // nothing there: nothing happens
}

TEST(ExchangePaths, SwapsTwoFoldersInOneStep)
{
    test::TempDir dir;
    writeFile(dir.file("a/which"), "a");
    writeFile(dir.file("b/which"), "b");
    // After a successful swap, each path holds the other's former content.
    ASSERT_TRUE(exchangePaths(dir.file("a"), dir.file("b")));
    EXPECT_EQ(test::readFile(dir.file("a/which")), "b");
    EXPECT_EQ(test::readFile(dir.file("b/which")), "a");
    // With a missing partner the exchange fails, and the folder that does exist keeps the content
    // it had, as the next check confirms.
    EXPECT_FALSE(exchangePaths(dir.file("a"), dir.file("missing")));
    EXPECT_EQ(test::readFile(dir.file("a/which")), "b");
}

} // namespace
} // namespace tarvo2
