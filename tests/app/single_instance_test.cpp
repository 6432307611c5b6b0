#include "app/app_test_support.h"
#include "app/single_instance.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tarvo2
