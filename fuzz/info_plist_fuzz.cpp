// Info.plist of a downloaded launcher bundle, XML or binary: read the strings the self-update
// looks at.

#include "fuzz_support.h"

#include "selfupdate/bundle.h"

#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bundle = tarvo2::fuzz::freshDir("Tarvo2.app");
    mkdir((bundle + "/Contents").c_str(), 0700);
    const std::string plist = bundle + "/Contents/Info.plist";
    tarvo2::fuzz::writeBytes(plist, tarvo2::fuzz::asView(data, size));

    (void)tarvo2::infoPlistString(plist, "CFBundleExecutable");
    std::optional<std::string> version = tarvo2::infoPlistString(plist, "CFBundleShortVersionString");
    FUZZ_CHECK(tarvo2::bundleVersion(bundle) == version.value_or("?"));
    return 0;
}
