// The build-specific part of the launcher programs that the demo test installs
// (tarvo2-launcher-test-<version>): the version they are built as (TARVO2_PROJECT_VERSION, set per
// program, which also makes their digests differ), and the public key that new builds must be
// sealed with, read from the file that TARVO2_TEST_TRUSTED_KEY names instead of a key built in, so
// that the demo can seal with a key pair it makes when it runs. Never installed.
//
// Linked before the libraries, this object defines every function of the files that hold these
// parts, so the libraries' copies are never pulled in.
#include "app/launcher_version.cpp"

#include "core/atomic_file.h"
#include "selfupdate/seal.h"

#include <cstdlib>

namespace tarvo2 {

const std::string& trustedPublicKey()
{
    static const std::string key = [] {
        std::string pem;
        const char* path = std::getenv("TARVO2_TEST_TRUSTED_KEY");
        if (!path || !*path || !readWholeFile(path, pem, 64 * 1024))
            pem.clear();
        return pem;
    }();
    return key;
}

}  // namespace tarvo2
