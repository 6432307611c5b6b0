/*
 * Holds the six menus of the launcher's menu bar as one static table, decides from MenuFlags
 * whether the launcher's own commands may act, and builds the table into a QMenuBar. Each built
 * action keeps its command in a dynamic property and its site path in its data. A triggered action
 * asks `enabled` again before calling `trigger`. Each menu sets its rows' enabled state as it
 * opens and enables them all again as it closes, so that their shortcuts keep firing while the
 * menu is shut.
 */
#include "app/main_menu.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

namespace tarvo2 {

namespace {

// A normal row; an empty shortcut means no key is bound, and an empty path is what every command
// except OpenWeb carries.
MenuItemSpec item(std::string title, MenuCommand command, std::string shortcut = {}, std::string path = {})
{
    return { std::move(title), command, std::move(shortcut), std::move(path), false };
}

MenuItemSpec separator()
{
    // Only the flag matters: the title stays empty and the command stays About, which
    // buildMainMenu never reads because it skips separators first.
    MenuItemSpec s;
    s.separator = true;
    return s;
}

} // namespace

const std::vector<MenuSpec>& mainMenuSpec()
{
    using C = MenuCommand;
    // Built on the first call and kept for the life of the program; callers hold references into
    // it.
    static const std::vector<MenuSpec> menus = {
        { "Tarvo2",
            {
                item("Tarvo2 Hakkında", C::About),
                separator(),
                item("Ayarlar…", C::Settings, "Ctrl+,"),
                separator(),
                item("Tarvo2 Uygulamasını Gizle", C::Hide, "Ctrl+H"),
                item("Diğerlerini Gizle", C::HideOthers, "Ctrl+Alt+H"),
                item("Tümünü Göster", C::ShowAll),
                separator(),
                item("Tarvo2 Uygulamasından Çık", C::Quit, "Ctrl+Q"),
            } },
        { "Oyun",
            {
                item("Oyna", C::Play, "Ctrl+Return"),
                item("Güncellemeleri Denetle", C::CheckNow, "Ctrl+R"),
                item("Dosyaları Doğrula", C::VerifyFiles),
                separator(),
                item("Oyun Klasörünü Aç", C::OpenFolder, "Ctrl+Shift+O"),
                item("Oyun Günlüğünü Göster", C::ShowLog),
            } },
        { "Düzen",
            {
                item("Kes", C::Cut, "Ctrl+X"),
                item("Kopyala", C::Copy, "Ctrl+C"),
                item("Yapıştır", C::Paste, "Ctrl+V"),
                item("Tümünü Seç", C::SelectAll, "Ctrl+A"),
            } },
        { "Site",
            {
                item("Tarayıcıda Oyna", C::OpenWeb, {}, "/"),
                item("Kayıt Ol", C::OpenWeb, {}, "/?register=1"),
                separator(),
                item("Sıralama", C::OpenWeb, {}, "/siralama"),
                item("Windows İçin İndir", C::OpenWeb, {}, "/download"),
                separator(),
                item("Hakkında", C::OpenWeb, {}, "/hakkinda"),
                item("Kullanım Şartları", C::OpenWeb, {}, "/kullanim-sartlari"),
                item("Gizlilik Politikası", C::OpenWeb, {}, "/gizlilik"),
            } },
        { "Pencere",
            {
                item("Küçült", C::Minimize, "Ctrl+M"),
                item("Kapat", C::Close, "Ctrl+W"),
            } },
        { "Yardım",
            {
                item("Wiki", C::OpenWeb, {}, "/wiki"),
                item("Başlangıç Rehberi", C::OpenWeb, {}, "/wiki/baslangic"),
            } },
    };
    return menus;
}

bool validateMenuItem(MenuCommand command, const MenuFlags& flags)
{
    switch (command) {
    case MenuCommand::Play:
        // Both flags are needed: ready with playEnabled false still gives false.
        return flags.ready && flags.playEnabled;
    case MenuCommand::CheckNow:
    case MenuCommand::VerifyFiles:
        // Any one of the three flags disables both commands; for example, checking alone set to
        // true gives false.
        return !flags.busy && !flags.playing && !flags.checking;
    default:
        // OpenWeb, Quit, the edit commands and every other command always pass here.
        return true;
    }
}

void buildMainMenu(QMenuBar* bar, std::function<void(MenuCommand, const std::string&)> trigger,
    std::function<bool(MenuCommand)> enabled)
{
    for (const MenuSpec& spec : mainMenuSpec()) {
        // Alt and the title's first letter open the menu (the titles' first letters differ).
        QMenu* menu = bar->addMenu(QLatin1Char('&') + QString::fromStdString(spec.title));
        for (const MenuItemSpec& row : spec.items) {
            if (row.separator) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(QString::fromStdString(row.title));
            if (!row.shortcut.empty())
                action->setShortcut(
                    QKeySequence(QString::fromStdString(row.shortcut), QKeySequence::PortableText));
            // The path is also stored on the action, and stays empty for items that are not site
            // links.
            action->setData(QString::fromStdString(row.path));
            const MenuCommand command = row.command;
            // Copied out of the row so that the lambda owns its own command and path, just as it
            // owns its own copies of both callbacks.
            const std::string path = row.path;
            // With `bar` as the context object, the connection goes away when the menu bar is
            // destroyed.
            QObject::connect(action, &QAction::triggered, bar, [trigger, enabled, command, path] {
                // A shortcut reaches the action without its menu having opened, so the enabled
                // state may be stale: decide again before acting.
                if (enabled(command))
                    trigger(command, path);
            });
            // The aboutToShow handler reads this integer back and casts it to a MenuCommand to ask
            // `enabled` about that row.
            action->setProperty("tarvo2Command", static_cast<int>(command));
        }
        // The open menu shows which items can act now. A disabled action also loses its shortcut,
        // and nothing tells the menu when the launcher's state changes later, so every item is
        // enabled again when the menu closes: the shortcut then reaches the check above.
        QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, enabled] {
            // Only this menu's own actions are refreshed, and only at the moment it opens, so the
            // state shown is whatever `enabled` said then.
            for (QAction* action : menu->actions()) {
                if (action->isSeparator())
                    continue;
                action->setEnabled(
                    enabled(static_cast<MenuCommand>(action->property("tarvo2Command").toInt())));
            }
        });
        QObject::connect(menu, &QMenu::aboutToHide, menu, [menu] {
            // Separators are re-enabled too, which has no visible effect on them.
            for (QAction* action : menu->actions())
                action->setEnabled(true);
        });
    }
}

} // namespace tarvo2
