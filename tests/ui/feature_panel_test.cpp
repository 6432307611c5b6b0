#include "ui/feature_panel.h"

#include "core/base/env.h"
#include "ui/qt_test_app.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo2 {
namespace {

using test::qtApp;
using test::renderToImage;

struct Pixel {
    double r, g, b, a; // a on 0-1
};

Pixel pixelAt(const QImage& image, int x, int y)
{
    const QColor c = image.pixelColor(x, y);
    return { double(c.red()), double(c.green()), double(c.blue()), c.alphaF() };
}

// colour (0-255) with alpha a drawn over pixel below.
Pixel over(const Pixel& top, const Pixel& below)
{
    const double a = top.a + below.a * (1 - top.a);
    auto mix = [&](double t, double b) { return (t * top.a + b * below.a * (1 - top.a)) / a; };
    return { mix(top.r, below.r), mix(top.g, below.g), mix(top.b, below.b), a };
}

::testing::AssertionResult near(const Pixel& actual, const Pixel& expected, double tolerance = 3)
{
    if (std::abs(actual.r - expected.r) <= tolerance && std::abs(actual.g - expected.g) <= tolerance
        && std::abs(actual.b - expected.b) <= tolerance && std::abs(actual.a - expected.a) <= 0.012)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << "pixel (" << actual.r << ", " << actual.g << ", " << actual.b << ", " << actual.a << ") expected ("
        << expected.r << ", " << expected.g << ", " << expected.b << ", " << expected.a << ")";
}

const Pixel kCard { 8, 4, 3, 0.62 };

FeatureList makeFeatures(std::vector<FeatureEntry> entries)
{
    return std::make_shared<const std::vector<FeatureEntry>>(std::move(entries));
}

FeatureList plainFeatures(int count)
{
    std::vector<FeatureEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back({ "Özellik " + std::to_string(i), "Kısa açıklama.",
            "/wiki/ozellik#n" + std::to_string(i), "live" });
    return makeFeatures(std::move(entries));
}

// Every pixel of the area equals the card's plain fill.
::testing::AssertionResult onlyCard(const QImage& image, const QRect& area)
{
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const ::testing::AssertionResult result = near(pixelAt(image, x, y), kCard, 2);
            if (!result)
                return ::testing::AssertionFailure() << "at (" << x << ", " << y << "): " << result.message();
        }
    }
    return ::testing::AssertionSuccess();
}

class FeaturePanelTest : public ::testing::Test {
protected:
    void SetUp() override { qtApp(); }

    void sendMouse(
        FeaturePanel& panel, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::LeftButton)
    {
        const Qt::MouseButtons held
            = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
        QMouseEvent event(type, pos, panel.mapToGlobal(pos),
            type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
        QApplication::sendEvent(&panel, &event);
    }

    void click(FeaturePanel& panel, QPointF pos, Qt::MouseButton button = Qt::LeftButton)
    {
        sendMouse(panel, QEvent::MouseButtonPress, pos, button);
        sendMouse(panel, QEvent::MouseButtonRelease, pos, button);
    }

    // A panel in a shown window, with the pointer outside it; null when the window never shows.
    FeaturePanel* showInWindow(QWidget& window)
    {
        window.resize(400, 300);
        auto* panel = new FeaturePanel(&window);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return nullptr;
        QEvent leave(QEvent::Leave); // wherever the offscreen pointer is, it is outside from here on
        QApplication::sendEvent(panel, &leave);
        return panel;
    }

    void finishFade(FeaturePanel& panel)
    {
        for (int i = 0; i < 100 && panel.model().animating(); ++i)
            panel.fadeTick();
    }
};

// ---- Drawing ---------------------------------------------------------------------------------

TEST_F(FeaturePanelTest, CardFillAndBorder)
{
    FeaturePanel panel;
    ASSERT_EQ(panel.size(), QSize(316, 268));
    const QImage image = renderToImage(panel);
    EXPECT_TRUE(near(pixelAt(image, 160, 264), kCard)) << "bottom margin shows the card";
    EXPECT_LT(pixelAt(image, 0, 0).a, 0.05) << "rounded corner";

    // At two pixels per point the outer half of the border lies alone in the outermost pixels.
    const QImage sharp = renderToImage(panel, 2.0);
    EXPECT_TRUE(near(pixelAt(sharp, 316, 0), { 214, 176, 98, 0.45 }));
    EXPECT_TRUE(near(pixelAt(sharp, 0, 268), { 214, 176, 98, 0.45 }));
}

TEST_F(FeaturePanelTest, HeaderStaysWhileRowsVanishAtFadeZero)
{
    FeaturePanel panel;
    const QImage before = renderToImage(panel);
    panel.model().turnTo(1);
    for (int i = 0; i < 12; ++i)
        panel.fadeTick();
    ASSERT_EQ(panel.model().fade(), 0.0);
    ASSERT_EQ(panel.model().page(), 1);
    const QImage atSwitch = renderToImage(panel);

    // Title, rule and the previous arrow are drawn as before; the indicator now reads 2 / 8.
    EXPECT_EQ(atSwitch.copy(0, 0, 316 - 100 + 22, 40), before.copy(0, 0, 316 - 100 + 22, 40));
    EXPECT_TRUE(near(pixelAt(atSwitch, 40, 36), over({ 214, 176, 98, 0.7 - 0.7 * 24 / 284 }, kCard), 4))
        << "rule";
    EXPECT_TRUE(onlyCard(atSwitch, QRect(6, 41, 304, 218))) << "rows invisible at fade 0";
    EXPECT_FALSE(onlyCard(before, QRect(6, 41, 304, 218))) << "rows visible at fade 1";

    finishFade(panel);
    EXPECT_EQ(panel.model().fade(), 1.0);
    EXPECT_FALSE(panel.fadeTimerActive());
    EXPECT_FALSE(onlyCard(renderToImage(panel), QRect(6, 41, 304, 218)));
}

TEST_F(FeaturePanelTest, HoverHighlightsOneRowOrOneArrow)
{
    FeaturePanel panel;
    // Right of the text area (which ends at x = 302) and inside the row rectangles (which end at 310).
    const int x = 306;
    const int rowMiddle[] = { 67, 122, 177, 232 };
    const Pixel highlighted = over({ 214, 176, 98, 0.12 }, kCard);

    sendMouse(panel, QEvent::MouseMove, QPointF(100, 170));
    ASSERT_EQ(panel.model().hoverRow(), 2);
    QImage image = renderToImage(panel);
    for (int row = 0; row < 4; ++row)
        EXPECT_TRUE(near(pixelAt(image, x, rowMiddle[row]), row == 2 ? highlighted : kCard, 2))
            << "row " << row;
    EXPECT_TRUE(near(pixelAt(image, x, 97), kCard, 2)) << "highlight inset 2 points from the row's top";

    const QPoint nextBoxInside(286, 11);
    const Pixel plainBox = over({ 20, 12, 6, 0.6 }, kCard);
    EXPECT_TRUE(near(pixelAt(image, nextBoxInside.x(), nextBoxInside.y()), plainBox, 2));

    sendMouse(panel, QEvent::MouseMove, QPointF(295, 20));
    ASSERT_EQ(panel.model().hoverRow(), hit::kNextArrow);
    image = renderToImage(panel);
    EXPECT_TRUE(
        near(pixelAt(image, nextBoxInside.x(), nextBoxInside.y()), over({ 60, 38, 16, 0.9 }, kCard), 2));
    for (int row = 0; row < 4; ++row)
        EXPECT_TRUE(near(pixelAt(image, x, rowMiddle[row]), kCard, 2)) << "row " << row;
}

TEST_F(FeaturePanelTest, OnePageDrawsNeitherArrowsNorIndicator)
{
    FeaturePanel panel(plainFeatures(4));
    const QImage image = renderToImage(panel);
    EXPECT_TRUE(onlyCard(image, QRect(200, 5, 110, 30)));

    FeaturePanel paged(plainFeatures(5));
    EXPECT_FALSE(onlyCard(renderToImage(paged), QRect(200, 5, 110, 30)));
}

TEST_F(FeaturePanelTest, LastPageLeavesEmptySlotsAsCard)
{
    FeaturePanel panel(plainFeatures(5));
    panel.model().turnTo(1);
    finishFade(panel);
    const QImage image = renderToImage(panel);
    EXPECT_FALSE(onlyCard(image, QRect(6, 41, 304, 53)));
    EXPECT_TRUE(onlyCard(image, QRect(6, 96, 304, 163)));
}

// The horizontal centre of the page indicator's ink between the arrows.
double indicatorCentre(const QImage& image)
{
    int left = -1, right = -1;
    for (int y = 12; y < 28; ++y) {
        for (int x = 240; x < 283; ++x) { // clear of the arrow boxes
            if (pixelAt(image, x, y).r > 60) {
                left = left < 0 ? x : std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    return left < 0 ? -1 : (left + right + 1) / 2.0;
}

TEST_F(FeaturePanelTest, PageIndicatorStaysCentredBetweenTheArrows)
{
    FeaturePanel panel;
    const double first = indicatorCentre(renderToImage(panel));
    EXPECT_NEAR(first, 261, 1.5) << "1 / 8";
    panel.model().turnTo(7);
    while (panel.model().animating())
        panel.fadeTick();
    EXPECT_NEAR(indicatorCentre(renderToImage(panel)), first, 1.0) << "8 / 8";
}

// The columns where the badge's gold outline shows in the title line of row 0.
std::pair<int, int> badgeColumns(const QImage& image)
{
    int left = -1, right = -1;
    for (int y = 46; y < 63; ++y) {
        for (int x = 32; x < 310; ++x) { // short of the card's border
            const Pixel p = pixelAt(image, x, y);
            // The gold outline: warm (red well above blue), unlike the white title and the dark card.
            if (p.a > 0.6 && p.r > 110 && p.r - p.b > 60) {
                left = left < 0 ? x : std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    return { left, right };
}

// The rightmost column of the (whitish) title text in row 0.
int titleRight(const QImage& image, int before)
{
    int right = -1;
    for (int y = 46; y < 63; ++y) {
        for (int x = 32; x < before; ++x) {
            const Pixel p = pixelAt(image, x, y);
            if (p.r > 110 && std::abs(p.r - p.b) < 30)
                right = std::max(right, x);
        }
    }
    return right;
}

TEST_F(FeaturePanelTest, SoonBadgeFollowsTheTitleAndStaysInsideTheTextArea)
{
    FeaturePanel shortTitle(makeFeatures({ { "Kale", "Yakında.", "/wiki/kale", "soon" } }));
    QImage image = renderToImage(shortTitle);
    auto [left, right] = badgeColumns(image);
    ASSERT_GE(left, 0) << "no badge drawn";
    const int titleEnd = titleRight(image, left);
    EXPECT_GT(titleEnd, 32);
    EXPECT_LE(left - titleEnd, 12) << "the badge sits right behind the title";
    EXPECT_GT(left - titleEnd, 3);

    FeaturePanel longTitle(makeFeatures({ { "Unutulmuş Krallığın Yıkık Kulelerindeki Büyük Kuşatma",
        "Yakında.", "/wiki/kusatma", "soon" } }));
    image = renderToImage(longTitle);
    std::tie(left, right) = badgeColumns(image);
    ASSERT_GE(left, 0) << "no badge drawn";
    // Text x 32, available width 270: the badge box ends one point before 302.
    EXPECT_LE(right, 300);
    EXPECT_GE(right, 298);
    EXPECT_LT(titleRight(image, left), left - 3) << "the cut title ends before the badge";
}

// ---- Pointer, clicks and timers --------------------------------------------------------------

TEST_F(FeaturePanelTest, CursorAndTooltipFollowThePointer)
{
    FeaturePanel panel;
    struct Step {
        QPointF at;
        Qt::CursorShape cursor;
        const char* tooltip;
    };
    const std::vector<Step> steps = {
        { { 100, 60 }, Qt::PointingHandCursor, "Wikide aç" },
        { { 100, 130 }, Qt::PointingHandCursor, "Wikide aç" },
        { { 227, 20 }, Qt::PointingHandCursor, "Önceki" },
        { { 295, 20 }, Qt::PointingHandCursor, "Sonraki" },
        { { 40, 20 }, Qt::ArrowCursor, "" },
    };
    for (const Step& step : steps) {
        sendMouse(panel, QEvent::MouseMove, step.at);
        EXPECT_EQ(panel.cursor().shape(), step.cursor) << step.at.x() << ", " << step.at.y();
        EXPECT_EQ(panel.toolTip(), QString::fromUtf8(step.tooltip)) << step.at.x() << ", " << step.at.y();
    }

    sendMouse(panel, QEvent::MouseMove, QPointF(100, 60));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&panel, &leave);
    EXPECT_EQ(panel.model().hoverRow(), hit::kNothing);
    EXPECT_FALSE(panel.model().inside());
    EXPECT_EQ(panel.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(panel.toolTip(), QStringLiteral("Wikide aç")) << "leaving keeps the tooltip";
}

TEST_F(FeaturePanelTest, RowClickOpensTheWikiPageOnTheBuiltInSite)
{
    FeaturePanel panel;
    std::vector<QUrl> opened;
    panel.setUrlOpener([&](const QUrl& url) { opened.push_back(url); });

    click(panel, QPointF(100, 120));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString().toStdString(), defaultSiteBase() + (*builtInFeatures())[1].link);
    EXPECT_EQ(panel.pageTimerInterval(), 7000) << "a row click leaves the page timer alone";

    click(panel, QPointF(100, 120), Qt::RightButton);
    click(panel, QPointF(100, 20));
    EXPECT_EQ(opened.size(), 1u) << "right button and header open nothing";
}

TEST_F(FeaturePanelTest, PressIsTakenByThePanelAndNeverReachesTheWindow)
{
    struct Window : QWidget {
        int presses = 0;
        void mousePressEvent(QMouseEvent*) override { ++presses; }
    } window;
    auto* panel = new FeaturePanel(&window);
    sendMouse(*panel, QEvent::MouseButtonPress, QPointF(40, 20));
    sendMouse(*panel, QEvent::MouseButtonPress, QPointF(100, 60));
    EXPECT_EQ(window.presses, 0);
}

TEST_F(FeaturePanelTest, ArrowClickTurnsAndDelaysTheNextAutomaticTurnTo14Seconds)
{
    QWidget window;
    FeaturePanel* panel = showInWindow(window);
    ASSERT_NE(panel, nullptr);

    EXPECT_EQ(panel->pageTimerInterval(), 7000);
    click(*panel, QPointF(295, 20));
    EXPECT_TRUE(panel->fadeTimerActive());
    EXPECT_EQ(panel->pageTimerInterval(), 14000);
    finishFade(*panel);
    EXPECT_EQ(panel->model().page(), 1);
    EXPECT_FALSE(panel->fadeTimerActive()) << "the frame timer runs only while a turn animates";

    panel->pageTick(); // the 14-second firing
    EXPECT_EQ(panel->pageTimerInterval(), 7000) << "then every 7 seconds again";
    EXPECT_TRUE(panel->fadeTimerActive());
    finishFade(*panel);
    EXPECT_EQ(panel->model().page(), 2);
}

// The arrows are buttons for the keyboard and screen readers as well: over the drawn arrows, only
// with two pages or more, and pressing one turns the page as a click does.
TEST_F(FeaturePanelTest, ArrowsArePressableButtonsOverTheDrawnArrows)
{
    QWidget window;
    FeaturePanel* panel = showInWindow(window);
    ASSERT_NE(panel, nullptr);

    EXPECT_EQ(panel->previousArrow()->geometry(), QRect(216, 9, 22, 22));
    EXPECT_EQ(panel->nextArrow()->geometry(), QRect(284, 9, 22, 22));
    EXPECT_TRUE(panel->previousArrow()->isVisible() && panel->nextArrow()->isVisible());
    EXPECT_TRUE(panel->nextArrow()->focusPolicy() & Qt::TabFocus);
    EXPECT_TRUE(panel->nextArrow()->testAttribute(Qt::WA_TransparentForMouseEvents))
        << "the pointer still reaches the panel's own hover, cursor and tooltip";

    panel->previousArrow()->click();
    EXPECT_EQ(panel->pageTimerInterval(), 14000);
    finishFade(*panel);
    EXPECT_EQ(panel->model().page(), 7) << "previous on the first page wraps to the last";
    EXPECT_EQ(panel->pageText(), QStringLiteral("Sayfa 8 / 8"));

    FeaturePanel single(plainFeatures(3));
    single.show();
    EXPECT_FALSE(single.previousArrow()->isVisible() || single.nextArrow()->isVisible());
    EXPECT_EQ(single.pageText(), QString());
}

// Screen readers see the heading, the page and, for each row of the page on screen, its title,
// description and a press that opens its wiki page.
TEST_F(FeaturePanelTest, ScreenReadersReadThePageAndItsRows)
{
    FeaturePanel panel;
    std::vector<QUrl> opened;
    panel.setUrlOpener([&](const QUrl& url) { opened.push_back(url); });
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(&panel);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), QStringLiteral("Özellikler"));
    EXPECT_EQ(group->text(QAccessible::Description), QStringLiteral("Sayfa 1 / 8"));
    ASSERT_EQ(group->childCount(), 7);
    EXPECT_EQ(group->child(0)->role(), QAccessible::StaticText);
    EXPECT_EQ(group->child(0)->text(QAccessible::Name), QStringLiteral("Sayfa 1 / 8"));
    EXPECT_EQ(group->child(1)->text(QAccessible::Name), QStringLiteral("Önceki sayfa"));
    EXPECT_EQ(group->child(2)->text(QAccessible::Name), QStringLiteral("Sonraki sayfa"));
    for (int row = 0; row < 4; ++row) {
        QAccessibleInterface* link = group->child(3 + row);
        const FeatureEntry& entry = panel.model().features()[size_t(row)];
        EXPECT_EQ(link->role(), QAccessible::Link);
        EXPECT_EQ(link->text(QAccessible::Name).toStdString(), entry.title);
        EXPECT_EQ(link->text(QAccessible::Description).toStdString(), entry.description);
        EXPECT_EQ(group->indexOfChild(link), 3 + row);
    }
    group->child(4)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front().toString().toStdString(), defaultSiteBase() + panel.model().features()[1].link);

    // An announced feature says so after its title; the rows follow the page on screen.
    panel.model().turnTo(5);
    finishFade(panel);
    EXPECT_EQ(group->text(QAccessible::Description), QStringLiteral("Sayfa 6 / 8"));
    EXPECT_EQ(group->child(0)->text(QAccessible::Name), QStringLiteral("Sayfa 6 / 8"));
    const FeatureEntry& soon = panel.model().features()[22];
    ASSERT_EQ(soon.state, "soon");
    EXPECT_EQ(group->child(5)->text(QAccessible::Name).toStdString(), soon.title + ", yakında");
}

TEST_F(FeaturePanelTest, NoAutomaticTurnWhileTheWindowIsHidden)
{
    QWidget window;
    auto* panel = new FeaturePanel(&window);
    panel->pageTick();
    EXPECT_FALSE(panel->model().animating());
    EXPECT_FALSE(panel->fadeTimerActive());
}

// ---- Page turns: rows composited over the frame ----------------------------------------------

// Ticks a turn to page 1 until the fade has the value of the given tick (1 to 24).
void tickTo(FeaturePanel& panel, int ticks)
{
    panel.model().turnTo(1);
    for (int i = 0; i < ticks; ++i)
        panel.fadeTick();
}

TEST_F(FeaturePanelTest, RowsFadeWithTheFadeAsTheirOpacity)
{
    const QPoint bullet(19, 52); // the diamond of row 0 is centred on (19.5, 52.5)
    const QPoint highlight(306, 67); // row 0, right of its text
    for (int ticks : { 3, 8, 15, 21 }) {
        FeaturePanel panel;
        sendMouse(panel, QEvent::MouseMove, QPointF(100, 60));
        ASSERT_EQ(panel.model().hoverRow(), 0);
        tickTo(panel, ticks);
        const double f = panel.model().fade();
        ASSERT_GT(f, 0.05);
        ASSERT_LT(f, 0.95);
        const QImage image = renderToImage(panel);
        const Pixel under = over({ 214, 176, 98, 0.12 * f }, kCard);
        EXPECT_TRUE(near(pixelAt(image, highlight.x(), highlight.y()), under, 2)) << "tick " << ticks;
        EXPECT_TRUE(near(pixelAt(image, bullet.x(), bullet.y()), over({ 227, 180, 90, f }, under), 4))
            << "tick " << ticks;
        EXPECT_TRUE(near(pixelAt(image, 160, 264), kCard, 2)) << "the card does not fade";
    }
}

// A frame of a turn draws the panel as it is at that frame, whatever an earlier frame drew: each
// change below comes between two frames, and the second frame must equal that of a panel that
// was never drawn before it.
TEST_F(FeaturePanelTest, EachFrameOfATurnShowsThePanelAsItIsNow)
{
    struct Change {
        const char* name;
        int ticksBefore; // frame drawn after these ticks, then the change, then the frame compared
        std::function<void(FeaturePanel&)> change;
        qreal ratio = 1.0;
    };
    auto hover = [](QPointF at) {
        return [at](FeaturePanel& panel) {
            QMouseEvent move(
                QEvent::MouseMove, at, panel.mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(&panel, &move);
        };
    };
    auto ticks = [](int n) {
        return [n](FeaturePanel& panel) {
            for (int i = 0; i < n; ++i)
                panel.fadeTick();
        };
    };
    const std::vector<Change> changes = {
        { "the page switched", 5, ticks(12) },
        { "another row hovered", 5, hover({ 100, 130 }) },
        { "the row left for an arrow", 15, hover({ 295, 20 }) },
        { "an arrow left for a row", 15,
            [&](FeaturePanel& panel) {
                hover({ 227, 20 })(panel);
                renderToImage(panel);
                hover({ 100, 240 })(panel);
            } },
        { "twice the pixels", 15, [](FeaturePanel&) {}, 2.0 },
        { "a larger panel", 15, [](FeaturePanel& panel) { panel.resize(360, 300); } },
    };
    for (const Change& c : changes) {
        FeaturePanel drawn;
        FeaturePanel fresh;
        for (FeaturePanel* panel : { &drawn, &fresh }) {
            hover({ 100, 60 })(*panel);
            tickTo(*panel, c.ticksBefore);
        }
        renderToImage(drawn);
        for (FeaturePanel* panel : { &drawn, &fresh })
            c.change(*panel);
        ASSERT_TRUE(drawn.model().animating()) << c.name;
        EXPECT_EQ(renderToImage(drawn, c.ratio), renderToImage(fresh, c.ratio)) << c.name;
    }
}

// Records what each paint event of the panel covered.
class RecordingPanel : public FeaturePanel {
public:
    using FeaturePanel::FeaturePanel;
    QRegion painted;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        painted += event->region();
        ++paints;
        FeaturePanel::paintEvent(event);
    }
};

// A recording panel in a shown window, the pointer outside it.
void showPanel(QWidget& window, RecordingPanel*& panel)
{
    window.resize(400, 300);
    panel = new RecordingPanel(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(panel, &leave);
    QApplication::processEvents();
}

TEST_F(FeaturePanelTest, AFrameOfATurnRepaintsTheRowsAndNotTheHeader)
{
    QWidget window;
    RecordingPanel* panel = nullptr;
    ASSERT_NO_FATAL_FAILURE(showPanel(window, panel));

    const QRect title(0, 0, 200, 38); // the heading and the start of the rule
    const QRect indicator(240, 12, 42, 16);
    panel->model().turnTo(1);
    for (int tick = 1; tick <= 24; ++tick) {
        panel->painted = {};
        panel->fadeTick();
        QApplication::processEvents();
        ASSERT_FALSE(panel->painted.isEmpty()) << "tick " << tick;
        EXPECT_TRUE(panel->painted.intersects(QRect(6, 40, 304, 220))) << "tick " << tick;
        // The indicator changes once, when the page switches (the 12th tick); that frame may
        // take the heading along, the others do not.
        EXPECT_EQ(panel->painted.intersects(indicator), tick == 12) << "tick " << tick;
        if (tick != 12) {
            EXPECT_FALSE(panel->painted.intersects(title)) << "tick " << tick;
        }
    }
    EXPECT_FALSE(panel->model().animating());
}

// The turn's timer draws a frame for every second of its 24 steps: the same fade at half the
// wake-ups of the window.
TEST_F(FeaturePanelTest, ATimedTurnDrawsAFrameEverySecondStep)
{
    QWidget window;
    RecordingPanel* panel = nullptr;
    ASSERT_NO_FATAL_FAILURE(showPanel(window, panel));

    panel->paints = 0;
    panel->pressArrow(true);
    ASSERT_TRUE(panel->fadeTimerActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->fadeTimerActive(); }, 10000));
    QApplication::processEvents();
    EXPECT_EQ(panel->model().page(), 1);
    EXPECT_EQ(panel->model().fade(), 1.0);
    EXPECT_GE(panel->paints, 1);
    EXPECT_LE(panel->paints, 12) << "one paint a frame at most, and a frame every second step";
}
} // namespace
} // namespace tarvo2
