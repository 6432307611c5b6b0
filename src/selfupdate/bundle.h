#pragma once

#include "core/base/paths.h" // pathExtension, lastPathComponent

#include <optional>
#include <string>
#include <vector>

namespace tarvo2 {

// The launcher's application bundle: a folder Name.app holding Contents/Info.plist,
// Contents/MacOS/<CFBundleExecutable> and Contents/Resources/.
struct RunningBundle {
    std::string bundlePath; // Name.app, or the executable's folder outside a bundle
    std::string executablePath; // the running program
};

// The bundle that holds an executable: when the path ends in <B>/Contents/MacOS/<name>, B;
// otherwise the executable's folder (which has no ".app" extension, so self-update stays off).
RunningBundle bundleForExecutable(const std::string& executablePath);
// The running program's bundle, found from /proc/self/exe; nullopt when that link cannot be read.
std::optional<RunningBundle> runningBundle();

// Whether a program lies in the standard layout that a system package installs: in a folder
// <prefix>/bin beside which <prefix>/share/metainfo/<app id>.metainfo.xml describes the launcher.
bool installedByPackage(const std::string& executablePath);

// Whether the launcher may replace the bundle at path: false under "/AppTranslocation/",
// otherwise write access to both the path's parent folder and the path itself.
bool canReplaceBundle(const std::string& path);

// The CFBundleShortVersionString of a bundle's Contents/Info.plist; "?" when unknown.
std::string bundleVersion(const std::string& bundlePath);

// Removes a file, link or folder with everything in it; errors are ignored.
void removeTree(const std::string& path);

// Copies a bundle folder to a new path that must not exist yet: folders (made 0755), regular files
// (0755 when the owner may execute them, else 0644) and symbolic links as links. Anything else
// (devices, pipes, sockets) fails the copy. On failure whatever was made at `to` is removed.
bool copyTree(const std::string& from, const std::string& to, std::string* error = nullptr);

// Exchanges two paths in one step (renameat2 with RENAME_EXCHANGE); false when the file system
// or kernel refuses.
bool exchangePaths(const std::string& a, const std::string& b);
// POSIX rename.
bool renamePath(const std::string& from, const std::string& to);

// This process's whole environment as "NAME=value" strings.
std::vector<std::string> currentEnvironment();

} // namespace tarvo2
