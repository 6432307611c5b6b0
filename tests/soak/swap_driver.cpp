// tarvo2-soak-swap: swaps two launcher builds into one installed bundle path, over and over, with
// the same steps as the self-update install (a verified copy beside the bundle, then one exchange,
// or two renames when asked to use the fallback). Run by tests/soak/crash_soak.sh, which kills it
// at random moments and checks after each kill that the installed path holds one whole build.
//
//   tarvo2-soak-swap BUNDLE BUILD_A BUILD_B exchange|rename
//
// Each round reads BUNDLE/Contents/Resources/marker and installs the other build. Runs until
// killed; exits 1 when a step fails (the script counts that as a failure, not a kill).
#include "selfupdate/bundle.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string marker(const std::string& bundle)
{
    std::ifstream in(bundle + "/Contents/Resources/marker");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || (std::string(argv[4]) != "exchange" && std::string(argv[4]) != "rename")) {
        std::fprintf(stderr, "Kullanım: tarvo2-soak-swap PAKET YAPI_A YAPI_B exchange|rename\n");
        return 2;
    }
    const std::string bundle = argv[1];
    const std::string buildA = argv[2];
    const std::string buildB = argv[3];
    const bool exchange = std::string(argv[4]) == "exchange";
    const std::string staged = bundle + ".new";
    const std::string previous = bundle + ".old";

    for (long round = 0;; ++round) {
        const std::string fresh = marker(bundle) == marker(buildA) ? buildB : buildA;
        tarvo2::removeTree(staged);
        tarvo2::removeTree(previous);
        std::string error;
        if (!tarvo2::copyTree(fresh, staged, &error)) {
            std::fprintf(stderr, "copy failed: %s\n", error.c_str());
            return 1;
        }
        if (exchange) {
            if (!tarvo2::exchangePaths(staged, bundle)) {
                std::fprintf(stderr, "exchange failed\n");
                return 1;
            }
            tarvo2::removeTree(staged);
        } else {
            if (!tarvo2::renamePath(bundle, previous))
                return 1;
            if (!tarvo2::renamePath(staged, bundle)) {
                tarvo2::renamePath(previous, bundle);
                return 1;
            }
            tarvo2::removeTree(previous);
        }
        if (round == 0) {
            std::printf("swapping\n");
            std::fflush(stdout);
        }
    }
}
