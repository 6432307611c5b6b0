/*
 * Tests resolution titles and the settings pop-up. parseResolution and resolutionTitle convert
 * between sizes and "W × H" titles, truncateToInt64 turns parsed doubles into saveable integers,
 * displayModesFrom filters and orders the screen's modes, and fillSettingsPick builds the pop-up's
 * titles and selected index. It works from window mode, the space the screen offers, the file's
 * size and an optionally remembered title. Titles it produces feed back in as the remembered title
 * and, through parseResolution and truncateToInt64, into a save, which the round-trip tests check.
 */
#include "settings/resolution_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using tarvo2::Size;

namespace {

// Space, multiplication sign, space: the only separator parseResolution splits on.
const std::string X = " \u00D7 ";
// The suffix that marks the entry fitting the screen; parsing ignores it as trailing text of the
// second number.
const std::string kNote = "  (ekrana sığdır)";

std::string t(int w, int h)
{
    return std::to_string(w) + X + std::to_string(h);
}

// ---- Titles ----------------------------------------------------------------------------------

struct ParseCase {
    std::string title;
    Size size;
};

TEST(ResolutionTitle, ParsesTheLeadingNumbersOfExactlyTwoPieces)
{
    // The title must split on X into exactly two pieces, or it gives 0 × 0. Each piece gives its
    // leading decimal number, or 0 when it does not start with one, so "1280 x 720" and three
    // pieces both give 0 × 0.
    const std::vector<ParseCase> cases = {
        { t(1280, 720), { 1280, 720 } },
        { t(1918, 1050) + kNote, { 1918, 1050 } },
        { "1280.75" + X + "720.5", { 1280.75, 720.5 } },
        { "1280px" + X + "720 Hz", { 1280, 720 } },
        { "-5" + X + "768", { -5, 768 } },
        { "abc" + X + "768", { 0, 768 } },
        { X + "768", { 0, 768 } },
        { "1280\u00D7720", { 0, 0 } },
        { "1280 x 720", { 0, 0 } },
        { t(1, 2) + X + "3", { 0, 0 } },
        { "", { 0, 0 } },
    };
    for (const ParseCase& c : cases) {
        const Size got = tarvo2::parseResolution(c.title);
        EXPECT_EQ(got.w, c.size.w) << c.title;
        EXPECT_EQ(got.h, c.size.h) << c.title;
    }
}

TEST(ResolutionTitle, FormatsWholeNumbersWithTheMultiplicationSign)
{
    EXPECT_EQ(tarvo2::resolutionTitle({ 1280, 720 }), "1280 \u00D7 720");
    // Formatting rounds to the nearest whole number (719.6 becomes 720), unlike truncateToInt64.
    EXPECT_EQ(tarvo2::resolutionTitle({ 1280.4, 719.6 }), "1280 \u00D7 720");
    EXPECT_EQ(tarvo2::parseResolution(tarvo2::resolutionTitle({ 3840, 2160 })), (Size { 3840, 2160 }));
}

TEST(ResolutionTitle, TruncatesToWholeNumbersAndSaturates)
{
    // Truncation goes toward zero (-1.5 gives -1), saturates at the int64 limits for huge or
    // infinite values, and maps NaN to 0.
    EXPECT_EQ(tarvo2::truncateToInt64(1280.9), 1280);
    EXPECT_EQ(tarvo2::truncateToInt64(-1.5), -1);
    EXPECT_EQ(tarvo2::truncateToInt64(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(tarvo2::truncateToInt64(-INFINITY), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(tarvo2::truncateToInt64(NAN), 0);
    // A title with a number too long for a double still parses, and a save then refuses it.
    const Size huge = tarvo2::parseResolution(std::string(400, '9') + X + "768");
    EXPECT_EQ(tarvo2::truncateToInt64(huge.w), std::numeric_limits<int64_t>::max());
}

// ---- Display modes ---------------------------------------------------------------------------

TEST(DisplayModes, KeepsLargeEnoughModesOnceInSizeOrder)
{
    // Modes under 800 × 600 are dropped (799 × 600, 1024 × 576, 640 × 480) and duplicates are kept
    // once. The rest are ordered by width, then height, both descending, so 1920 × 1200 comes
    // before 1920 × 1080.
    const std::vector<Size> raw = { { 1280, 1024 }, { 640, 480 }, { 1920, 1080 }, { 1280, 1024 },
        { 800, 600 }, { 1920, 1200 }, { 1024, 576 }, { 799, 600 }, { 1280, 720 } };
    const std::vector<Size> expected
        = { { 1920, 1200 }, { 1920, 1080 }, { 1280, 1024 }, { 1280, 720 }, { 800, 600 } };
    EXPECT_EQ(tarvo2::displayModesFrom(raw), expected);
}

TEST(DisplayModes, FallsBackWhenNoModeIsLeft)
{
    // When filtering leaves nothing, whether the input is empty or too small, this fixed list is
    // returned.
    const std::vector<Size> fallback = { { 1920, 1080 }, { 1440, 900 }, { 1280, 800 }, { 1024, 768 } };
    EXPECT_EQ(tarvo2::displayModesFrom({}), fallback);
    EXPECT_EQ(tarvo2::displayModesFrom({ { 640, 480 }, { 1024, 599 } }), fallback);
}

// ---- Filling the pop-up ----------------------------------------------------------------------

const std::vector<Size> kModes
    = { { 2560, 1440 }, { 1920, 1080 }, { 1680, 1050 }, { 1280, 800 }, { 1024, 768 } };

struct PickCase {
    const char* name;
    bool windowed;
    // The space the screen offers, possibly fractional; noScreenFit() or an infinite size means no
    // screen is known.
    Size fit;
    std::string current;
    // The title selected before a mode toggle; when present, it picks the selection by its numbers
    // instead of current.
    std::optional<std::string> remembered;
    std::vector<std::string> titles;
    int selected;
};

TEST(SettingsPick, OffersTheRightSizesAndSelection)
{
    // The built-in sizes that fit 1920 × 1080. The first entry is the fit itself with the note,
    // because it equals a built-in size and is listed once.
    const std::vector<std::string> fitsIn1920x1080 = { t(1920, 1080) + kNote, t(1680, 1050), t(1600, 900),
        t(1440, 900), t(1366, 768), t(1280, 960), t(1280, 800), t(1280, 720), t(1152, 864), t(1024, 768) };
    // All 16 built-in sizes, largest first; index 12 is 1280 × 800 and index 15 is 1024 × 768.
    std::vector<std::string> allBuiltIn = { t(3840, 2160), t(3200, 1800), t(2560, 1600), t(2560, 1440),
        t(2048, 1152), t(1920, 1200), t(1920, 1080), t(1680, 1050), t(1600, 900), t(1440, 900), t(1366, 768),
        t(1280, 960), t(1280, 800), t(1280, 720), t(1152, 864), t(1024, 768) };
    std::vector<std::string> allBuiltInAndFile = allBuiltIn;
    allBuiltInAndFile.insert(allBuiltInAndFile.begin(), t(5120, 2880));
    const std::vector<std::string> modes
        = { t(2560, 1440), t(1920, 1080), t(1680, 1050), t(1280, 800), t(1024, 768) };

    // In window mode, a fit of at least 800 × 600 is floored and listed first with the note,
    // followed by the built-ins no larger than the unfloored fit. In full screen, the modes are
    // listed. The file's size goes on top when its width is positive, it is not already listed,
    // and (in window mode) it fits. An empty list falls back to 1024 × 768. For example, fit
    // 1366.8 × 767.5 yields 1366 × 767 with the note, drops 1366 × 768 since 768 > 767.5, and
    // keeps 1280 × 720.
    const std::vector<PickCase> cases = {
        { "a fit equal to a built-in size is offered once, with the note", true, { 1920, 1080 }, t(1024, 768),
            std::nullopt, fitsIn1920x1080, 9 },
        { "the fit is floored and built-ins must fit the unfloored fit", true, { 1366.8, 767.5 },
            t(1366, 767), std::nullopt, { t(1366, 767) + kNote, t(1280, 720) }, 0 },
        { "a fit narrower than 800: only the file's size when it fits", true, { 790, 1000 }, t(700, 900),
            std::nullopt, { t(700, 900) }, 0 },
        { "a fit narrower than 800 and a file size that does not fit", true, { 790, 1000 }, t(1024, 768),
            std::nullopt, { t(1024, 768) }, 0 },
        { "a fit lower than 600", true, { 1920, 599 }, t(1920, 1080), std::nullopt, { t(1024, 768) }, 0 },
        { "window mode, file size larger than the fit: not offered, first item selected", true, { 1440, 870 },
            t(1920, 1080), std::nullopt,
            { t(1440, 870) + kNote, t(1366, 768), t(1280, 800), t(1280, 720), t(1152, 864), t(1024, 768) },
            0 },
        { "window mode, file size that fits but is not built in: on top and selected", true, { 1920, 1080 },
            t(1000, 700), std::nullopt,
            [&] {
                auto v = fitsIn1920x1080;
                v.insert(v.begin(), t(1000, 700));
                return v;
            }(),
            0 },
        { "full screen, file size that is not a mode: on top and selected", false, { 1440, 870 },
            t(1600, 1000), std::nullopt,
            [&] {
                auto v = modes;
                v.insert(v.begin(), t(1600, 1000));
                return v;
            }(),
            0 },
        { "full screen, file size larger than the fit is still offered", false, { 800, 570 }, t(3840, 2160),
            std::nullopt,
            [&] {
                auto v = modes;
                v.insert(v.begin(), t(3840, 2160));
                return v;
            }(),
            0 },
        { "full screen, file size that is a mode is selected in place", false, { 1440, 870 }, t(1680, 1050),
            std::nullopt, modes, 2 },
        { "file width 0 is never inserted", false, { 1920, 1080 }, "0" + X + "768", std::nullopt, modes, 0 },
        { "negative file width is never inserted", true, { 790, 1000 }, "-5" + X + "768", std::nullopt,
            { t(1024, 768) }, 0 },
        { "toggle to full screen keeps the fit entry's size", false, { 1920, 1080 }, t(1024, 768),
            t(1920, 1080) + kNote, modes, 1 },
        { "toggle to full screen without the remembered size selects the first", false, { 1920, 1080 },
            t(1024, 768), t(1600, 900), modes, 0 },
        { "toggle to window mode keeps a size that fits", true, { 1920, 1080 }, t(1024, 768), t(1280, 800),
            fitsIn1920x1080, 6 },
        { "toggle back selects the fit entry by its numbers", true, { 1920, 1080 }, t(1024, 768),
            t(1920, 1080), fitsIn1920x1080, 0 },
        { "no screen: every built-in size, no fit entry", true, tarvo2::noScreenFit(), t(1280, 800),
            std::nullopt, allBuiltIn, 12 },
        { "no screen: the file's size is offered on top", true, tarvo2::noScreenFit(), t(5120, 2880),
            std::nullopt, allBuiltInAndFile, 0 },
        { "an infinite fit counts as no screen", true, { INFINITY, INFINITY }, t(1024, 768), std::nullopt,
            allBuiltIn, 15 },
    };
    for (const PickCase& c : cases) {
        // Each case passes the same kModes, so the full-screen lists differ only by an inserted
        // file size.
        const tarvo2::SettingsPick pick
            = tarvo2::fillSettingsPick(c.windowed, c.fit, c.current, c.remembered, kModes);
        EXPECT_EQ(pick.titles, c.titles) << c.name;
        EXPECT_EQ(pick.selectedIndex, c.selected) << c.name;
    }
}

TEST(SettingsPick, TogglingTwiceReturnsToTheChosenSize)
{
    const Size fit { 1680, 1020 };
    const std::string current = t(1024, 768);
    auto window = tarvo2::fillSettingsPick(true, fit, current, std::nullopt, kModes);
    ASSERT_EQ(window.titles[window.selectedIndex], t(1024, 768));

    // Selects 1280 × 800 by its numbers, as a user choice would, before toggling to full screen
    // with that title remembered.
    window.selectedIndex = tarvo2::indexOfResolution(window.titles, { 1280, 800 });
    ASSERT_GE(window.selectedIndex, 0);
    const auto full
        = tarvo2::fillSettingsPick(false, fit, current, window.titles[window.selectedIndex], kModes);
    EXPECT_EQ(full.titles[full.selectedIndex], t(1280, 800));
    // Toggling back with the full-screen choice remembered must rebuild the same window list and
    // the same selection.
    const auto back = tarvo2::fillSettingsPick(true, fit, current, full.titles[full.selectedIndex], kModes);
    EXPECT_EQ(back.titles, window.titles);
    EXPECT_EQ(back.selectedIndex, window.selectedIndex);
}

TEST(SettingsPick, SavingTheFitEntryUsesItsNumbersWithoutTheNote)
{
    // 5000 × 5000 does not fit, so the fit entry is selected. Its title floors 1918.9 × 1050.2,
    // and parsing it ignores the note, so a save gets 1918 × 1050.
    const auto pick = tarvo2::fillSettingsPick(true, { 1918.9, 1050.2 }, t(5000, 5000), std::nullopt, kModes);
    ASSERT_EQ(pick.selectedIndex, 0);
    const std::string& title = pick.titles[0];
    EXPECT_EQ(title, t(1918, 1050) + kNote);
    const Size size = tarvo2::parseResolution(title);
    EXPECT_EQ(tarvo2::truncateToInt64(size.w), 1918);
    EXPECT_EQ(tarvo2::truncateToInt64(size.h), 1050);
}

TEST(SettingsPick, IndexOfResolutionFindsTheFirstMatchingTitle)
{
    const std::vector<std::string> titles = { "oops", t(1280, 800) + kNote, t(1280, 800), t(1024, 768) };
    // Matching compares parsed numbers, so the entry with the note matches first; the result is
    // the first match, or -1 when there is none or the list is empty.
    EXPECT_EQ(tarvo2::indexOfResolution(titles, { 1280, 800 }), 1);
    EXPECT_EQ(tarvo2::indexOfResolution(titles, { 1024, 768 }), 3);
    EXPECT_EQ(tarvo2::indexOfResolution(titles, { 0, 0 }), 0); // "oops" parses to 0 × 0
    EXPECT_EQ(tarvo2::indexOfResolution(titles, { 800, 600 }), -1);
    EXPECT_EQ(tarvo2::indexOfResolution({}, { 1024, 768 }), -1);
}

} // namespace
