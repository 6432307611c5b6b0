#include "selfupdate/bundle.h"

#include "selfupdate/bundle_maker.h"
#include "selfupdate/seal.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace tarvo2 {
namespace {

using test::writeFile;

// A binary property list made by libplist itself.
std::string binaryPlist(const std::vector<std::pair<std::string, plist_t>>& items)
{
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : items)
        plist_dict_set_item(dict, key.c_str(), value);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    std::string result(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(dict);
    return result;
}

TEST(InfoPlist, ReadsStringsFromXmlAndBinaryPropertyLists)
{
    test::TempDir dir;
    std::string exe = "Tarvo2";
    writeFile(dir.file("xml.plist"), test::infoPlistXml(&exe, "2.4.1"));
    writeFile(dir.file("bin.plist"),
        binaryPlist({ { "CFBundleExecutable", plist_new_string("Tarvo2 Launcher") },
            { "CFBundleShortVersionString", plist_new_string("3.0") },
            { "CFBundleVersion", plist_new_uint(7) } }));
    ASSERT_EQ(test::readFile(dir.file("bin.plist")).rfind("bplist00", 0), 0u);
    writeFile(dir.file("array.plist"),
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>");
    writeFile(dir.file("garbage.plist"), "<plist><dict><key>CFBundleExecutable");
    writeFile(dir.file("empty.plist"), "");

    struct Case {
        std::string file;
        std::string key;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        { "xml.plist", "CFBundleExecutable", "Tarvo2" },
        { "xml.plist", "CFBundleShortVersionString", "2.4.1" },
        { "xml.plist", "CFBundleIdentifier", std::nullopt },
        { "bin.plist", "CFBundleExecutable", "Tarvo2 Launcher" },
        { "bin.plist", "CFBundleShortVersionString", "3.0" },
        { "bin.plist", "CFBundleVersion", std::nullopt },  // a number, not a string
        { "array.plist", "CFBundleExecutable", std::nullopt },
        { "garbage.plist", "CFBundleExecutable", std::nullopt },
        { "empty.plist", "CFBundleExecutable", std::nullopt },
        { "missing.plist", "CFBundleExecutable", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + c.key);
        EXPECT_EQ(infoPlistString(dir.file(c.file), c.key), c.value);
    }

    writeFile(dir.file("B.app/Contents/Info.plist"), test::infoPlistXml(&exe, "2.4.1"));
    EXPECT_EQ(bundleVersion(dir.file("B.app")), "2.4.1");
    EXPECT_EQ(bundleVersion(dir.file("None.app")), "?");
}

TEST(RunningBundleTest, FindsTheBundleOnlyFromContentsMacOS)
{
    struct Case {
        std::string executable;
        std::string bundle;
        std::string extension;
    };
    const std::vector<Case> cases = {
        { "/opt/Tarvo2.app/Contents/MacOS/Tarvo2", "/opt/Tarvo2.app", "app" },
        { "/home/a/Oyunlar/Tarvo2 Launcher.app/Contents/MacOS/tarvo2", "/home/a/Oyunlar/Tarvo2 Launcher.app", "app" },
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
    ASSERT_TRUE(self);
    EXPECT_NE(pathExtension(self->bundlePath), "app");
    EXPECT_TRUE(test::exists(self->executablePath));
}

TEST(CanReplaceBundle, NeedsWriteAccessAndNoTranslocation)
{
    test::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("Tarvo2.app").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("AppTranslocation").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("AppTranslocation/Tarvo2.app").c_str(), 0755), 0);
    EXPECT_TRUE(canReplaceBundle(dir.file("Tarvo2.app")));
    EXPECT_FALSE(canReplaceBundle(dir.file("AppTranslocation/Tarvo2.app")));
    EXPECT_FALSE(canReplaceBundle(dir.file("Missing.app")));
    EXPECT_FALSE(canReplaceBundle(dir.file("missing-folder/Tarvo2.app")));
}

TEST(CopyTree, KeepsModesAndLinksAndRefusesSpecialFiles)
{
    test::TempDir dir;
    std::string from = dir.file("Tarvo2.app");
    test::makeBundle(from, "#!/bin/sh\n");
    ASSERT_EQ(chmod((from + "/Contents/Resources").c_str(), 0750), 0);
    ASSERT_EQ(chmod((from + "/Contents/Resources/feature.txt").c_str(), 0604), 0);

    std::string error;
    ASSERT_TRUE(copyTree(from, dir.file("Tarvo2.app.new"), &error)) << error;
    EXPECT_EQ(describeBundle(dir.file("Tarvo2.app.new")), describeBundle(from));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("Tarvo2.app.new/Contents/Resources").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat(dir.file("Tarvo2.app.new/Contents/Resources/feature.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    ASSERT_EQ(lstat(dir.file("Tarvo2.app.new/Contents/current-feature").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    EXPECT_FALSE(copyTree(from, dir.file("Tarvo2.app.new"), &error));  // never into an existing path

    ASSERT_EQ(mkfifo((from + "/Contents/pipe").c_str(), 0644), 0);
    EXPECT_FALSE(copyTree(from, dir.file("Other.app"), &error));
    EXPECT_NE(error.find("pipe"), std::string::npos) << error;
    EXPECT_FALSE(test::exists(dir.file("Other.app")));
}

TEST(RemoveTree, RemovesReadOnlyFoldersWithoutFollowingLinks)
{
    test::TempDir dir;
    writeFile(dir.file("outside/keep.txt"), "kalsın");
    ASSERT_EQ(chmod(dir.file("outside").c_str(), 0555), 0);
    writeFile(dir.file("B.app/Contents/Resources/file"), "x");
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("B.app/Contents/out").c_str()), 0);
    ASSERT_EQ(chmod(dir.file("B.app/Contents/Resources").c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.file("B.app/Contents").c_str(), 0555), 0);

    removeTree(dir.file("B.app"));
    EXPECT_FALSE(test::exists(dir.file("B.app")));
    EXPECT_EQ(test::readFile(dir.file("outside/keep.txt")), "kalsın");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    removeTree(dir.file("missing"));  // nothing there: nothing happens
}

TEST(ExchangePaths, SwapsTwoFoldersInOneStep)
{
    test::TempDir dir;
    writeFile(dir.file("a/which"), "a");
    writeFile(dir.file("b/which"), "b");
    ASSERT_TRUE(exchangePaths(dir.file("a"), dir.file("b")));
    EXPECT_EQ(test::readFile(dir.file("a/which")), "b");
    EXPECT_EQ(test::readFile(dir.file("b/which")), "a");
    EXPECT_FALSE(exchangePaths(dir.file("a"), dir.file("missing")));
    EXPECT_EQ(test::readFile(dir.file("a/which")), "b");
}

// The answer of startDetached, waited for with a generous safety limit (not a timing).
struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> started;

    std::function<void(bool)> callback()
    {
        return [this](bool s) {
            std::lock_guard lock(mutex);
            started = s;
            cv.notify_all();
        };
    }
    std::optional<bool> wait()
    {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(20), [this] { return started.has_value(); });
        return started;
    }
};

TEST(StartDetached, StartsTheProgramInItsOwnSessionWithTheGivenEnvironment)
{
    test::TempDir dir;
    std::string script = dir.file("Tarvo2.app/Contents/MacOS/Tarvo2");
    std::string marker = dir.file("started.txt");
    // Writes its environment variable and the session it runs in.
    writeFile(script, "#!/bin/sh\nprintf '%s %s' \"$TARVO2_MARK\" \"$(ps -o sid= -p $$ | tr -d ' ')\" > \"$OUT.tmp\"\n"
                      "mv \"$OUT.tmp\" \"$OUT\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    Answer answer;
    startDetached(script, { "TARVO2_MARK=merhaba", "OUT=" + marker, "PATH=/usr/bin:/bin" }, answer.callback());
    ASSERT_EQ(answer.wait(), true);
    for (int i = 0; i < 2000 && !test::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string written = test::readFile(marker);
    ASSERT_EQ(written.rfind("merhaba ", 0), 0u) << written;
    // Its own session, not ours: it outlives the launcher's terminal and process group.
    EXPECT_NE(std::atol(written.c_str() + 8), long(getsid(0))) << written;
    EXPECT_GT(std::atol(written.c_str() + 8), 0) << written;

    Answer missing;
    startDetached(dir.file("nothing/here"), {}, missing.callback());
    EXPECT_EQ(missing.wait(), false);

    writeFile(dir.file("not-executable"), "#!/bin/sh\n");
    Answer refused;
    startDetached(dir.file("not-executable"), {}, refused.callback());
    EXPECT_EQ(refused.wait(), false);
}

}  // namespace
}  // namespace tarvo2
