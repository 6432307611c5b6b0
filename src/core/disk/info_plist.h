#pragma once

#include <optional>
#include <string>

namespace tarvo2 {

// Reading an application bundle's Contents/Info.plist (XML or binary). The game start and the
// self-update both judge a bundle through these, so that they never disagree about one.

enum class PlistFailure {
    Unreadable, // missing, unreadable, empty or absurdly large
    Damaged, // not a property list, or its top level is not a dictionary
    NoString, // the key is missing, is not a string, or holds a NUL byte
};

// A string value of a property list file; nullopt (and why, when asked) otherwise. A string with
// a NUL byte counts as missing: no path or name may be cut short by it.
std::optional<std::string> infoPlistString(
    const std::string& plistPath, const std::string& key, PlistFailure* failure = nullptr);

// The executable of an application bundle: <bundle>/Contents/MacOS/<CFBundleExecutable>. nullopt
// with a Turkish reason (when asked) when the property list cannot be read or is damaged, or the
// name is missing or would leave the bundle. Whether the file exists is not checked here.
std::optional<std::string> bundleExecutable(const std::string& bundle, std::string* error = nullptr);

} // namespace tarvo2
