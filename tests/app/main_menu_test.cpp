/*
 * Checks the launcher's menu bar at two levels: the pure rule validateMenuItem, which turns a
 * MenuFlags snapshot into enabled or disabled for each MenuCommand, and a real LauncherWindow
 * whose menus apply that rule. The window tests install a flags provider lambda and a command
 * handler that records each command and its site path. They then drive the menus by emitting
 * aboutToShow, triggering actions or sending real key clicks. findAction locates items by their
 * Turkish text across every top-level menu. The keyboard test compares grabbed images of the bar
 * to detect underlined letters and a highlighted title.
 */
#include "app/app_test_support.h"
#include "app/launcher_window.h"
#include "app/main_menu.h"

#include <QAction>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSet>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <vector>

namespace tarvo2 {
namespace {

// One table row: play is the expected result for Play, and checkNow is expected for both CheckNow
// and VerifyFiles.
struct ValidationCase {
    const char* name;
    MenuFlags flags;
    bool play;
    bool checkNow;
};

// The table shows Play needs both ready and playEnabled. CheckNow and VerifyFiles go off whenever
// busy, playing or checking is set. A running check still leaves Play on.
TEST(MainMenu, PlayAndCheckNowAreEnabledOnlyWhenTheyCanAct)
{
    //                       ready  playEnabled busy  playing checking
    const std::vector<ValidationCase> cases = {
        { "idle, not ready", { false, false, false, false, false }, false, true },
        { "ready", { true, true, false, false, false }, true, true },
        { "ready but button disabled", { true, false, false, false, false }, false, true },
        { "button enabled but not ready", { false, true, false, false, false }, false, true },
        { "update running", { false, false, true, false, false }, false, false },
        { "game starting", { false, false, false, true, false }, false, false },
        { "check under way", { true, true, false, false, true }, true, false },
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validateMenuItem(MenuCommand::Play, c.flags), c.play);
        EXPECT_EQ(validateMenuItem(MenuCommand::CheckNow, c.flags), c.checkNow);
        // VerifyFiles follows the same rule as CheckNow, so it reuses that column.
        EXPECT_EQ(validateMenuItem(MenuCommand::VerifyFiles, c.flags), c.checkNow);
        // These four commands stay enabled whatever the flags are, including every all-false row.
        for (MenuCommand other :
            { MenuCommand::Settings, MenuCommand::OpenFolder, MenuCommand::OpenWeb, MenuCommand::ShowLog })
            EXPECT_TRUE(validateMenuItem(other, c.flags));
    }
}

// One menu item flattened for comparison; path is the action's data as a string, empty for items
// without a site path.
struct Row {
    QString menu;
    QString title; // "-" for a separator
    QString shortcut;
    QString path;
};

TEST(MainMenu, MenuBarHasTheTurkishMenusShortcutsAndSitePaths)
{
    // Called before the window is built, because widgets cannot exist without an application
    // object.
    test::application();
    LauncherWindow window;
    const std::vector<Row> expected = {
        { "Tarvo2", "Tarvo2 Hakkında", "", "" },
        { "Tarvo2", "-", "", "" },
        { "Tarvo2", "Ayarlar…", "Ctrl+,", "" },
        { "Tarvo2", "-", "", "" },
        { "Tarvo2", "Tarvo2 Uygulamasını Gizle", "Ctrl+H", "" },
        { "Tarvo2", "Diğerlerini Gizle", "Ctrl+Alt+H", "" },
        { "Tarvo2", "Tümünü Göster", "", "" },
        { "Tarvo2", "-", "", "" },
        { "Tarvo2", "Tarvo2 Uygulamasından Çık", "Ctrl+Q", "" },
        { "Oyun", "Oyna", "Ctrl+Return", "" },
        { "Oyun", "Güncellemeleri Denetle", "Ctrl+R", "" },
        { "Oyun", "Dosyaları Doğrula", "", "" },
        { "Oyun", "-", "", "" },
        { "Oyun", "Oyun Klasörünü Aç", "Ctrl+Shift+O", "" },
        { "Oyun", "Oyun Günlüğünü Göster", "", "" },
        { "Düzen", "Kes", "Ctrl+X", "" },
        { "Düzen", "Kopyala", "Ctrl+C", "" },
        { "Düzen", "Yapıştır", "Ctrl+V", "" },
        { "Düzen", "Tümünü Seç", "Ctrl+A", "" },
        { "Site", "Tarayıcıda Oyna", "", "/" },
        { "Site", "Kayıt Ol", "", "/?register=1" },
        { "Site", "-", "", "" },
        { "Site", "Sıralama", "", "/siralama" },
        { "Site", "Windows İçin İndir", "", "/download" },
        { "Site", "-", "", "" },
        { "Site", "Hakkında", "", "/hakkinda" },
        { "Site", "Kullanım Şartları", "", "/kullanim-sartlari" },
        { "Site", "Gizlilik Politikası", "", "/gizlilik" },
        { "Pencere", "Küçült", "Ctrl+M", "" },
        { "Pencere", "Kapat", "Ctrl+W", "" },
        { "Yardım", "Wiki", "", "/wiki" },
        { "Yardım", "Başlangıç Rehberi", "", "/wiki/baslangic" },
    };

    // The bar is flattened in display order, so any added, removed or reordered item breaks the
    // size or row checks below.
    std::vector<Row> actual;
    for (QAction* top : window.menuBar()->actions()) {
        ASSERT_NE(top->menu(), nullptr);
        // Every title's first letter is its Alt letter.
        EXPECT_TRUE(top->text().startsWith(QLatin1Char('&'))) << top->text().toStdString();
        // Drops the leading '&', so "&Oyun" is compared as "Oyun".
        const QString title = top->text().mid(1);
        // Separators become "-" rows, so grouping inside each menu is checked as well.
        for (QAction* a : top->menu()->actions()) {
            if (a->isSeparator())
                actual.push_back({ title, "-", "", "" });
            else
                actual.push_back({ title, a->text(), a->shortcut().toString(QKeySequence::PortableText),
                    a->data().toString() });
        }
    }
    // Checked first so the indexed loop below never reads past either vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i) + ": " + expected[i].title.toStdString());
        EXPECT_EQ(actual[i].menu, expected[i].menu);
        EXPECT_EQ(actual[i].title, expected[i].title);
        EXPECT_EQ(actual[i].shortcut, expected[i].shortcut);
        EXPECT_EQ(actual[i].path, expected[i].path);
    }
}

// Scans menus in bar order and returns the first item whose text matches exactly. It reports the
// owning menu through menuOut only on a match, and returns nullptr if nothing matches.
QAction* findAction(LauncherWindow& window, const QString& title, QMenu** menuOut = nullptr)
{
    for (QAction* top : window.menuBar()->actions())
        for (QAction* a : top->menu()->actions())
            if (a->text() == title) {
                if (menuOut)
                    *menuOut = top->menu();
                return a;
            }
    return nullptr;
}

TEST(MainMenu, OpeningAMenuDecidesPlayAndCheckNowFromTheLauncher)
{
    test::application();
    LauncherWindow window;
    MenuFlags flags;
    // flags is captured by reference, so each later change is seen the next time the window asks.
    window.setFlagsProvider([&] { return flags; });
    std::vector<MenuCommand> ran;
    std::vector<std::string> paths;
    // Records every command that reaches the handler, with the path it carried; the assertions
    // only check the order and the last path.
    window.setCommandHandler([&](MenuCommand command, const std::string& path) {
        ran.push_back(command);
        paths.push_back(path);
    });
    QMenu* game = nullptr;
    QAction* play = findAction(window, "Oyna", &game);
    QAction* check = findAction(window, "Güncellemeleri Denetle");
    QAction* verify = findAction(window, "Dosyaları Doğrula");
    // Asserted at once because every step below dereferences these pointers.
    ASSERT_TRUE(play && check && verify && game);

    flags.ready = true; // ready, but the play button is still disabled
    // Emitting the signal directly makes the window re-evaluate its items without showing a popup.
    emit game->aboutToShow();
    EXPECT_FALSE(play->isEnabled());
    EXPECT_TRUE(check->isEnabled());
    EXPECT_TRUE(verify->isEnabled());

    // This only enables the launcher's play button; flags.ready was already set, and together they
    // make Play enabled.
    window.apply(Event::failed(Failure::of(FailureKind::GameStart, "Olmadı"), true)); // play may act
    emit game->aboutToShow();
    EXPECT_TRUE(play->isEnabled());

    flags.busy = true;
    emit game->aboutToShow();
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(verify->isEnabled());
    // A disabled QAction ignores trigger(), so no command may be recorded here.
    verify->trigger();
    EXPECT_TRUE(ran.empty()) << "a disabled item does not act";
    flags.busy = false;
    flags.checking = true;
    emit game->aboutToShow();
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(verify->isEnabled());

    // The shortcut can reach an item whose menu has not been opened since: it checks again.
    flags = MenuFlags {};
    // Forcing the item on while the flags say not ready mimics a stale state. The empty list after
    // trigger shows the window checks the flags again when the item fires.
    play->setEnabled(true);
    play->trigger();
    EXPECT_TRUE(ran.empty());
    flags.ready = true;
    emit game->aboutToShow();
    play->trigger();
    check->trigger();
    verify->trigger();
    // A Site item carries its path in the action data, and that path is handed to the handler with
    // OpenWeb.
    findAction(window, "Kayıt Ol")->trigger();
    EXPECT_EQ(ran,
        (std::vector<MenuCommand> {
            MenuCommand::Play, MenuCommand::CheckNow, MenuCommand::VerifyFiles, MenuCommand::OpenWeb }));
    // Only the last entry is checked, since the game commands carry no path worth comparing.
    EXPECT_EQ(paths.back(), "/?register=1");
}

// A menu opened while its items could not act must not leave their shortcuts dead: Ctrl+Return
// and Ctrl+R work as soon as the launcher is ready, without the menu being opened again.
TEST(MainMenu, ShortcutsActAfterTheirMenuWasOpenedWhileDisabled)
{
    test::application();
    LauncherWindow window;
    MenuFlags flags;
    flags.busy = true;
    window.setFlagsProvider([&] { return flags; });
    std::vector<MenuCommand> ran;
    window.setCommandHandler([&](MenuCommand command, const std::string&) { ran.push_back(command); });
    window.present();
    // Real key events only reach shortcuts in an active window, so the test waits for activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    for (QAction* top : window.menuBar()->actions()) {
        QMenu* menu = top->menu();
        SCOPED_TRACE(menu->title().toStdString());
        // Each menu is opened for real while busy, so disabled state is applied to its items
        // through the normal show path.
        menu->popup(window.mapToGlobal(QPoint(20, 20)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        if (menu->title() == QStringLiteral("&Oyun")) {
            EXPECT_FALSE(findAction(window, "Oyna")->isEnabled()) << "shown disabled while it cannot act";
            EXPECT_FALSE(findAction(window, "Güncellemeleri Denetle")->isEnabled());
        }
        menu->hide();
        // Waits for the popup to close before the next menu, so two popups are never open at once.
        ASSERT_TRUE(test::processEventsUntil([&] { return !menu->isVisible(); }));
    }

    QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    // While busy the shortcuts are present but each command is refused.
    EXPECT_TRUE(ran.empty()) << "still busy: the shortcuts do nothing";

    flags = MenuFlags {};
    flags.ready = true;
    window.apply(Event::failed(Failure::of(FailureKind::GameStart, "Olmadı"), true)); // play may act
    QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    // Ctrl+Shift+O is included because OpenFolder is enabled under any flags; its menu was also
    // opened while busy.
    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(ran,
        (std::vector<MenuCommand> { MenuCommand::Play, MenuCommand::CheckNow, MenuCommand::OpenFolder }));
}

TEST(MainMenu, DesktopAndEditItemsFollowWhatTheDesktopAllows)
{
    test::application();
    LauncherWindow window;
    QMenu* appMenu = nullptr;
    QAction* hideOthers = findAction(window, "Diğerlerini Gizle", &appMenu);
    QAction* showAll = findAction(window, "Tümünü Göster");
    emit appMenu->aboutToShow();
    // Hide-others and show-all are expected off after the menu is prepared, while Settings stays
    // on.
    EXPECT_FALSE(hideOthers->isEnabled());
    EXPECT_FALSE(showAll->isEnabled());
    EXPECT_TRUE(findAction(window, "Ayarlar…")->isEnabled());

    QMenu* edit = nullptr;
    QAction* selectAll = findAction(window, "Tümünü Seç", &edit);
    QAction* cut = findAction(window, "Kes");
    emit edit->aboutToShow();
    // With no text widget holding focus, Select All has nothing to act on.
    EXPECT_FALSE(selectAll->isEnabled()) << "nothing to edit in the launcher window itself";

    // A separate top-level field takes focus, and the edit items are expected to act on whichever
    // widget has it.
    QLineEdit field;
    field.setText("1920");
    field.show();
    QApplication::setActiveWindow(&field);
    field.setFocus();
    ASSERT_TRUE(test::processEventsUntil([&] { return QApplication::focusWidget() == &field; }));
    emit edit->aboutToShow();
    ASSERT_TRUE(selectAll->isEnabled());
    selectAll->trigger();
    // Select All then Cut must leave the field empty, which proves both items reached the focused
    // field.
    EXPECT_EQ(field.selectedText(), QStringLiteral("1920"));
    cut->trigger();
    EXPECT_EQ(field.text(), QString());
}

// F10 opens the first menu; Alt with a title's first letter opens that title's menu; the letters
// are underlined only while Alt is held or the keyboard walks the menu bar, and the title chosen
// from the keyboard is highlighted even before its menu opens.
TEST(MainMenu, KeyboardOpensTheMenusAndShowsWhereItIs)
{
    test::application();
    LauncherWindow window;
    window.setFlagsProvider([] { return MenuFlags {}; });
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QMenuBar* bar = window.menuBar();
    // Baseline image of the bar with no underlines and no highlighted title; later grabs are
    // compared against it.
    const QImage plain = bar->grab().toImage();

    // The titles' Alt letters differ, so that each opens one menu.
    QSet<QChar> letters;
    for (QAction* top : bar->actions())
        letters.insert(top->text().at(1).toLower());
    // A set smaller than the title count would mean two titles share an Alt letter.
    EXPECT_EQ(letters.size(), bar->actions().size());

    struct Key {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString menu;
    };
    const std::vector<Key> keys = {
        { "F10", Qt::Key_F10, Qt::NoModifier, "&Tarvo2" },
        { "Alt+O", Qt::Key_O, Qt::AltModifier, "&Oyun" },
        { "Alt+S", Qt::Key_S, Qt::AltModifier, "&Site" },
        { "Alt+Y", Qt::Key_Y, Qt::AltModifier, "&Yardım" },
    };
    for (const Key& key : keys) {
        SCOPED_TRACE(key.name);
        QTest::keyClick(&window, key.key, key.modifiers);
        ASSERT_TRUE(test::processEventsUntil(
            [&] { return bar->activeAction() && bar->activeAction()->menu()->isVisible(); }));
        EXPECT_EQ(bar->activeAction()->text(), key.menu);
        QMenu* open = bar->activeAction()->menu();
        // The first Escape closes the popup, and the second leaves the bar, so no active action
        // remains.
        QTest::keyClick(open, Qt::Key_Escape);
        QTest::keyClick(bar, Qt::Key_Escape);
        ASSERT_TRUE(test::processEventsUntil([&] { return !open->isVisible() && !bar->activeAction(); }));
        // Focus is given back to the window so the next key is delivered to it and not to a closed
        // menu.
        window.windowHandle()->requestActivate();
        ASSERT_TRUE(test::processEventsUntil([&] { return QApplication::activeWindow() == &window; }));
    }

    // Alt held: the letters are underlined; released alone, the keyboard is in the menu bar on its
    // first title, which shows; Escape leaves it, and the bar looks as before.
    QTest::keyPress(&window, Qt::Key_Alt, Qt::AltModifier);
    const QImage held = bar->grab().toImage();
    // Underlined letters change the pixels, so an identical image means nothing was underlined.
    EXPECT_NE(held, plain) << "nothing underlined while Alt is held";
    QTest::keyRelease(&window, Qt::Key_Alt);
    ASSERT_TRUE(test::processEventsUntil([&] { return bar->activeAction() != nullptr; }));
    EXPECT_EQ(bar->activeAction(), bar->actions().first());
    // Releasing Alt alone selects the first title without opening its menu.
    EXPECT_FALSE(bar->activeAction()->menu()->isVisible());
    const QImage walking = bar->grab().toImage();
    const QRect first = bar->actionGeometry(bar->actions().first());
    // Only the first title's rectangle is compared, so the underlines themselves do not decide the
    // result.
    EXPECT_NE(walking.copy(first), held.copy(first)) << "the chosen title is not highlighted";
    QTest::keyClick(bar, Qt::Key_Right);
    EXPECT_EQ(bar->activeAction(), bar->actions().at(1));
    QTest::keyClick(bar, Qt::Key_Escape);
    ASSERT_TRUE(test::processEventsUntil([&] { return !bar->activeAction(); }));
    // After Escape the bar must look exactly as it did before Alt was pressed.
    EXPECT_EQ(bar->grab().toImage(), plain);
}

} // namespace
} // namespace tarvo2
