/*
 * Checks the launcher button at two levels. First, the pure look function is run over a table of
 * states with no display. Then the widget's painting is checked by rendering into images with the
 * shared test helpers and sampling single pixels. The drawing tests build a split pair inside a
 * parent window, and each half names the other as its partner, so the right half's dimming,
 * separator and repaints follow the left half's enabled state. Pixel checks compare 8-bit
 * un-premultiplied channels with the floating-point look colours, scaling alpha by 255.
 */
#include "ui/launcher_button.h"
#include "ui/launcher_button_style.h"

#include "ui/qt_test_app.h"

#include <QEnterEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace tarvo2 {
namespace {

using test::qtApp;
using test::renderToImage;

// Compares channel by channel with a 1e-9 tolerance rather than exact equality, because expected
// values such as 203.875 come from floating-point blending; the label names the colour and channel
// in any failure.
void expectColour(const Rgba& actual, const Rgba& expected, const std::string& what)
{
    EXPECT_NEAR(actual.r, expected.r, 1e-9) << what << " red";
    EXPECT_NEAR(actual.g, expected.g, 1e-9) << what << " green";
    EXPECT_NEAR(actual.b, expected.b, 1e-9) << what << " blue";
    EXPECT_NEAR(actual.a, expected.a, 1e-9) << what << " alpha";
}

// ---- The look, without a display -------------------------------------------------------------

TEST(LauncherButtonLook, TableOfStates)
{
    // One expected look per state. The state is a brace-initialised LauncherButtonState of seven
    // booleans, and the loop reads its primary and rightHalf members directly.
    struct Row {
        const char* name;
        LauncherButtonState state;
        bool dim;
        Rgba top, bottom, border, foreground;
    };
    // Dim gradient colours are 65 % of the colour plus 35 % of 127.5, at alpha 0.55.
    const Rgba dimNormalTop { 203.875, 183.075, 134.325, 0.55 };
    // Worked bottom example: 0.65 × 200 + 0.35 × 127.5 = 130 + 44.625 = 174.625, and 0.65 × 144 +
    // 44.625 = 138.225.
    const Rgba dimNormalBottom { 174.625, 138.225, 75.175, 0.55 };
    // A dim right half still follows hover and press: its hovered top is 0.65 × 250 + 44.625 =
    // 207.125. A disabled primary is dimmed from the normal colours whatever its hover or press. A
    // dim right half keeps its foreground at alpha 0.8, while a disabled button drops it to 0.45,
    // and a disabled secondary is not dim at all.
    const std::vector<Row> rows = {
        { "primary normal", { true, false, true, false, false, false, false }, false, { 245, 213, 138, 1 },
            { 200, 144, 47, 1 }, { 214, 176, 98, 1 }, { 43, 23, 5, 1 } },
        { "primary hovered", { true, false, true, false, true, false, false }, false, { 250, 224, 160, 1 },
            { 214, 160, 64, 1 }, { 214, 176, 98, 1 }, { 43, 23, 5, 1 } },
        { "primary pressed", { true, false, true, true, false, false, false }, false, { 214, 176, 98, 1 },
            { 170, 118, 34, 1 }, { 214, 176, 98, 1 }, { 43, 23, 5, 1 } },
        { "primary pressed and hovered", { true, false, true, true, true, false, false }, false,
            { 214, 176, 98, 1 }, { 170, 118, 34, 1 }, { 214, 176, 98, 1 }, { 43, 23, 5, 1 } },
        { "primary disabled ignores hover and press", { true, false, false, true, true, false, false }, true,
            dimNormalTop, dimNormalBottom, { 214, 176, 98, 0.45 }, { 43, 23, 5, 0.45 } },
        { "right half, partner disabled", { true, true, true, false, false, true, false }, true, dimNormalTop,
            dimNormalBottom, { 214, 176, 98, 0.45 }, { 43, 23, 5, 0.8 } },
        { "right half, partner disabled, hovered", { true, true, true, false, true, true, false }, true,
            { 207.125, 190.225, 148.625, 0.55 }, { 183.725, 148.625, 86.225, 0.55 }, { 214, 176, 98, 0.45 },
            { 43, 23, 5, 0.8 } },
        { "right half, partner disabled, pressed", { true, true, true, true, false, true, false }, true,
            { 183.725, 159.025, 108.325, 0.55 }, { 155.125, 121.325, 66.725, 0.55 }, { 214, 176, 98, 0.45 },
            { 43, 23, 5, 0.8 } },
        { "right half, partner enabled", { true, true, true, false, false, true, true }, false,
            { 245, 213, 138, 1 }, { 200, 144, 47, 1 }, { 214, 176, 98, 1 }, { 43, 23, 5, 1 } },
        { "right half without partner", { true, true, true, false, false, false, false }, false,
            { 245, 213, 138, 1 }, { 200, 144, 47, 1 }, { 214, 176, 98, 1 }, { 43, 23, 5, 1 } },
        { "left half, partner disabled, is not dim", { true, false, true, false, false, true, false }, false,
            { 245, 213, 138, 1 }, { 200, 144, 47, 1 }, { 214, 176, 98, 1 }, { 43, 23, 5, 1 } },
        { "secondary normal", { false, false, true, false, false, false, false }, false, { 20, 12, 6, 0.72 },
            { 20, 12, 6, 0.72 }, { 214, 176, 98, 0.55 }, { 243, 230, 196, 1 } },
        { "secondary hovered", { false, false, true, false, true, false, false }, false, { 60, 38, 16, 0.85 },
            { 60, 38, 16, 0.85 }, { 227, 180, 90, 1 }, { 243, 230, 196, 1 } },
        { "secondary pressed", { false, false, true, true, false, false, false }, false, { 40, 25, 10, 0.9 },
            { 40, 25, 10, 0.9 }, { 214, 176, 98, 0.55 }, { 243, 230, 196, 1 } },
        { "secondary pressed and hovered", { false, false, true, true, true, false, false }, false,
            { 40, 25, 10, 0.9 }, { 40, 25, 10, 0.9 }, { 227, 180, 90, 1 }, { 243, 230, 196, 1 } },
        { "secondary disabled", { false, false, false, true, true, false, false }, false, { 20, 12, 6, 0.72 },
            { 20, 12, 6, 0.72 }, { 214, 176, 98, 0.55 }, { 243, 230, 196, 0.45 } },
    };
    // SCOPED_TRACE tags every failure inside the iteration with the row name, so one loop can
    // cover all sixteen states.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LauncherButtonLook look = launcherButtonLook(row.state);
        EXPECT_EQ(look.dim, row.dim);
        EXPECT_EQ(look.gradient, row.state.primary);
        expectColour(look.fillTop, row.top, "top");
        expectColour(look.fillBottom, row.bottom, "bottom");
        expectColour(look.border, row.border, "border");
        expectColour(look.foreground, row.foreground, "foreground");
        // Primary text is spaced by one point per letter, secondary by half a point.
        EXPECT_EQ(look.kern, row.state.primary ? 1.0 : 0.5);
        // The separator depends only on being a right half, not on having a partner; only its
        // colour varies, and that follows dim.
        EXPECT_EQ(look.separator, row.state.rightHalf);
        if (look.separator)
            expectColour(look.separatorColour,
                row.dim ? Rgba { 120, 80, 25, 0.5 } : Rgba { 150, 100, 30, 0.9 }, "separator");
    }
}

// ---- Drawing ---------------------------------------------------------------------------------

struct Pixel {
    int r, g, b, a;
};

// QImage::pixelColor returns un-premultiplied channels, so a half-transparent fill can be compared
// directly with the look's colour and alpha.
Pixel pixelAt(const QImage& image, int x, int y)
{
    const QColor c = image.pixelColor(x, y); // un-premultiplied
    return { c.red(), c.green(), c.blue(), c.alpha() };
}

::testing::AssertionResult near(const Pixel& actual, const Rgba& expected, int tolerance)
{
    // Expected alpha is scaled to 0–255 before rounding, so 0.55 becomes lround(140.25) = 140.
    const int er = int(std::lround(expected.r)), eg = int(std::lround(expected.g));
    const int eb = int(std::lround(expected.b)), ea = int(std::lround(expected.a * 255));
    // Alpha keeps a fixed tolerance of 2 whatever colour tolerance the caller passes.
    const int alphaTolerance = 2;
    if (std::abs(actual.r - er) <= tolerance && std::abs(actual.g - eg) <= tolerance
        && std::abs(actual.b - eb) <= tolerance && std::abs(actual.a - ea) <= alphaTolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << "pixel (" << actual.r << ", " << actual.g << ", " << actual.b << ", " << actual.a << ") expected ("
        << er << ", " << eg << ", " << eb << ", " << ea << ")";
}

// The colour a linear gradient from a to b shows at fraction t of its run.
Rgba mix(const Rgba& a, const Rgba& b, double t)
{
    // Interpolates every channel, alpha included, linearly: t = 0 gives a and t = 1 gives b.
    return { a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t };
}

// Fixture for the tests that paint real widgets.
class LauncherButtonDrawing : public ::testing::Test {
protected:
    // Makes sure the shared QApplication exists before any widget is built.
    void SetUp() override { qtApp(); }

    // The window's play/menu pair: 52 points high, each the other's partner.
    void makePair(int leftWidth = 120, int rightWidth = 36, int height = 52)
    {
        // The window owns both halves through Qt parenting, so m_left and m_right stay raw,
        // non-owning pointers.
        m_window = std::make_unique<QWidget>();
        // Leaves a 10-point margin around the pair.
        m_window->resize(leftWidth + rightWidth + 20, height + 20);
        m_left = new LauncherButton(QStringLiteral("OYNA"), m_window.get());
        // The right half has no title; what it draws is the chevron checked in a later test.
        m_right = new LauncherButton(m_window.get());
        m_left->setPrimary(true);
        m_left->setLeftHalf(true);
        m_right->setPrimary(true);
        m_right->setRightHalf(true);
        // The link is set in both directions. Each half reacts to its partner only through this
        // link.
        m_left->setPartner(m_right);
        m_right->setPartner(m_left);
        m_left->setGeometry(10, 10, leftWidth, height);
        // The right half starts exactly where the left one ends, so the two inner edges touch with
        // no gap.
        m_right->setGeometry(10 + leftWidth, 10, rightWidth, height);
    }

    // Declared first, so it is destroyed last.
    std::unique_ptr<QWidget> m_window;
    LauncherButton* m_left = nullptr;
    LauncherButton* m_right = nullptr;
};

// Samples column 70 near the top and near the bottom and compares each with the colour the
// gradient predicts at that height.
TEST_F(LauncherButtonDrawing, GradientRunsFromTopColourToBottomColourInEveryState)
{
    struct Row {
        const char* name;
        bool primary, enabled, down, hover;
        Rgba top, bottom;
    };
    const std::vector<Row> rows = {
        { "primary normal", true, true, false, false, { 245, 213, 138, 1 }, { 200, 144, 47, 1 } },
        { "primary hovered", true, true, false, true, { 250, 224, 160, 1 }, { 214, 160, 64, 1 } },
        { "primary pressed", true, true, true, true, { 214, 176, 98, 1 }, { 170, 118, 34, 1 } },
        { "primary disabled", true, false, true, true, { 203.875, 183.075, 134.325, 0.55 },
            { 174.625, 138.225, 75.175, 0.55 } },
        { "secondary normal", false, true, false, false, { 20, 12, 6, 0.72 }, { 20, 12, 6, 0.72 } },
        { "secondary hovered", false, true, false, true, { 60, 38, 16, 0.85 }, { 60, 38, 16, 0.85 } },
        { "secondary pressed", false, true, true, false, { 40, 25, 10, 0.9 }, { 40, 25, 10, 0.9 } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LauncherButton button(QStringLiteral("Tekrar dene"));
        button.setPrimary(row.primary);
        button.resize(140, 44);
        button.setDown(row.down);
        button.setHover(row.hover);
        // setEnabled comes after setDown and setHover, so the disabled row checks that a disabled
        // button ignores the press and hover it already has and draws the dim normal colours.
        button.setEnabled(row.enabled);
        const QImage image = renderToImage(button);
        // The gradient runs over the shape, y = 0.5 to 43.5; pixel row 2 has its centre at 2.5.
        EXPECT_TRUE(near(pixelAt(image, 70, 2), mix(row.top, row.bottom, 2.0 / 43), 2)) << "top";
        // Example for primary normal at row 2: 245 + (200 − 245) × 2/43 ≈ 242.9 red.
        EXPECT_TRUE(near(pixelAt(image, 70, 41), mix(row.top, row.bottom, 41.0 / 43), 2)) << "bottom";
    }
}

// Checks the border's alpha on the top and left edges for both looks, enabled and disabled.
TEST_F(LauncherButtonDrawing, BorderAlphaFollowsLookAndDim)
{
    struct Row {
        const char* name;
        bool primary, enabled;
        Rgba border;
    };
    const std::vector<Row> rows = {
        { "primary", true, true, { 214, 176, 98, 1.0 } },
        { "primary disabled", true, false, { 214, 176, 98, 0.45 } },
        { "secondary", false, true, { 214, 176, 98, 0.55 } },
        { "secondary disabled keeps its border", false, false, { 214, 176, 98, 0.55 } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LauncherButton button(QStringLiteral("Tekrar dene"));
        button.setPrimary(row.primary);
        button.resize(140, 44);
        button.setEnabled(row.enabled);
        // At two pixels per point the outer half of the 1-point border lies alone in the first row.
        const QImage image = renderToImage(button, 2.0);
        // At ratio 2 the image is 280 × 88 pixels, so (140, 0) is the middle of the top edge and
        // (0, 44) the middle of the left edge.
        EXPECT_TRUE(near(pixelAt(image, 140, 0), row.border, 2)) << "top edge";
        EXPECT_TRUE(near(pixelAt(image, 0, 44), row.border, 2)) << "left edge";
    }
}

TEST_F(LauncherButtonDrawing, SplitPairHasSquareInnerEdgesAndRoundedOuterCorners)
{
    makePair();
    m_left->setEnabled(true);
    const QImage left = renderToImage(*m_left);
    const QImage right = renderToImage(*m_right);
    // Index of the last column of each image; bottom is the last row of the 52-point height at
    // ratio 1.
    const int lw = left.width() - 1, rw = right.width() - 1, bottom = 51;

    // Alpha below 20 means the rounding left the corner pixel almost empty. Alpha above 240 means
    // the corner is square and filled.
    EXPECT_LT(pixelAt(left, 0, 0).a, 20) << "rounded outer top-left corner";
    EXPECT_LT(pixelAt(left, 0, bottom).a, 20) << "rounded outer bottom-left corner";
    EXPECT_GT(pixelAt(left, lw, 0).a, 240) << "square inner top-right corner";
    EXPECT_GT(pixelAt(left, lw, bottom).a, 240) << "square inner bottom-right corner";

    EXPECT_GT(pixelAt(right, 0, 0).a, 240) << "square inner top-left corner";
    EXPECT_GT(pixelAt(right, 0, bottom).a, 240) << "square inner bottom-left corner";
    EXPECT_LT(pixelAt(right, rw, 0).a, 20) << "rounded outer top-right corner";
    EXPECT_LT(pixelAt(right, rw, bottom).a, 20) << "rounded outer bottom-right corner";

    // No border is drawn along the inner edges: mid-height they show the gradient.
    EXPECT_TRUE(near(pixelAt(left, lw, 26), { 222.5, 178.5, 92.5, 1 }, 6));
}

// Finds the rows of the right half's first column that match the separator colour, for the partner
// both enabled and disabled.
TEST_F(LauncherButtonDrawing, SeparatorReplacesPixelsOnTheRightHalfsLeftEdge)
{
    makePair();
    // The same pair is reused; only the left half's enabled state changes between passes.
    for (bool leftEnabled : { true, false }) {
        SCOPED_TRACE(leftEnabled ? "partner enabled" : "partner disabled (dim)");
        m_left->setEnabled(leftEnabled);
        const Rgba colour = leftEnabled ? Rgba { 150, 100, 30, 0.9 } : Rgba { 120, 80, 25, 0.5 };
        const QImage image = renderToImage(*m_right);
        std::vector<int> rows;
        for (int y = 0; y < image.height(); ++y) {
            if (near(pixelAt(image, 0, y), colour, 2))
                rows.push_back(y);
        }
        // The separator's alpha is below the fill's and the border's: it replaced them.
        ASSERT_EQ(rows.size(), 34u);
        // The run covers rows 9 to 42, so 42 − 9 + 1 = 34 rows. That leaves the top 9 and bottom 9
        // rows of the 52 without a separator.
        EXPECT_EQ(rows.front(), 9);
        EXPECT_EQ(rows.back(), 42);
        // Column 1 at mid-height must not match, so the separator is one pixel wide at ratio 1.
        EXPECT_FALSE(near(pixelAt(image, 1, 26), colour, 2)) << "one point wide";
    }
}

// Disabling the left half dims the right half without disabling it. Enabling the left half again
// restores full colour.
TEST_F(LauncherButtonDrawing, RightHalfDimsWhilePartnerIsDisabledAndChevronStays)
{
    makePair();
    m_left->setEnabled(false);
    QImage image = renderToImage(*m_right);
    // The sample at (30, 2) should match the dim normal top colour within a tolerance of 4.
    EXPECT_TRUE(near(pixelAt(image, 30, 2), { 203.875, 183.075, 134.325, 0.55 }, 4));
    EXPECT_TRUE(m_right->isEnabled());

    // Chevron tip just below the centre, in the dark foreground at 0.8 over the dim fill.
    const Pixel tip = pixelAt(image, 18, 28);
    // A high alpha with a low red value means a dark mark sits at the tip.
    EXPECT_GT(tip.a, 200);
    EXPECT_LT(tip.r, 80);

    m_left->setEnabled(true);
    image = renderToImage(*m_right);
    EXPECT_TRUE(near(pixelAt(image, 30, 2), { 245, 213, 138, 1 }, 4));
}

// Shows the window and waits for it to be exposed, then flushes pending events. This lets the
// startup paints finish before the counter is installed, so only paints caused by the partner
// change are counted.
TEST_F(LauncherButtonDrawing, EnablingOneHalfRepaintsTheOtherWithoutPointerMovement)
{
    makePair();
    m_left->setEnabled(false);
    m_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    QApplication::processEvents();

    struct PaintCounter : QObject {
        int paints = 0;
        // Returns false so each event still reaches the button; the filter only counts Paint
        // events.
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                ++paints;
            return false;
        }
    } counter;
    m_right->installEventFilter(&counter);

    // No pointer event is sent, so any repaint of the right half must come from the partner change
    // alone.
    m_left->setEnabled(true);
    QApplication::processEvents();
    EXPECT_GE(counter.paints, 1);

    counter.paints = 0;
    m_left->setEnabled(false);
    QApplication::processEvents();
    EXPECT_GE(counter.paints, 1);
    // Detaches the filter while the counter, a local object, is still alive.
    m_right->removeEventFilter(&counter);
}

// Sends enter and leave events straight to the right half and checks its hover flag and its
// drawing.
TEST_F(LauncherButtonDrawing, PointerEnteringAndLeavingSetsHover)
{
    makePair();
    // Local, window and screen positions are all (5, 5); sendEvent delivers the event at once, so
    // the flag can be checked on the next line.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(m_right, &enter);
    EXPECT_TRUE(m_right->hover());
    EXPECT_FALSE(m_left->hover()) << "hover is never shared between partners";
    // Row 2 is near the top of the hovered gradient. Tolerance 4 covers the small slope there,
    // about 250 − 36 × 2/51 ≈ 248.6 red.
    EXPECT_TRUE(near(pixelAt(renderToImage(*m_right), 18, 2), { 250, 224, 160, 1 }, 4));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(m_right, &leave);
    EXPECT_FALSE(m_right->hover());
}

// Deleting one half clears the other's partner link but leaves the other half alive and drawable.
TEST_F(LauncherButtonDrawing, PartnerLinkDoesNotOwn)
{
    makePair();
    delete m_left;
    // Cleared so the fixture holds no dangling pointer. The window still owns and later deletes
    // the right half.
    m_left = nullptr;
    EXPECT_EQ(m_right->partner(), nullptr);
    // A right half without a partner is not dim.
    EXPECT_TRUE(near(pixelAt(renderToImage(*m_right), 18, 2), { 245, 213, 138, 1 }, 4));
}

// Finds the bounding box of the dark title ink and checks that its centre is close to the centre
// of the button.
TEST_F(LauncherButtonDrawing, TitleIsCentredInTheForegroundColour)
{
    LauncherButton button(QStringLiteral("OYNA"));
    button.setPrimary(true);
    QFont font = button.font();
    font.setPixelSize(20);
    font.setBold(true);
    button.setFont(font);
    button.resize(160, 52);
    const QImage image = renderToImage(button);
    int minX = image.width(), maxX = -1, minY = image.height(), maxY = -1;
    // Skips a 3-pixel margin so the border and corners are not counted as ink.
    for (int y = 3; y < image.height() - 3; ++y) {
        for (int x = 3; x < image.width() - 3; ++x) {
            if (pixelAt(image, x, y).r < 120) { // dark text over the light gold
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
    }
    ASSERT_GE(maxX, 0) << "no title drawn";
    // The measured width includes the kern after the last letter, so the ink sits up to a point left.
    const double inkCentreX = (minX + maxX + 1) / 2.0;
    EXPECT_NEAR(inkCentreX, 80.0 - 0.5, 2.0);
    const double inkCentreY = (minY + maxY + 1) / 2.0;
    // The vertical tolerance is looser than the horizontal one because where the glyphs sit
    // depends on the font's ascent and descent.
    EXPECT_NEAR(inkCentreY, 26.0, 4.0);
}

} // namespace
} // namespace tarvo2
