#pragma once

#include <optional>
#include <string>

namespace tarvo2 {

// A page of the game's web site: the built-in site origin followed by `path`, or by "/" when
// there is no path. The links always use the built-in origin, whatever VUREK2_LAUNCHER_BASE says.
std::string webAddress(const std::optional<std::string>& path);
std::string siteAddress();
std::string wikiAddress();

// Opens a web address in the player's browser.
void openAddress(const std::string& address);

// The game's log file in the game directory.
std::string logPath(const std::string& gameDir);

// Opens the game directory in the file browser.
void openFolder(const std::string& gameDir);
// Shows the game's log selected in the file browser; without a log, opens the game directory.
void showLog(const std::string& gameDir);

} // namespace tarvo2
