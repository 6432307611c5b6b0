/*
 * Reports the running version: an .app bundle's own version when it is usable, else the version
 * compiled in.
 */
#include "app/launcher_version.h"

#include "selfupdate/bundle.h"

namespace tarvo2 {

std::string runningLauncherVersion()
{
    if (auto bundle = runningBundle(); bundle && pathExtension(bundle->bundlePath) == "app") {
        std::string version = bundleVersion(bundle->bundlePath);
        if (!version.empty() && version != "?")
            return version;
    }
    return TARVO2_PROJECT_VERSION;
}

} // namespace tarvo2
