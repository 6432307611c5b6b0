#pragma once

#include <optional>
#include <string>

namespace tarvo2 {

// The value of an environment variable, read now (never cached). A variable set to the empty
// string counts as unset.
std::optional<std::string> envValue(const char* name);

// The built-in endpoints, fixed at build time.
const std::string& defaultSiteBase();
const std::string& defaultCdnBase();
const std::string& defaultGameEndpoint();

// Where per-user application data lives: $XDG_DATA_HOME when set and absolute, else
// $HOME/.local/share, else the home directory of the user's passwd entry + /.local/share.
// Empty when there is no home directory at all.
std::string applicationSupportDir();
// Where per-user state (logs) lives: $XDG_STATE_HOME when set and absolute, else
// $HOME/.local/state, else the passwd entry's home + /.local/state. Empty without a home.
std::string stateDir();

// The data folder of a user without any home directory: ${TMPDIR:-/tmp}/tarvo2-<uid>, made with
// mode 0700 and used only when it is a folder (not a link) that this user owns, since one made by
// someone else could redirect the launcher's writes. Empty when it cannot be made or fails that
// check.
std::string privateDataDir();

} // namespace tarvo2
