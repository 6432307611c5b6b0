/*
 * Checks the bottom bar's pure geometry. It covers conversion between bottom-left frames (y counts
 * up from the content's bottom edge) and top-left ones, and the starting frames derived from the
 * more menu's width. It also checks how layoutBar fits the status, progress and detail lines left
 * of whichever buttons and link are shown. Each case builds frames with initialBarFrames, sets the
 * hidden flags and calls layoutBar.
 */
#include "app/bar_layout.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarvo2 {

// Lets gtest print a BarRect in a failed EXPECT_EQ; it lives in namespace tarvo2 so
// argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const BarRect& r)
{
    return out << "(" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ")";
}

namespace {

TEST(BarLayout, ConvertsBottomLeftFramesToTopLeftAndBack)
{
    // The bottom box hugs the bottom edge; the play button sits 28 points above it.
    EXPECT_EQ(toTopLeft({ 0, 0, 960, 110 }), (TopLeftRect { 0, 450, 960, 110 }));
    // The content is 560 high, so top-left y is 560 − y − h: 560 − 28 − 52 gives 480.
    EXPECT_EQ(toTopLeft({ 772, 28, 120, 52 }), (TopLeftRect { 772, 480, 120, 52 }));
    EXPECT_EQ(toTopLeft({ 24, 130, 316, 268 }), (TopLeftRect { 24, 162, 316, 268 }));
    EXPECT_EQ(fromTopLeft(toTopLeft({ 28, 66, 590, 22 })), (BarRect { 28, 66, 590, 22 }));
}

struct ButtonCase {
    double menuWidth;
    BarRect play;
    BarRect menu;
    BarRect retry;
};

TEST(BarLayout, SplitButtonWidthFollowsTheMoreMenu)
{
    // The split button is at least 160 wide: a 40-wide menu half plus the play half. A wider menu
    // makes the whole button its width rounded up, so 160.01 gives play 121 and 201.3 gives play
    // 162. Retry stays 136 left of play.
    const std::vector<ButtonCase> cases = {
        { 0, { 772, 28, 120, 52 }, { 892, 28, 40, 52 }, { 636, 34, 120, 40 } },
        { 150, { 772, 28, 120, 52 }, { 892, 28, 40, 52 }, { 636, 34, 120, 40 } },
        { 160, { 772, 28, 120, 52 }, { 892, 28, 40, 52 }, { 636, 34, 120, 40 } },
        { 160.01, { 771, 28, 121, 52 }, { 892, 28, 40, 52 }, { 635, 34, 120, 40 } },
        { 201.3, { 730, 28, 162, 52 }, { 892, 28, 40, 52 }, { 594, 34, 120, 40 } },
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE("menu width " + std::to_string(c.menuWidth));
        BarFrames f = initialBarFrames(c.menuWidth, 200, 17);
        EXPECT_EQ(f.play, c.play);
        EXPECT_EQ(f.menu, c.menu);
        EXPECT_EQ(f.retry, c.retry);
        // The split button ends 28 points from the right edge; the retry button is centred on it.
        EXPECT_EQ(f.menu.right(), 932);
        EXPECT_EQ(f.play.right(), f.menu.x);
        EXPECT_EQ(f.retry.y + f.retry.h / 2, f.play.y + f.play.h / 2);
        layoutBar(f);
        EXPECT_EQ(f.play, c.play) << "layout never moves the buttons";
    }
}

struct LayoutCase {
    const char* name;
    double menuWidth;
    bool retryShown;
    bool linkShown;
    double textRight; // where status, bar and detail end without the link
    double statusRight; // where the status line ends
};

TEST(BarLayout, TextColumnEndsLeftOfTheVisibleButtons)
{
    const double linkWidth = 231, linkHeight = 17;
    // textRight is the anchor button's x less 24: 772 − 24 = 748 beside play, 636 − 24 = 612
    // beside retry. A shown link narrows only the status line, by its width plus a 12-point gap.
    const std::vector<LayoutCase> cases = {
        { "play only", 160, false, false, 748, 748 },
        { "retry shown", 160, true, false, 612, 612 },
        { "wide menu", 201.3, false, false, 706, 706 },
        { "link, play only", 160, false, true, 748, 748 - linkWidth - 12 },
        { "link and retry", 160, true, true, 612, 612 - linkWidth - 12 },
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        BarFrames f = initialBarFrames(c.menuWidth, linkWidth, linkHeight);
        f.retryHidden = !c.retryShown;
        f.linkHidden = !c.linkShown;
        layoutBar(f);

        EXPECT_EQ(f.bar, (BarRect { 28, 40, c.textRight - 28, 18 }));
        EXPECT_EQ(f.detail, (BarRect { 28, 16, c.textRight - 28, 18 }));
        EXPECT_EQ(f.status, (BarRect { 28, 66, c.statusRight - 28, 22 }));
        // The link ends 24 points left of the anchor button and is centred on the status line.
        const BarRect& anchor = c.retryShown ? f.retry : f.play;
        EXPECT_EQ(f.link.right(), anchor.x - 24);
        EXPECT_EQ(f.link.y + f.link.h / 2, f.status.y + f.status.h / 2);
        EXPECT_EQ(f.link.w, linkWidth);
        EXPECT_EQ(f.link.h, linkHeight);
        if (c.linkShown) {
            EXPECT_EQ(f.status.right(), f.link.x - 12);
        }

        // layoutBar run again on its own output must leave every frame unchanged.
        BarFrames again = f;
        layoutBar(again);
        EXPECT_EQ(again.status, f.status);
        EXPECT_EQ(again.bar, f.bar);
        EXPECT_EQ(again.detail, f.detail);
        EXPECT_EQ(again.link, f.link);
    }
}

TEST(BarLayout, HidingTheRetryButtonAndLinkWidensTheLinesAgain)
{
    BarFrames f = initialBarFrames(160, 231, 17);
    f.retryHidden = false;
    f.linkHidden = false;
    layoutBar(f);
    f.retryHidden = true;
    f.linkHidden = true;
    layoutBar(f);
    // Each line returns to the play-only width, 748 − 28 = 720, so layoutBar must not keep the
    // narrower widths of the pass before.
    EXPECT_EQ(f.status.w, 720);
    EXPECT_EQ(f.bar.w, 720);
    EXPECT_EQ(f.detail.w, 720);
}

} // namespace
} // namespace tarvo2
