#include "app/app_test_support.h"
#include "app/single_instance.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>

namespace tarvo2 {
namespace {

class SingleInstanceTest : public ::testing::Test, public test::WithApplication {
protected:
    // What a second window started on `gameDir` finds, asked on a thread of its own as another
    // program would ask, while this thread serves the first window.
    bool secondWindowHandsOver(const std::string& gameDir)
    {
        std::future<bool> second = std::async(std::launch::async, [gameDir] {
            SingleInstance instance(gameDir);
            return instance.handedToFirst();
        });
        EXPECT_TRUE(test::processEventsUntil(
            [&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return second.get();
    }

    test::TempDir games;
};

// One window per user and game folder: a second window on the folder brings the first one to the
// front and ends; a window on another folder starts on its own.
TEST_F(SingleInstanceTest, ASecondWindowOnTheFolderBringsTheFirstToTheFront)
{
    const std::string folder = games.file("a");
    const std::string other = games.file("b");
    test::writeFile(folder + "/x", "");
    test::writeFile(other + "/x", "");

    EXPECT_FALSE(secondWindowHandsOver(folder)) << "no window yet";
    SingleInstance first(folder);
    int raised = 0;
    ASSERT_TRUE(first.listen([&raised] { ++raised; }));

    EXPECT_TRUE(secondWindowHandsOver(folder));
    EXPECT_TRUE(test::processEventsUntil([&] { return raised == 1; }));
    // Another spelling of the same folder is the same folder.
    EXPECT_TRUE(secondWindowHandsOver(folder + "/"));
    EXPECT_TRUE(test::processEventsUntil([&] { return raised == 2; }));

    EXPECT_FALSE(secondWindowHandsOver(other));
    EXPECT_EQ(raised, 2);
    EXPECT_NE(SingleInstance::serverName(folder), SingleInstance::serverName(other));
}

// A launcher that updated itself starts its new build and ends only once it has started: the new
// build finds the old window still holding the folder's name, and must not hand itself over to it
// (both would end). Here this program is the old window, and the real launcher its new build.
TEST_F(SingleInstanceTest, TheBuildALauncherStartsDoesNotHandItselfOverToIt)
{
    const std::string folder = games.file("game");
    test::writeFile(folder + "/x", "");
    SingleInstance old(folder);
    int raised = 0;
    ASSERT_TRUE(old.listen([&raised] { ++raised; }));

    test::ChildProcess next({ std::string(TARVO2_BINARY_DIR) + "/src/app/tarvo2-launcher" },
        { "VUREK2_LAUNCHER_DIR=" + folder, "VUREK2_LAUNCHER_BASE=http://127.0.0.1:9",
            "QT_QPA_PLATFORM=offscreen", "XDG_STATE_HOME=" + games.file("state") });
    ASSERT_TRUE(next.started());
    // The new build goes on to its first update run, which takes the folder's lock; handed over,
    // it would bring this window to the front and end instead.
    const std::string lock = folder + "/launcher.lock";
    auto ended = [&next] { return next.waitAtMost(std::chrono::milliseconds(0)).has_value(); };
    EXPECT_TRUE(
        test::processEventsUntil([&] { return raised > 0 || ended() || std::filesystem::exists(lock); }));
    EXPECT_EQ(raised, 0);
    EXPECT_FALSE(ended()) << next.output();
    EXPECT_TRUE(std::filesystem::exists(lock));
    next.signal(SIGTERM);
    next.wait();
}

} // namespace
} // namespace tarvo2
