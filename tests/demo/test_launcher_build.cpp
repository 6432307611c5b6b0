// The build-specific part of the launcher programs that the demo test installs
// (tarvo2-launcher-test-<version>): the version they are built as (TARVO2_PROJECT_VERSION, set per
// program, which also makes their digests differ), and the public key that new builds must be
// sealed with and the one that game releases must be signed with, read from the files that
// TARVO2_TEST_TRUSTED_KEY and TARVO2_TEST_RELEASE_KEY name instead of keys built in, so that the
// demo can use the key pairs it makes when it runs. Never installed.
//
// Linked before the libraries, this object defines every function of the files that hold these
// parts, so the libraries' copies are never pulled in.
#include "app/launcher_version.cpp"

#include "core/disk/atomic_file.h"
#include "core/release/release_check.h"
#include "selfupdate/seal.h"

#include <cstdlib>

namespace tarvo2 {

namespace {

std::string keyNamedBy(const char* variable)
{
    std::string pem;
    const char* path = std::getenv(variable);
    if (!path || !*path || !readWholeFile(path, pem, 64 * 1024))
        pem.clear();
    return pem;
}

} // namespace

const std::string& trustedPublicKey()
{
    static const std::string key = keyNamedBy("TARVO2_TEST_TRUSTED_KEY");
    return key;
}

const std::string& releasePublicKey()
{
    static const std::string key = keyNamedBy("TARVO2_TEST_RELEASE_KEY");
    return key;
}

} // namespace tarvo2
