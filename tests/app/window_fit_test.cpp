#include "app/bar_widgets.h"
#include "app/launcher_window.h"
#include "app/window_parts.h"
#include "ui/feature_panel.h"
#include "ui/focus_ring.h"
#include "ui/launcher_button.h"

#include <QApplication>
#include <QGraphicsView>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace tarvo2 {
namespace {

using test::barOf;
using test::contentOf;
using test::detailOf;
using test::focusRingOf;
using test::menuHalfOf;
using test::playOf;
using test::statusOf;

// The window on a 1024 x 600 screen at a scale of 1.25, as on a small laptop: 819 x 480 points,
// where the 960 x 560 content and its menu bar do not fit. Its own program, since the screen and
// the scale are fixed when the application starts.
QApplication& smallScreenApplication()
{
    static int argc = 3;
    static char name[] = "tarvo2_window_fit_test";
    static char platformFlag[] = "-platform";
    static char platform[]
        = "offscreen:configfile=" TARVO2_SOURCE_DIR "/tests/app/offscreen_small_screen.json";
    static char* argv[] = { name, platformFlag, platform, nullptr };
    qputenv("QT_SCALE_FACTOR", "1.25");
    // Never destroyed: tearing Qt down among the other static objects at exit is not safe.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

struct WithSmallScreen {
    WithSmallScreen() { smallScreenApplication(); }
};

class WindowFit : public ::testing::Test, public WithSmallScreen {
protected:
    WindowFit()
    {
        window.setFeaturePanel(panel);
        window.setCommandHandler(
            [this](MenuCommand command, const std::string&) { commands.push_back(command); });
        panel->setUrlOpener([this](const QUrl& url) { opened.push_back(url.toString()); });
    }

    // Where a control of the content is on the screen, in points.
    QRect onScreen(const QWidget* control) const
    {
        const QRect r = control->geometry();
        return QRect(
            window.contentToGlobal(r.topLeft()), window.contentToGlobal(r.bottomRight() + QPoint(1, 1)))
            .adjusted(0, 0, -1, -1);
    }

    LauncherWindow window;
    FeaturePanel* panel = new FeaturePanel;
    std::vector<MenuCommand> commands;
    std::vector<QString> opened;
};

TEST_F(WindowFit, ContentScaledDownToTheScreenWithEveryControlOnItAndClickable)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_EQ(screen->geometry(), QRect(0, 0, 819, 480)) << "1024 x 600 at 1.25";
    window.apply(Event::ready("4", "1.2", std::nullopt));
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Allowing a title bar above the menu bar: (480 - 25 - title) / 560.
    const double scale = window.contentScale();
    EXPECT_LT(scale, 455.0 / 560 + 1e-9);
    EXPECT_GT(scale, 0.7);
    EXPECT_TRUE(screen->availableGeometry().contains(window.frameGeometry()))
        << "window at " << window.frameGeometry().x() << ", " << window.frameGeometry().y() << " size "
        << window.frameGeometry().width() << " x " << window.frameGeometry().height();
    EXPECT_EQ(contentOf(window)->size(), QSize(960, 560)) << "the controls keep their layout";

    const std::vector<std::pair<const char*, QWidget*>> controls = {
        { "status", statusOf(window) },
        { "detail", detailOf(window) },
        { "bar", barOf(window) },
        { "play", playOf(window) },
        { "menu half", menuHalfOf(window) },
        { "features", window.featurePanel() },
    };
    for (const auto& [name, control] : controls) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(screen->availableGeometry().contains(onScreen(control)));
    }

    // A click where play shows on the screen presses it.
    auto* view = window.findChild<QGraphicsView*>();
    ASSERT_NE(view, nullptr);
    const QPoint play = view->viewport()->mapFromGlobal(onScreen(playOf(window)).center());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, play);
    EXPECT_EQ(commands, std::vector<MenuCommand> { MenuCommand::Play });

    // The keyboard reaches the controls through the scaled view, with the ring: Tab to play, Return.
    // (The application's focus stays on the view; the control inside has the focus in the view.)
    commands.clear();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    for (int i = 0; i < 8 && !playOf(window)->hasFocus(); ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Tab);
    ASSERT_TRUE(playOf(window)->hasFocus());
    EXPECT_EQ(focusRingOf(window)->target(), playOf(window));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(focusRingOf(window)->target(), menuHalfOf(window)) << "the ring follows the focus";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    ASSERT_EQ(focusRingOf(window)->target(), playOf(window));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(commands, std::vector<MenuCommand> { MenuCommand::Play });
}

TEST_F(WindowFit, ContentAtItsOwnSizeOnceItFits)
{
    window.present();
    ASSERT_LT(window.contentScale(), 1.0);
    window.setContentScale(1);
    EXPECT_EQ(window.contentScale(), 1.0);
    EXPECT_EQ(window.centralWidget(), contentOf(window));
    EXPECT_EQ(window.findChild<QGraphicsView*>(), nullptr);
    EXPECT_EQ(window.size(), QSize(960, 560 + window.menuBar()->height()));
}

} // namespace
} // namespace tarvo2
