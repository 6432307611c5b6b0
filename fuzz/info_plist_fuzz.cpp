// Info.plist of a downloaded launcher bundle or of the game, XML or binary: read the strings the
// self-update and the game start look at.

#include "fuzz_support.h"

#include "core/disk/info_plist.h"
#include "selfupdate/bundle.h"

#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bundle = tarvo2::fuzz::freshDir("Tarvo2.app");
    mkdir((bundle + "/Contents").c_str(), 0700);
    const std::string plist = bundle + "/Contents/Info.plist";
    tarvo2::fuzz::writeBytes(plist, tarvo2::fuzz::asView(data, size));

    std::optional<std::string> name = tarvo2::infoPlistString(plist, "CFBundleExecutable");
    std::optional<std::string> executable = tarvo2::bundleExecutable(bundle);
    FUZZ_CHECK(!executable || (name && *executable == bundle + "/Contents/MacOS/" + *name));
    std::optional<std::string> version = tarvo2::infoPlistString(plist, "CFBundleShortVersionString");
    FUZZ_CHECK(tarvo2::bundleVersion(bundle) == version.value_or("?"));
    return 0;
}
