#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo2 {

// The site origin after the VUREK2_LAUNCHER_BASE override; never empty, never ending in "/".
std::string siteBase();
// The CDN origin: siteBase() when VUREK2_LAUNCHER_BASE is set, else the built-in CDN.
std::string cdnBase();

// Whether a path from the manifest or a bundle may be joined to a directory: not empty, no
// leading "/", no "..", no ":" and no backslash anywhere.
bool isSafeRelativePath(std::string_view path);
// Whether a text holds a control character (below 0x20, or 0x7f). A NUL would cut a path short at
// every system call; the others make one name look like another.
bool hasControlCharacter(std::string_view text);
// Whether a path is the one spelling of a file that a release may list: isSafeRelativePath, no
// control character, no empty or "." component and no "/" at the end. "./bin/game", "bin//game"
// and "bin/game/" name the file "bin/game" too, and are refused so that no file has two names.
bool isReleaseFilePath(std::string_view path);
// The path with empty and "." components dropped ("./a//b/" gives "a/b").
std::string withoutDotComponents(std::string_view path);

// Whether a manifest url is a path on the same origin: leading "/", not "//", no "@", no backslash.
bool isSafeUrlPath(std::string_view url);

// "a" + "/" + "b", without doubling a slash that "a" already ends with.
std::string joinPath(std::string_view dir, std::string_view component);

// The extension of a path's last component, without the dot ("app" for "/x/Game.app/"); empty
// when the name has no dot or only a leading one (a hidden file).
std::string pathExtension(const std::string& path);

}  // namespace tarvo2
