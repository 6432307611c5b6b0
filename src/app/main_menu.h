#pragma once

#include <functional>
#include <string>
#include <vector>

class QMenuBar;
class QWidget;

namespace tarvo2 {

// Everything the menu bar and the more menu can ask for.
enum class MenuCommand {
    About,
    Settings,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    Play,
    CheckNow,
    VerifyFiles,
    OpenFolder,
    ShowLog,
    Cut,
    Copy,
    Paste,
    SelectAll,
    OpenWeb,
    OpenSite,
    OpenWiki,
    Minimize,
    Close,
};

// One row of a menu: a separator when `separator` is set. `shortcut` is in QKeySequence's
// portable text form ("Ctrl+Shift+O"); `path` is the site path that an OpenWeb item opens.
struct MenuItemSpec {
    std::string title;
    MenuCommand command = MenuCommand::About;
    std::string shortcut;
    std::string path;
    bool separator = false;
};

struct MenuSpec {
    std::string title;
    std::vector<MenuItemSpec> items;
};

// The six menus of the menu bar, in order, each with its items in order.
const std::vector<MenuSpec>& mainMenuSpec();

// What decides whether the launcher's own menu items can act.
struct MenuFlags {
    bool ready = false;
    bool playEnabled = false;
    bool busy = false;
    bool playing = false;
    bool checking = false;
};

// Whether an item is enabled when its menu opens: "Oyna" only when the game is ready and the play
// button is enabled, "Güncellemeleri Denetle" and "Dosyaları Doğrula" only when no run, launch or
// check is under way.
// Every other command is enabled here (the desktop-dependent ones are decided by the window).
bool validateMenuItem(MenuCommand command, const MenuFlags& flags);

// Builds the menus of mainMenuSpec() into `bar`. Each item carries its command and path; a chosen
// item or its shortcut calls `trigger` when `enabled` allows it at that moment. While a menu is
// open, its items show what `enabled` said when it opened; closed, they stay enabled so that their
// shortcuts keep working.
void buildMainMenu(QMenuBar* bar, std::function<void(MenuCommand command, const std::string& path)> trigger,
    std::function<bool(MenuCommand command)> enabled);

} // namespace tarvo2
