#include "app/launcher_version.h"

namespace tarvo2 {

std::string runningLauncherVersion()
{
    // STAND-IN until the self-update's bundle reader lands: always the project version.
    return TARVO2_PROJECT_VERSION;
}

}  // namespace tarvo2
