/*
 * Unit tests for the panel model and the built-in catalogue, run without any widgets. They check
 * the catalogue's size and link format, the row and arrow rectangles and the point hit test, the
 * fade that carries a page turn, and the pointer and click results. Most tests build a model and
 * drive it with turnTo, arrowClick, release, pageTick or the pointer calls. They then step it
 * frame by frame with tick and inspect page, nextPage, fade and hoverRow. The helpers below build
 * synthetic catalogues and run a fade to its end.
 */
#include "ui/feature_catalogue.h"
#include "ui/feature_panel_model.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarvo2 {
namespace {

// Builds count entries, all in the given state, whose links differ only in the anchor number, and
// hands them over as a shared read-only list; a count of 0 gives an empty list.
FeatureList makeFeatures(int count, const std::string& state = "live")
{
    std::vector<FeatureEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back(
            { "Özellik " + std::to_string(i), "Açıklama", "/wiki/ozellik#n" + std::to_string(i), state });
    return std::make_shared<const std::vector<FeatureEntry>>(std::move(entries));
}

// Ticks until the fade stops (at most 1000 frames); returns the number of frames.
int runFade(FeaturePanelModel& model)
{
    int ticks = 0;
    // The cap keeps a test from hanging if animating never turns false, and the returned count
    // lets tests check how many frames a turn took, for example 24 for a full turn.
    while (model.animating() && ticks < 1000) {
        model.tick();
        ++ticks;
    }
    return ticks;
}

// Turns to the page and runs the whole fade, so the page is on screen and the model is idle before
// the caller hit-tests or clicks.
void showPage(FeaturePanelModel& model, int page)
{
    model.turnTo(page);
    runFade(model);
    ASSERT_EQ(model.page(), page);
}

// ---- Catalogue -------------------------------------------------------------------------------

bool onlyLowerLetters(const std::string& s, bool digitsAndDash)
{
    // An empty string fails, so an empty page name or an empty anchor after '#' is caught.
    if (s.empty())
        return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (digitsAndDash && ((c >= '0' && c <= '9') || c == '-'));
        if (!ok)
            return false;
    }
    return true;
}

TEST(FeatureCatalogue, HoldsLiveFeaturesFirstThenAnnouncedOnes)
{
    const std::vector<FeatureEntry>& entries = *builtInFeatures();
    // Indices 0 to 21 must be live and 22 to 31 soon; 32 entries at four rows a page fill eight
    // pages.
    ASSERT_EQ(entries.size(), 32u);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].title);
        EXPECT_EQ(entries[i].state, i < 22 ? "live" : "soon") << "entry " << i;
        EXPECT_FALSE(entries[i].title.empty());
        EXPECT_FALSE(entries[i].description.empty());
    }
    // This compares the pointers, not the contents, so it shows that each call returns the same
    // shared list.
    EXPECT_EQ(builtInFeatures(), builtInFeatures()) << "built once and shared";
}

TEST(FeatureCatalogue, LinksAreSevenOwnPagesAndTwentyFiveAnchorsOnOneCommonPage)
{
    int ownPages = 0;
    std::set<std::string> anchoredPages, anchors, links;
    for (const FeatureEntry& entry : *builtInFeatures()) {
        SCOPED_TRACE(entry.link);
        links.insert(entry.link);
        // rfind starting at 0 can only match at the start, so this is a prefix check; the rest
        // after the six characters of the prefix is split at '#' into page and anchor, and npos
        // means the entry has its own page.
        ASSERT_EQ(entry.link.rfind("/wiki/", 0), 0u);
        const std::string rest = entry.link.substr(6);
        const size_t hash = rest.find('#');
        const std::string page = rest.substr(0, hash);
        EXPECT_TRUE(onlyLowerLetters(page, false));
        if (hash == std::string::npos) {
            ++ownPages;
        } else {
            anchoredPages.insert(page);
            const std::string anchor = rest.substr(hash + 1);
            EXPECT_TRUE(onlyLowerLetters(anchor, true)) << anchor;
            anchors.insert(anchor);
        }
    }
    // The 7 own pages plus the 25 anchored entries make the 32 links, and the set shows all 32 are
    // distinct.
    EXPECT_EQ(ownPages, 7);
    EXPECT_EQ(anchoredPages.size(), 1u);
    EXPECT_EQ(anchors.size(), 25u) << "every anchored entry has its own anchor";
    EXPECT_EQ(links.size(), 32u);
}

// ---- Geometry and hit tests ------------------------------------------------------------------

TEST(FeaturePanelGeometry, StandardSize)
{
    const FeaturePanelModel model;
    EXPECT_EQ(model.pages(), 8);
    EXPECT_EQ(model.rowHeight(), 55);
    // Rows start 40 points down and stack every rowHeight, so row 3 starts at 40 + 3 * 55 = 205.
    EXPECT_EQ(model.rowRect(0), (PanelRect { 6, 40, 304, 55 }));
    EXPECT_EQ(model.rowRect(3), (PanelRect { 6, 205, 304, 55 }));
    EXPECT_EQ(model.arrowRect(false), (PanelRect { 216, 9, 22, 22 }));
    EXPECT_EQ(model.arrowRect(true), (PanelRect { 284, 9, 22, 22 }));
}

TEST(FeaturePanelGeometry, PageCountRoundsUp)
{
    // Pages are entries over four rows, rounded up: 5 entries give 2 pages, 8 give 2, and 0
    // entries give 0 pages.
    for (auto [entries, pages] :
        std::vector<std::pair<int, int>> { { 0, 0 }, { 1, 1 }, { 4, 1 }, { 5, 2 }, { 8, 2 }, { 9, 3 } }) {
        EXPECT_EQ(FeaturePanelModel(makeFeatures(entries)).pages(), pages) << entries << " entries";
    }
}

struct HitCase {
    const char* name;
    double x, y;
    int expected;
};

void checkHits(const FeaturePanelModel& model, const std::vector<HitCase>& cases)
{
    for (const HitCase& c : cases)
        EXPECT_EQ(model.hitTestPoint(c.x, c.y), c.expected) << c.name << " at (" << c.x << ", " << c.y << ")";
}

TEST(FeaturePanelHitTest, ArrowsGrowByFourPointsAndRowsFillTheirRectangles)
{
    const FeaturePanelModel model;
    // Each arrow's hit area is its 22-point box grown by 4 on every side, with the far edges open.
    // The previous arrow therefore spans x 212 to 242 and y 5 to 35, so 213 and 240.5 hit while
    // 211, 243 and y 35 miss. Rows use their half-open rectangles, so x 310 and y 260 miss.
    checkHits(model,
        {
            { "previous arrow centre", 227, 20, hit::kPreviousArrow },
            { "3 points left of previous", 213, 20, hit::kPreviousArrow },
            { "5 points left of previous", 211, 20, hit::kNothing },
            { "3 points right of previous", 240.5, 20, hit::kPreviousArrow },
            { "5 points right of previous", 243, 20, hit::kNothing },
            { "3 points above previous", 227, 6, hit::kPreviousArrow },
            { "5 points above previous", 227, 4, hit::kNothing },
            { "grown bottom edge is outside", 227, 35, hit::kNothing },
            { "just inside grown bottom edge", 227, 34.99, hit::kPreviousArrow },
            { "next arrow centre", 295, 20, hit::kNextArrow },
            { "3 points left of next", 281, 20, hit::kNextArrow },
            { "5 points right of next", 311, 20, hit::kNothing },
            { "page indicator between arrows", 260, 20, hit::kNothing },
            { "header title", 40, 20, hit::kNothing },
            { "row 0 top-left corner", 6, 40, 0 },
            { "left of row 0", 5.99, 60, hit::kNothing },
            { "row 0 last point", 309.99, 94.99, 0 },
            { "right edge is outside", 310, 60, hit::kNothing },
            { "row 1 top", 100, 95, 1 },
            { "row 3 bottom", 100, 259.99, 3 },
            { "bottom margin", 100, 260, hit::kNothing },
        });
}

TEST(FeaturePanelHitTest, OnePageHasNoArrows)
{
    const FeaturePanelModel model(makeFeatures(4));
    checkHits(model,
        {
            { "previous arrow place", 227, 20, hit::kNothing },
            { "next arrow place", 295, 20, hit::kNothing },
            { "row 3", 100, 230, 3 },
        });
}

TEST(FeaturePanelHitTest, EmptySlotsOnTheLastPageHitNothing)
{
    FeaturePanelModel model(makeFeatures(6));
    // Six entries put only entries 4 and 5 on page 1, so rows 2 and 3 there are empty slots; the
    // next arrow still hits because there are two pages.
    showPage(model, 1);
    checkHits(model,
        {
            { "row 0", 100, 60, 0 },
            { "row 1", 100, 120, 1 },
            { "empty row 2", 100, 170, hit::kNothing },
            { "empty row 3", 100, 230, hit::kNothing },
            { "next arrow", 295, 20, hit::kNextArrow },
        });
}

TEST(FeaturePanelHitTest, EmptyCatalogueHitsNothingAndNeverTurns)
{
    FeaturePanelModel model(makeFeatures(0));
    checkHits(model,
        {
            { "arrow", 295, 20, hit::kNothing },
            { "row 0", 100, 60, hit::kNothing },
        });
    // With zero pages, pageTick starts no turn and a release on the arrow place does nothing.
    EXPECT_FALSE(model.pageTick(true));
    EXPECT_EQ(model.release(295, 20).action, ClickResult::Action::Nothing);
    EXPECT_FALSE(model.animating());
}

TEST(FeaturePanelHitTest, FollowsTheSize)
{
    FeaturePanelModel model(builtInFeatures(), 400, 348);
    // Row height follows the panel height: (348 - 48) / 4 = 75, as (268 - 48) / 4 = 55 at the
    // standard size. The arrows move with the right edge, so x 379 hits the next arrow.
    EXPECT_EQ(model.rowHeight(), 75);
    EXPECT_EQ(model.hitTestPoint(379, 20), hit::kNextArrow);
    EXPECT_EQ(model.hitTestPoint(100, 339), 3);
}

// ---- Page turns and the fade -----------------------------------------------------------------

TEST(FeaturePanelFade, FullTurnTakesTwentyFourTicksAndSwitchesOnTheTwelfth)
{
    // Each tick moves fade by 0.085, down from 1 while the old page fades out and up from 0 after
    // the switch.
    FeaturePanelModel model;
    model.turnTo(1);
    EXPECT_TRUE(model.animating());
    EXPECT_EQ(model.nextPage(), 1);
    for (int i = 1; i <= 11; ++i)
        EXPECT_TRUE(model.tick());
    EXPECT_EQ(model.page(), 0) << "still fading out";
    // After 11 ticks fade is 1 - 0.935 = 0.065; the 12th tick would go below zero, so the page
    // switches on that tick.
    EXPECT_NEAR(model.fade(), 1.0 - 11 * 0.085, 1e-9);

    EXPECT_TRUE(model.tick());
    EXPECT_EQ(model.page(), 1);
    EXPECT_EQ(model.fade(), 0.0) << "-0.02 is clamped";
    EXPECT_EQ(model.nextPage(), -1);

    // Fading in, 11 ticks reach 0.935 and the 12th ends the turn at fade 1, 24 ticks in all; that
    // last tick returns false.
    for (int i = 1; i <= 11; ++i)
        EXPECT_TRUE(model.tick());
    EXPECT_LT(model.fade(), 1.0);
    EXPECT_FALSE(model.tick());
    EXPECT_EQ(model.fade(), 1.0) << "1.02 is clamped";
    EXPECT_FALSE(model.animating());
    EXPECT_EQ(model.nextPage(), -1);

    EXPECT_FALSE(model.tick()) << "idle ticks change nothing";
    EXPECT_EQ(model.fade(), 1.0);
}

TEST(FeaturePanelFade, TurnToThePageOnScreenDoesNothing)
{
    FeaturePanelModel model;
    model.turnTo(0);
    EXPECT_FALSE(model.animating());
    // Page 8 is one past the last of the eight default pages, and -1 is below the first.
    model.turnTo(8);
    model.turnTo(-1);
    EXPECT_FALSE(model.animating()) << "pages outside the catalogue are ignored";
}

TEST(FeaturePanelFade, SecondClickDuringFadeOutLandsOnPageComputedFromThePageOnScreen)
{
    FeaturePanelModel model;
    EXPECT_EQ(model.release(295, 20).action, ClickResult::Action::TurnedPage);
    for (int i = 0; i < 3; ++i)
        model.tick();
    // This second next click, three ticks into the fade-out, computes its target from page 0 on
    // screen, so the target stays 1 and the turn goes on: 24 - 3 = 21 ticks remain.
    model.release(295, 20);
    EXPECT_EQ(model.nextPage(), 1);
    EXPECT_EQ(runFade(model), 21);
    EXPECT_EQ(model.page(), 1);

    // Back during the fade-out of a forward turn: the target comes from page 1, not from 2.
    model.arrowClick(true);
    model.tick();
    model.arrowClick(false);
    runFade(model);
    EXPECT_EQ(model.page(), 0);
}

TEST(FeaturePanelFade, RequestDuringFadeInChainsOneMoreTurn)
{
    FeaturePanelModel model;
    model.turnTo(1);
    // The 15 ticks are the 12 of the fade-out plus 3 of the fade-in, so page 1 is on screen at
    // fade 0.255.
    for (int i = 0; i < 15; ++i)
        model.tick();
    ASSERT_EQ(model.page(), 1);
    model.arrowClick(true);
    EXPECT_EQ(model.nextPage(), 2);
    EXPECT_EQ(model.page(), 1) << "the page on screen does not change during the fade-in";

    // Nine more ticks make 24 and finish the fade-in; the stored request then starts a fresh full
    // turn of 24 ticks.
    for (int i = 0; i < 9; ++i)
        model.tick();
    EXPECT_EQ(model.fade(), 1.0);
    EXPECT_TRUE(model.animating()) << "the finished fade-in started the chained turn";
    EXPECT_EQ(model.nextPage(), 2);
    EXPECT_EQ(runFade(model), 24);
    EXPECT_EQ(model.page(), 2);
    EXPECT_EQ(model.nextPage(), -1);
}

TEST(FeaturePanelFade, ArrowsWrapAround)
{
    FeaturePanelModel model;
    // Previous from page 0 goes to the last page, 7, and next from page 7 goes back to 0.
    model.arrowClick(false);
    runFade(model);
    EXPECT_EQ(model.page(), 7) << "previous on the first page";
    model.arrowClick(true);
    runFade(model);
    EXPECT_EQ(model.page(), 0) << "next on the last page";
}

TEST(FeaturePanelPaging, AutomaticTurnIsSkippedInsideHiddenOrWithOnePage)
{
    {
        FeaturePanelModel model;
        model.pointerEntered(100, 60);
        // pageTick takes whether the window is visible. It starts a turn only when the pointer is
        // outside, the window is shown and there are at least two pages.
        EXPECT_FALSE(model.pageTick(true)) << "pointer inside";
        EXPECT_FALSE(model.animating());
        model.pointerExited();
        EXPECT_FALSE(model.pageTick(false)) << "window hidden";
        EXPECT_FALSE(model.animating());
        EXPECT_TRUE(model.pageTick(true));
        runFade(model);
        EXPECT_EQ(model.page(), 1);
    }
    {
        FeaturePanelModel model(makeFeatures(4));
        EXPECT_FALSE(model.pageTick(true)) << "one page";
        EXPECT_FALSE(model.animating());
    }
    {
        // Five entries make two pages, so the automatic turn from page 1 wraps to page 0.
        FeaturePanelModel model(makeFeatures(5));
        showPage(model, 1);
        EXPECT_TRUE(model.pageTick(true));
        runFade(model);
        EXPECT_EQ(model.page(), 0) << "the last page wraps to the first";
    }
}

TEST(FeaturePanelPaging, ArrowClickAlsoWorksWhileThePointerIsInside)
{
    FeaturePanelModel model;
    model.pointerEntered(295, 20);
    const ClickResult click = model.release(295, 20);
    EXPECT_EQ(click.action, ClickResult::Action::TurnedPage);
    // An arrow click asks for a 14-second delay before the next automatic turn.
    EXPECT_EQ(click.pageTimerDelaySeconds, 14);
    runFade(model);
    EXPECT_EQ(model.page(), 1);
}

// ---- Clicks and pointer ----------------------------------------------------------------------

TEST(FeaturePanelClick, RowsOpenTheEntryOfThePageOnScreen)
{
    // Row 1 spans y 95 to 150, so y 120 opens entry 1 of page 0.
    FeaturePanelModel model;
    ClickResult click = model.release(100, 120);
    EXPECT_EQ(click.action, ClickResult::Action::OpenLink);
    EXPECT_EQ(click.link, (*builtInFeatures())[1].link);
    EXPECT_FALSE(model.animating()) << "a row click does not turn";

    // After one tick the old page is still fading out, so row 0 is entry 0. After 12 more ticks
    // page 1 is on screen, and its row 0 is entry 4.
    model.turnTo(1);
    model.tick();
    EXPECT_EQ(model.release(100, 60).link, (*builtInFeatures())[0].link) << "old page while fading out";
    for (int i = 0; i < 12; ++i)
        model.tick();
    EXPECT_EQ(model.release(100, 60).link, (*builtInFeatures())[4].link) << "new page while fading in";

    EXPECT_EQ(model.release(100, 20).action, ClickResult::Action::Nothing) << "header";
}

TEST(FeaturePanelClick, EmptySlotOpensNothing)
{
    FeaturePanelModel model(makeFeatures(5));
    showPage(model, 1);
    EXPECT_EQ(model.release(100, 120).action, ClickResult::Action::Nothing);
    // rowClick returns the link of the row's entry, or an empty string for a slot with no entry.
    EXPECT_EQ(model.rowClick(1), "");
    EXPECT_EQ(model.rowClick(0), "/wiki/ozellik#n4");
}

TEST(FeaturePanelPointer, HoverCursorAndTooltipFollowTheHitCode)
{
    FeaturePanelModel model;
    struct Step {
        const char* name;
        double x, y;
        bool redraw;
        bool hand;
        const char* tooltip;
        int hover;
    };
    // redraw is true only when the hit code changes, so a move within row 0 or within the header
    // needs none. Rows and arrows get the hand cursor and a tooltip; the header gets neither.
    const std::vector<Step> steps = {
        { "enter on row 0", 100, 60, true, true, "Wikide aç", 0 },
        { "move within row 0", 120, 70, false, true, "Wikide aç", 0 },
        { "row 1", 120, 100, true, true, "Wikide aç", 1 },
        { "previous arrow", 227, 20, true, true, "Önceki", hit::kPreviousArrow },
        { "next arrow", 295, 20, true, true, "Sonraki", hit::kNextArrow },
        { "header", 40, 20, true, false, "", hit::kNothing },
        { "header again", 50, 20, false, false, "", hit::kNothing },
    };
    bool first = true;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The first step enters the panel; the later steps only move within it.
        const PointerResult result
            = first ? model.pointerEntered(step.x, step.y) : model.track(step.x, step.y);
        first = false;
        EXPECT_EQ(result.redraw, step.redraw);
        EXPECT_EQ(result.pointingHand, step.hand);
        EXPECT_EQ(result.tooltip, step.tooltip);
        EXPECT_EQ(model.hoverRow(), step.hover);
        EXPECT_TRUE(model.inside());
    }
    // The move puts the hover on row 0, so the check after leaving shows that exiting clears a
    // hovered row.
    model.track(100, 60);
    model.pointerExited();
    EXPECT_FALSE(model.inside());
    EXPECT_EQ(model.hoverRow(), hit::kNothing);
}

} // namespace
} // namespace tarvo2
