#include "app/app_test_support.h"
#include "app/bar_layout.h"
#include "app/bar_widgets.h"
#include "app/launcher_window.h"
#include "app/qt_host.h"
#include "app/window_parts.h"
#include "core/launcher.h"
#include "support/launcher_seam.h"
#include "ui/feature_panel.h"
#include "ui/focus_ring.h"
#include "ui/launcher_button.h"

#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace tarvo2 {
namespace {

using test::announcerOf;
using test::barOf;
using test::barShown;
using test::contentOf;
using test::detailOf;
using test::focusRingOf;
using test::menuHalfOf;
using test::moreMenuOf;
using test::playOf;
using test::retryOf;
using test::statusOf;
using test::updateLinkOf;

BarRect frameOf(const QWidget* w)
{
    const QRect g = w->geometry();
    return fromTopLeft({ double(g.x()), double(g.y()), double(g.width()), double(g.height()) });
}

std::string describe(const BarRect& r)
{
    return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.w) + ", "
        + std::to_string(r.h) + ")";
}

// A game that could not be started: play may be tried again, and retry is shown beside it.
Event startFailed()
{
    return Event::failed(Failure::of(FailureKind::GameStart, "Olmadı"), true);
}

#define EXPECT_FRAME(widget, ...)                                                                            \
    EXPECT_EQ(describe(frameOf(widget)), describe(BarRect { __VA_ARGS__ })) << #widget

class WindowTest : public ::testing::Test, public test::WithApplication {
protected:
    // The split button's width as the window derives it from its more menu.
    double splitWidth() const { return splitButtonWidth(moreMenuOf(window)->sizeHint().width()); }

    LauncherWindow window;
};

TEST_F(WindowTest, BuildsTheFixedContentWithTheBarFrames)
{
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tarvo2"));
    window.present();
    EXPECT_EQ(contentOf(window)->size(), QSize(960, 560));
    EXPECT_EQ(window.size(), QSize(960, 560 + window.menuBar()->height()));
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "the window cannot be resized";

    const double w = splitWidth();
    EXPECT_FRAME(window.featurePanel(), 24, 130, 316, 268);
    EXPECT_FRAME(playOf(window), 932 - w, 28, w - 40, 52);
    EXPECT_FRAME(menuHalfOf(window), 892, 28, 40, 52);
    EXPECT_FRAME(retryOf(window), 932 - w - 136, 34, 120, 40);
    EXPECT_FRAME(statusOf(window), 28, 66, 932 - w - 24 - 28, 22);
    EXPECT_FRAME(barOf(window), 28, 40, 932 - w - 24 - 28, 18);
    EXPECT_FRAME(detailOf(window), 28, 16, 932 - w - 24 - 28, 18);

    EXPECT_FALSE(playOf(window)->isEnabled());
    EXPECT_TRUE(retryOf(window)->isHidden());
    EXPECT_TRUE(updateLinkOf(window)->isHidden());
    EXPECT_EQ(playOf(window)->text(), QStringLiteral("OYNA"));
    EXPECT_EQ(retryOf(window)->text(), QStringLiteral("Tekrar dene"));
    EXPECT_EQ(menuHalfOf(window)->toolTip(), QStringLiteral("Diğer seçenekler"));
    EXPECT_EQ(updateLinkOf(window)->text(), QStringLiteral("Launcher'ın yeni sürümü var: indir"));
    EXPECT_EQ(updateLinkOf(window)->toolTip(), QStringLiteral("İndirme sayfasını açar"));
    EXPECT_TRUE(playOf(window)->primary() && playOf(window)->leftHalf());
    EXPECT_TRUE(menuHalfOf(window)->primary() && menuHalfOf(window)->rightHalf());
    EXPECT_EQ(playOf(window)->partner(), menuHalfOf(window));
    EXPECT_EQ(menuHalfOf(window)->partner(), playOf(window));
    EXPECT_FALSE(retryOf(window)->primary());

    EXPECT_EQ(statusOf(window)->font().pixelSize(), 15);
    EXPECT_TRUE(statusOf(window)->font().bold());
    EXPECT_EQ(detailOf(window)->font().pixelSize(), 12);
    EXPECT_FALSE(detailOf(window)->font().bold());
    EXPECT_EQ(playOf(window)->font().pixelSize(), 20);
    EXPECT_EQ(retryOf(window)->font().pixelSize(), 13);
    EXPECT_EQ(statusOf(window)->textColor(), QColor(Qt::white));
    EXPECT_EQ(detailOf(window)->textColor(), QColor::fromRgbF(0.8f, 0.8f, 0.8f));

    // Later controls lie on top of earlier ones.
    const QObjectList& children = contentOf(window)->children();
    std::vector<qsizetype> order;
    for (const QObject* o : { static_cast<QObject*>(statusOf(window)),
             static_cast<QObject*>(detailOf(window)), static_cast<QObject*>(barOf(window)),
             static_cast<QObject*>(playOf(window)), static_cast<QObject*>(menuHalfOf(window)),
             static_cast<QObject*>(retryOf(window)), static_cast<QObject*>(updateLinkOf(window)) })
        order.push_back(children.indexOf(o));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_LT(children.indexOf(window.featurePanel()), order.front());
}

TEST_F(WindowTest, UpdateLinkNarrowsOnlyTheStatusLine)
{
    const double w = splitWidth();
    const double right = 932 - w - 24;
    window.apply(Event::launcherOffer(true));
    const BarRect link = frameOf(updateLinkOf(window));
    EXPECT_EQ(link.right(), right);
    EXPECT_NEAR(link.y + link.h / 2, 66 + 11, 0.5);
    EXPECT_FRAME(statusOf(window), 28, 66, link.x - 12 - 28, 22);
    EXPECT_FRAME(barOf(window), 28, 40, right - 28, 18);
    EXPECT_FRAME(detailOf(window), 28, 16, right - 28, 18);

    window.apply(Event::failed(Failure::status(404)));
    const BarRect statusOnce = frameOf(statusOf(window));
    const BarRect linkOnce = frameOf(updateLinkOf(window));
    window.apply(Event::launcherOffer(true)); // laid out again with the same controls shown
    EXPECT_EQ(frameOf(statusOf(window)), statusOnce);
    EXPECT_EQ(frameOf(updateLinkOf(window)), linkOnce);
    EXPECT_EQ(frameOf(updateLinkOf(window)).right(), 932 - w - 136 - 24);
    EXPECT_FRAME(barOf(window), 28, 40, 932 - w - 136 - 24 - 28, 18);
}

// The engine's events as the player sees them: what each one does to the lines, the bar, the
// buttons and the link, and that the bar is laid out again where a control comes or goes.
TEST_F(WindowTest, EventsChangeTheControls)
{
    const QColor white(Qt::white);
    const QColor red = QColor::fromRgbF(1.0f, 0.45f, 0.4f);
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    const double barWidth = frameOf(barOf(window)).w;
    window.apply(Event::runStarted(false));
    EXPECT_EQ(statusOf(window)->text(), QStringLiteral("Güncellemeler kontrol ediliyor…"));
    EXPECT_FALSE(playOf(window)->isEnabled());

    window.apply(Event::checkProgress(50, 200));
    EXPECT_EQ(detailOf(window)->text(), QStringLiteral("0 KB / 0 KB"));
    EXPECT_EQ(barShown(window), 0.25);
    EXPECT_EQ(statusOf(window)->text(), QStringLiteral("Güncellemeler kontrol ediliyor…"));

    window.apply(Event::downloadProgress(500000, 1000000, 1500000));
    EXPECT_EQ(detailOf(window)->text(), QStringLiteral("500 KB / 1.0 MB  \u00b7  1.5 MB/sn"));

    window.apply(Event::failed(Failure::status(404)));
    EXPECT_EQ(statusOf(window)->text(), QStringLiteral("Sunucuya ulaşılamadı: HTTP 404"));
    EXPECT_EQ(statusOf(window)->textColor(), red);
    EXPECT_EQ(detailOf(window)->text(), QString());
    EXPECT_FALSE(retryOf(window)->isHidden());
    EXPECT_FALSE(playOf(window)->isEnabled());
    EXPECT_EQ(frameOf(barOf(window)).w, barWidth - 136) << "the bar makes room for the retry button";

    window.apply(Event::runStarted(true));
    EXPECT_EQ(statusOf(window)->text(), QStringLiteral("Yeni güncelleme bulundu."));
    EXPECT_EQ(statusOf(window)->textColor(), white);
    EXPECT_TRUE(retryOf(window)->isHidden());
    EXPECT_EQ(frameOf(barOf(window)).w, barWidth);

    window.apply(Event::ready("4", "1.2", std::nullopt));
    EXPECT_EQ(statusOf(window)->text(), QStringLiteral("Oyun hazır."));
    EXPECT_EQ(detailOf(window)->text(), QStringLiteral("Sürüm 4  \u00b7  Launcher 1.2"));
    EXPECT_EQ(barShown(window), 1.0);
    EXPECT_TRUE(playOf(window)->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), playOf(window));

    const double statusWidth = frameOf(statusOf(window)).w;
    window.apply(Event::launcherOffer(true));
    EXPECT_FALSE(updateLinkOf(window)->isHidden());
    EXPECT_LT(frameOf(statusOf(window)).w, statusWidth) << "the status line makes room for the link";
    window.apply(Event::launcherOffer(false));
    EXPECT_TRUE(updateLinkOf(window)->isHidden());
    EXPECT_EQ(frameOf(statusOf(window)).w, statusWidth);

    window.apply(Event::of(EventKind::GameStarting));
    EXPECT_FALSE(playOf(window)->isEnabled());
    window.apply(Event::failed(Failure::of(FailureKind::GameStart, "Olmadı"), true));
    EXPECT_EQ(statusOf(window)->text(), QStringLiteral("Oyun başlatılamadı: Olmadı"));
    EXPECT_TRUE(playOf(window)->isEnabled()) << "a failed start of a bundled game may be tried again";

    window.apply(Event::of(EventKind::PutOff));
    EXPECT_EQ(statusOf(window)->text(), QStringLiteral("Oyun açık. Kapatınca güncelleme indirilecek."));
    EXPECT_EQ(barShown(window), 0.0);

    window.apply(Event::of(EventKind::DownloadingLauncher));
    EXPECT_EQ(statusOf(window)->text(), QStringLiteral("Launcher'ın yeni sürümü indiriliyor…"));
    EXPECT_EQ(detailOf(window)->text(), QString());
    window.apply(Event::of(EventKind::InstallingLauncher));
    EXPECT_EQ(statusOf(window)->text(), QStringLiteral("Launcher güncelleniyor…"));
}

TEST_F(WindowTest, BarShowsValuesBeyondTheRangeAsFull)
{
    window.apply(Event::checkProgress(50, 200));
    EXPECT_EQ(barOf(window)->value(), barOf(window)->maximum() / 4);
    window.apply(Event::checkProgress(300, 200)); // more files than the list announced
    EXPECT_EQ(barOf(window)->value(), barOf(window)->maximum());
    window.apply(Event::checkProgress(-50, 200));
    EXPECT_EQ(barOf(window)->value(), 0);
}

TEST_F(WindowTest, ReturnPressesPlayOnlyWhileItIsEnabled)
{
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    int plays = 0;
    window.setCommandHandler([&](MenuCommand command, const std::string&) {
        if (command == MenuCommand::Play)
            ++plays;
    });

    QTest::keyClick(&window, Qt::Key_Return);
    QTest::keyClick(&window, Qt::Key_Enter);
    EXPECT_EQ(plays, 0);

    window.apply(startFailed()); // play may be tried again; the focus stays where it was
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_EQ(plays, 1);
    QTest::keyClick(&window, Qt::Key_Enter);
    EXPECT_EQ(plays, 2);

    window.apply(Event::of(EventKind::GameStarting));
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_EQ(plays, 2);
}

// Sends a key to whatever has the focus now, as the keyboard would.
void pressKey(QWidget& window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target ? target : &window, key, modifiers);
}

QString focusName(const LauncherWindow& window)
{
    QWidget* w = QApplication::focusWidget();
    if (!w)
        return QStringLiteral("(none)");
    if (w == &window)
        return QStringLiteral("(window)");
    if (!w->accessibleName().isEmpty())
        return w->accessibleName();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    return w->metaObject()->className();
}

std::string joined(const QStringList& names)
{
    return names.join(", ").toStdString();
}

class KeyboardTest : public WindowTest {
protected:
    KeyboardTest()
    {
        window.setFeaturePanel(panel);
        window.setCommandHandler(
            [this](MenuCommand command, const std::string&) { commands.push_back(command); });
        window.setExtraHandler([this](LauncherWindow::Extra extra) { extras.push_back(extra); });
        window.present();
    }

    // The focus after each of `count` presses of `key`.
    QStringList walk(Qt::Key key, int count, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QStringList seen;
        for (int i = 0; i < count; ++i) {
            pressKey(window, key, modifiers);
            seen << focusName(window);
        }
        return seen;
    }

    FeaturePanel* panel = new FeaturePanel;
    std::vector<MenuCommand> commands;
    std::vector<LauncherWindow::Extra> extras;
};

TEST_F(KeyboardTest, TabGoesThroughTheControlsThatCanActAndTheRingFollows)
{
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_EQ(focusName(window).toStdString(), "(window)") << "nothing looks focused at first";
    EXPECT_EQ(focusRingOf(window)->target(), nullptr);

    // The rows of the page on screen, by their titles.
    std::string rows;
    for (int row = 0; row < 4; ++row)
        rows += ", " + panel->model().entryAtRow(row)->title;

    // During an update: play cannot act, retry and the link are hidden.
    EXPECT_EQ(joined(walk(Qt::Key_Tab, 8)),
        "Diğer seçenekler, Önceki sayfa, Sonraki sayfa" + rows + ", Diğer seçenekler");

    window.apply(startFailed());
    window.apply(Event::launcherOffer(true));
    const std::string all = "Oyna, Diğer seçenekler, Tekrar dene, Launcher'ın yeni sürümü var: indir, Önceki "
                            "sayfa, Sonraki sayfa"
        + rows;
    // From the menu half on: round to play, then once more through all.
    EXPECT_EQ(joined(walk(Qt::Key_Tab, 18)),
        "Tekrar dene, Launcher'ın yeni sürümü var: indir, Önceki sayfa, "
        "Sonraki sayfa"
            + rows + ", " + all);
    EXPECT_EQ(joined(walk(Qt::Key_Backtab, 6)),
        panel->model().entryAtRow(2)->title + ", " + panel->model().entryAtRow(1)->title + ", "
            + panel->model().entryAtRow(0)->title
            + ", Sonraki sayfa, Önceki sayfa, Launcher'ın yeni sürümü var: indir");

    // The ring is 3 points outside the focused control, above everything else.
    playOf(window)->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(focusRingOf(window)->target(), playOf(window));
    const QRect play = playOf(window)->geometry();
    EXPECT_EQ(focusRingOf(window)->geometry(), play.adjusted(-5, -5, 5, 5));
    EXPECT_EQ(contentOf(window)->children().last(), focusRingOf(window));
    EXPECT_TRUE(focusRingOf(window)->isVisible());
}

TEST_F(KeyboardTest, ReturnAndSpacePressTheFocusedControlAndOtherwiseReturnPlays)
{
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.apply(startFailed());

    walk(Qt::Key_Tab, 3); // play, menu, retry
    ASSERT_EQ(focusName(window).toStdString(), "Tekrar dene");
    pressKey(window, Qt::Key_Return);
    pressKey(window, Qt::Key_Space);
    EXPECT_EQ(extras,
        (std::vector<LauncherWindow::Extra> { LauncherWindow::Extra::Retry, LauncherWindow::Extra::Retry }));
    EXPECT_TRUE(commands.empty()) << "Return went to the focused retry button, not to play";

    // The menu half opens the more menu from the keyboard; Escape closes it and keeps the focus.
    pressKey(window, Qt::Key_Backtab);
    ASSERT_EQ(focusName(window).toStdString(), "Diğer seçenekler");
    bool opened = false;
    QTimer::singleShot(0, moreMenuOf(window), [&] {
        opened = moreMenuOf(window)->isVisible();
        QTest::keyClick(moreMenuOf(window), Qt::Key_Down);
        QTest::keyClick(moreMenuOf(window), Qt::Key_Return); // "Ayarlar…"
    });
    pressKey(window, Qt::Key_Return);
    EXPECT_TRUE(opened);
    EXPECT_EQ(commands, (std::vector<MenuCommand> { MenuCommand::Settings }));
    commands.clear();
    // The offscreen platform leaves the closed menu active; a desktop hands the window back.
    window.windowHandle()->requestActivate();
    ASSERT_TRUE(test::processEventsUntil([&] { return QApplication::activeWindow() == &window; }));
    ASSERT_EQ(focusName(window).toStdString(), "Diğer seçenekler");

    // The arrows turn the page like a click, and the next automatic turn waits 14 seconds.
    walk(Qt::Key_Tab, 2);
    ASSERT_EQ(focusName(window).toStdString(), "Önceki sayfa");
    pressKey(window, Qt::Key_Tab);
    pressKey(window, Qt::Key_Space);
    EXPECT_EQ(panel->model().nextPage(), 1);
    EXPECT_EQ(panel->pageTimerInterval(), 14000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->fadeTimerActive(); }, 5000));
    EXPECT_EQ(panel->model().page(), 1);

    // A mouse press ends keyboard mode: the ring goes, and Return is play's again.
    QTest::mouseClick(contentOf(window), Qt::LeftButton, {}, QPoint(500, 20));
    EXPECT_EQ(focusRingOf(window)->target(), nullptr);
    pressKey(window, Qt::Key_Return);
    EXPECT_EQ(commands, (std::vector<MenuCommand> { MenuCommand::Play }));
    EXPECT_EQ(panel->model().nextPage(), -1) << "the unringed arrow did not take Return";
}

// Each row of the page on screen takes the focus by Tab, with the ring around it, and Return or
// Space opens its page as a click on it does; a page with fewer rows has fewer stops.
TEST_F(KeyboardTest, FeatureRowsTakeTheFocusAndOpenTheirPage)
{
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    std::vector<QString> opened;
    panel->setUrlOpener([&](const QUrl& url) { opened.push_back(url.toString()); });

    walk(Qt::Key_Tab, 3); // menu half, previous, next
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        pressKey(window, Qt::Key_Tab);
        QAbstractButton* key = panel->rowKey(row);
        ASSERT_EQ(QApplication::focusWidget(), key);
        EXPECT_EQ(key->accessibleName().toStdString(), panel->model().entryAtRow(row)->title);
        EXPECT_EQ(focusRingOf(window)->target(), key);
        EXPECT_TRUE(focusRingOf(window)->isVisible());
        const QRect r = key->geometry().translated(panel->pos());
        EXPECT_EQ(focusRingOf(window)->geometry().center(), r.center());
        EXPECT_TRUE(focusRingOf(window)->geometry().contains(r));
        pressKey(window, row % 2 ? Qt::Key_Space : Qt::Key_Return);
        ASSERT_EQ(opened.size(), size_t(row + 1));
        EXPECT_TRUE(opened.back().endsWith(QString::fromStdString(panel->model().entryAtRow(row)->link)))
            << opened.back().toStdString();
    }
    EXPECT_TRUE(commands.empty()) << "Return went to the row, not to play";

    // The last page: as many stops as it has rows, named after them.
    while (panel->model().page() != panel->model().pages() - 1) {
        panel->pressArrow(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->fadeTimerActive(); }, 5000));
    }
    for (int row = 0; row < 4; ++row) {
        const FeatureEntry* entry = panel->model().entryAtRow(row);
        EXPECT_EQ(panel->rowKey(row)->isVisible(), entry != nullptr) << row;
        if (entry) {
            EXPECT_EQ(panel->rowKey(row)->accessibleName().toStdString(), entry->title);
        }
    }
}

TEST_F(KeyboardTest, FocusOfAControlThatGoesAwayReturnsToTheWindow)
{
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.apply(startFailed());
    walk(Qt::Key_Tab, 3);
    ASSERT_EQ(focusName(window).toStdString(), "Tekrar dene");
    window.apply(Event::runStarted(false)); // retried: a new run starts
    EXPECT_EQ(focusName(window).toStdString(), "(window)");
    EXPECT_EQ(focusRingOf(window)->target(), nullptr);

    window.apply(startFailed());
    walk(Qt::Key_Tab, 1);
    ASSERT_EQ(focusName(window).toStdString(), "Oyna");
    window.apply(Event::of(EventKind::GameStarting));
    EXPECT_EQ(focusName(window).toStdString(), "(window)");
    EXPECT_EQ(joined(walk(Qt::Key_Tab, 1)), "Diğer seçenekler");
}

TEST_F(WindowTest, MoreMenuDropsBelowTheSplitButtonAsWideAsIt)
{
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QMenu* menu = moreMenuOf(window);

    QStringList titles;
    for (QAction* a : menu->actions())
        titles << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(titles, (QStringList { "Ayarlar…", "Oyun klasörünü aç", "-", "Web sitesi", "Wiki" }));
    EXPECT_EQ(menu->font().pixelSize(), 14);

    QRect seen;
    bool downWhileOpen = false;
    QTimer::singleShot(0, menu, [&] {
        seen = menu->geometry();
        downWhileOpen = menuHalfOf(window)->isDown();
        menu->close();
    });
    menuHalfOf(window)->click();

    const QRect play = playOf(window)->geometry();
    const QRect button = menuHalfOf(window)->geometry();
    const QPoint expected
        = contentOf(window)->mapToGlobal(QPoint(play.x(), button.y() + button.height() + 2));
    EXPECT_EQ(seen.topLeft(), expected);
    EXPECT_GE(seen.width(), button.x() + button.width() - play.x());
    EXPECT_TRUE(downWhileOpen) << "the menu button is highlighted while the menu is open";
    EXPECT_FALSE(menuHalfOf(window)->isDown());
}

// The more menu has no state column: each title starts a margin from the menu's left edge, the
// widest one ends the same margin before the right edge, and the split button sized from the menu
// takes the 160-point minimum.
TEST_F(WindowTest, MoreMenuHasNoStateColumn)
{
    QMenu* menu = moreMenuOf(window);
    menu->popup(QPoint(100, 100));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    const QImage image = menu->grab().toImage();
    menu->hide();
    int widestRight = -1;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            continue;
        SCOPED_TRACE(a->text().toStdString());
        const QRect row = menu->actionGeometry(a);
        const QColor background = image.pixelColor(row.x() + 4, row.center().y());
        int left = image.width();
        int right = -1;
        // Inside the menu's frame, which the item rows may overlap.
        for (int y = row.top() + 2; y <= row.bottom() - 2; ++y) {
            for (int x = row.left() + 3; x <= row.right() - 3; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) > 120) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        }
        ASSERT_GE(right, 0) << "no title drawn";
        // A glyph's side bearing puts its first ink a pixel or two after the pen position.
        EXPECT_GE(left - row.x(), 12);
        EXPECT_LE(left - row.x(), 14);
        widestRight = std::max(widestRight, right);
    }
    const QRect any = menu->actionGeometry(menu->actions().first());
    EXPECT_GE(any.right() - widestRight, 11);
    EXPECT_LE(any.right() - widestRight, 14);
    EXPECT_LT(menu->sizeHint().width(), 160);
    EXPECT_FRAME(playOf(window), 772, 28, 120, 52);
    EXPECT_FRAME(retryOf(window), 636, 34, 120, 40);
}

TEST_F(WindowTest, MoreMenuItemsActEvenWhileTheLauncherIsBusy)
{
    std::vector<MenuCommand> seen;
    window.setCommandHandler([&](MenuCommand command, const std::string&) { seen.push_back(command); });
    window.setFlagsProvider([] {
        MenuFlags busy;
        busy.busy = true;
        return busy;
    });
    for (QAction* a : moreMenuOf(window)->actions()) {
        if (a->isSeparator())
            continue;
        EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
        a->trigger();
    }
    EXPECT_EQ(seen,
        (std::vector<MenuCommand> {
            MenuCommand::Settings, MenuCommand::OpenFolder, MenuCommand::OpenSite, MenuCommand::OpenWiki }));
}

// On a screen with two pixels to the point the background is the picture made at that size, drawn
// pixel for pixel, not the smaller one enlarged; in between, the larger one scaled down.
TEST_F(WindowTest, BackgroundUsesThePictureMadeForTheScreensPixelRatio)
{
    auto* background = contentOf(window)->findChild<BackgroundView*>();
    ASSERT_NE(background, nullptr);
    const QImage small = background->picture(1.0).toImage();
    const QImage large = background->picture(2.0).toImage();
    EXPECT_EQ(small.size(), QSize(960, 560));
    EXPECT_EQ(large.size(), QSize(1920, 1120));
    EXPECT_EQ(&background->picture(1.25), &background->picture(2.0));

    for (qreal ratio : { 1.0, 2.0 }) {
        SCOPED_TRACE(ratio);
        QImage drawn(QSize(960, 560) * ratio, QImage::Format_ARGB32_Premultiplied);
        drawn.setDevicePixelRatio(ratio);
        drawn.fill(Qt::black);
        background->render(&drawn);
        const QImage& source = ratio > 1 ? large : small;
        // Sharp detail: the moon's rim and the castle's edges, and a few points in between.
        int differing = 0;
        for (int y = 0; y < drawn.height(); y += 7) {
            for (int x = 0; x < drawn.width(); x += 5) {
                if (drawn.pixelColor(x, y).rgb() != source.pixelColor(x, y).rgb())
                    ++differing;
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

// The background view paints every pixel it covers (nothing under it is drawn first): without its
// picture it shows the window's colour rather than whatever was there before.
TEST(BackgroundViewTest, WithoutItsPictureItPaintsTheWindowColour)
{
    test::application();
    BackgroundView view(QStringLiteral(":/tarvo2/none.png"), QStringLiteral(":/tarvo2/none@2x.png"));
    view.resize(40, 30);
    QImage drawn(view.size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::magenta);
    view.render(&drawn, {}, {}, QWidget::RenderFlags());
    const QRgb expected = view.palette().window().color().rgb();
    int differing = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x)
            differing += drawn.pixel(x, y) != expected;
    }
    EXPECT_EQ(differing, 0);
}

TEST_F(WindowTest, ClosingTheWindowEndsTheProgram)
{
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTimer::singleShot(0, &window, [this] { window.close(); });
    // A guard so that a window that does not end the loop fails the test instead of hanging it.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(30000);
    EXPECT_EQ(QApplication::exec(), 0);
}

// The engine's events, reported on another thread, reach the window in the order reported.
class HostedWindowTest : public WindowTest {
protected:
    HostedWindowTest() { host.setWindow(&window); }
    ~HostedWindowTest() override
    {
        host.shutDown();
        launcher.cancel();
    }

    QtHost host;
    test::FixedClock clock;
    Launcher launcher { host, clock };
};

TEST_F(HostedWindowTest, StatusProgressAndFailureFromAnotherThreadApplyInCallOrder)
{
    LauncherTestSeam::setPhase(launcher, Phase::Updating);
    std::thread worker([&] {
        launcher.report(Event::of(EventKind::DownloadingFiles));
        launcher.report(Event::downloadProgress(1500000, 3000000, 1500000));
        LauncherTestSeam::fail(launcher, Failure::status(503));
    });
    worker.join();
    EXPECT_TRUE(launcher.busy()) << "the failure is applied on the GUI thread, later";
    EXPECT_FALSE(retryOf(window)->isVisibleTo(contentOf(window)));

    ASSERT_TRUE(test::processEventsUntil([&] { return !launcher.busy(); }));
    EXPECT_EQ(statusOf(window)->text(), QStringLiteral("Sunucuya ulaşılamadı: HTTP 503"));
    EXPECT_EQ(statusOf(window)->textColor(), QColor::fromRgbF(1.0f, 0.45f, 0.4f));
    EXPECT_EQ(detailOf(window)->text(), QString()) << "the failure clears the progress text";
    EXPECT_EQ(barShown(window), 0.5) << "the failure leaves the bar alone";
    EXPECT_FALSE(retryOf(window)->isHidden());
    const double w = splitWidth();
    EXPECT_FRAME(barOf(window), 28, 40, 932 - w - 136 - 24 - 28, 18);
}

TEST_F(HostedWindowTest, ProgressAfterStatusKeepsTheStatusLine)
{
    std::thread worker([&] {
        launcher.report(Event::of(EventKind::CheckingFiles));
        launcher.report(Event::checkProgress(400, 0));
    });
    worker.join();
    ASSERT_TRUE(test::processEventsUntil([&] { return barShown(window) == 1.0; }));
    EXPECT_EQ(statusOf(window)->text(), QStringLiteral("Dosyalar kontrol ediliyor…"));
    EXPECT_EQ(statusOf(window)->textColor(), QColor(Qt::white));
    EXPECT_EQ(detailOf(window)->text(), QStringLiteral("0 KB / 0 KB"));
}

// Screen readers hear each new status line once, as it is shown, and the update link when it
// appears; the detail line's progress, four times a second, never.
TEST_F(HostedWindowTest, StatusChangesAreAnnouncedAndProgressIsNot)
{
    std::thread worker([&] {
        launcher.report(Event::of(EventKind::DownloadingFiles));
        launcher.report(Event::downloadProgress(1000000, 3000000, 500000));
        launcher.report(Event::downloadProgress(2000000, 3000000, 500000));
        launcher.report(Event::of(EventKind::DownloadingFiles));
        LauncherTestSeam::fail(launcher, Failure::status(503));
    });
    worker.join();
    ASSERT_TRUE(test::processEventsUntil([&] { return !retryOf(window)->isHidden(); }));
    window.apply(Event::launcherOffer(true));
    window.apply(Event::launcherOffer(true));
    EXPECT_EQ(announcerOf(window)->announced(),
        (QStringList { "Oyun dosyaları indiriliyor…", "Sunucuya ulaşılamadı: HTTP 503",
            "Launcher'ın yeni sürümü var: indir" }));
}

TEST_F(HostedWindowTest, WaitingCallsRunOnTheGuiThreadAndAreReleasedAtShutDown)
{
    std::thread::id ranOn;
    bool returned = false;
    std::thread worker([&] {
        host.postAndWait([&] { ranOn = std::this_thread::get_id(); });
        returned = true;
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return ranOn != std::thread::id(); }));
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    // With the event loop gone, a caller that waits for the GUI thread must still come back.
    bool ran = false;
    std::thread late([&] {
        host.shutDown();
        host.postAndWait([&] { ran = true; });
    });
    late.join();
    EXPECT_FALSE(ran);

    QtHost other;
    bool released = false;
    std::thread waiting([&] {
        other.postAndWait([] {});
        released = true;
    });
    // Nothing here runs the GUI thread's queue; shutting down lets the caller go.
    other.shutDown();
    waiting.join();
    EXPECT_TRUE(released);
}

} // namespace
} // namespace tarvo2
