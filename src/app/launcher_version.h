#pragma once

#include <string>

namespace tarvo2 {

// The running launcher's version: CFBundleShortVersionString of the bundle's Info.plist when the
// program runs from an installed bundle, otherwise the version the project was built as.
std::string runningLauncherVersion();

} // namespace tarvo2
