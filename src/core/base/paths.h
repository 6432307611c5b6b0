#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2 {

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

// ---- Taking paths apart: text only, nothing here reads the disk --------------------------------

// "a" + "/" + "b", without doubling a slash that "a" already ends with.
std::string joinPath(std::string_view dir, std::string_view component);

// The path without the "/" at its end; "/" itself stays ("a/b//" gives "a/b").
std::string_view withoutTrailingSlashes(std::string_view path);
// The last component ("Tarvo2.app" for "/x/Tarvo2.app/", "" for "/").
std::string_view lastPathComponent(std::string_view path);
// The folder that holds the last component: "/a/b/" gives "/a", "/a" gives "/", "a" gives ".".
std::string parentPath(std::string_view path);
// The components that are not empty ("a//b/" gives "a" and "b"; "." and ".." are kept).
std::vector<std::string> pathComponents(std::string_view path);

// The extension of a path's last component, without the dot ("app" for "/x/Game.app/"); empty
// when the name has no dot or only a leading one (a hidden file).
std::string pathExtension(const std::string& path);

// Whether `path` is `folder` or lies below it, by their text: give both in canonical form.
bool isWithinFolder(std::string_view folder, std::string_view path);
// Whether a link at `name` (relative to a root folder) that points to `target` stays inside the
// root when its target is read as written: relative, and never climbing above the root.
bool linkStaysInside(std::string_view name, std::string_view target);

// ---- Where a path leads: reads the disk -------------------------------------------------------

// The absolute path with every link, "." and ".." resolved (realpath); nullopt when some part of
// it does not exist or cannot be searched.
std::optional<std::string> realPath(const std::string& path);

} // namespace tarvo2
