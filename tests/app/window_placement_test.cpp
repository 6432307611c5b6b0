#include "app/window_placement.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvo2 {
namespace {

TEST(WindowPlacement, CentredWhereItFitsAndTopLeftFirstWhereItDoesNot)
{
    // The launcher window: 960 x 560 content under a 25-point menu bar.
    const QSize window(960, 585);
    struct Row {
        const char* screen;
        QRect area;
        QPoint expected;
    };
    const std::vector<Row> rows = {
        { "1920 x 1080", { 0, 0, 1920, 1080 }, { 480, 247 } },
        { "1920 x 1080 with a 32-point panel on top", { 0, 32, 1920, 1048 }, { 480, 263 } },
        { "exactly the window's size", { 0, 0, 960, 585 }, { 0, 0 } },
        // 1024 x 600 at a scale of 1.25: 819 x 480 points. Centring gave (-70, -52), which put the
        // title bar and the menus off screen.
        { "1024 x 600 at 1.25", { 0, 0, 819, 480 }, { 0, 0 } },
        { "1024 x 600 at 1.25 with a panel on the left", { 48, 0, 771, 480 }, { 48, 0 } },
        { "wide but low", { 0, 0, 1366, 500 }, { 203, 0 } },
        { "narrow but tall", { 0, 0, 800, 1280 }, { 0, 347 } },
        { "a second screen to the left", { -1280, 0, 1280, 1024 }, { -1120, 219 } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.screen);
        const QPoint p = windowPosition(row.area, window);
        EXPECT_EQ(p.x(), row.expected.x());
        EXPECT_EQ(p.y(), row.expected.y());
        // Never above or left of the free area, so the title bar and the menu bar stay reachable.
        EXPECT_GE(p.x(), row.area.left());
        EXPECT_GE(p.y(), row.area.top());
    }
}

TEST(WindowPlacement, ContentScaledDownOnlyWhereTheWindowDoesNotFit)
{
    // 960 x 560 content; around it a 25-point menu bar and, where named, a 30-point title bar.
    const QSize content(960, 560);
    struct Row {
        const char* screen;
        QRect area;
        QSize around;
        double expected;
    };
    const std::vector<Row> rows = {
        { "1920 x 1080", { 0, 0, 1920, 1080 }, { 0, 55 }, 1.0 },
        { "exactly the window's size", { 0, 0, 960, 585 }, { 0, 25 }, 1.0 },
        { "1024 x 600 at 1.25 without a frame", { 0, 0, 819, 480 }, { 0, 25 }, 455.0 / 560 },
        { "1024 x 600 at 1.25 with a title bar", { 0, 0, 819, 480 }, { 0, 55 }, 425.0 / 560 },
        { "1024 x 600 at 1.25, a panel on the left", { 48, 0, 771, 480 }, { 0, 25 }, 771.0 / 960 },
        { "1024 x 768 with a 4-point frame", { 0, 0, 1024, 768 }, { 8, 59 }, 1.0 },
        { "1366 x 768 at 1.5", { 0, 0, 910, 512 }, { 0, 55 }, 457.0 / 560 },
        { "far too small: no smaller than half", { 0, 0, 320, 240 }, { 0, 25 }, kMinimumContentScale },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.screen);
        const double scale = contentScale(row.area, row.around, content);
        EXPECT_DOUBLE_EQ(scale, row.expected);
        if (scale > kMinimumContentScale) {
            EXPECT_LE(content.width() * scale + row.around.width(), row.area.width());
            EXPECT_LE(content.height() * scale + row.around.height(), row.area.height() + 1e-9);
        }
    }
}

} // namespace
} // namespace tarvo2
