#include "core/release/release_key.h"
#include "core/release/release_check.h"

// Alone in its file, so that a new key rebuilds only this, and so that a program of the test build
// can bring its own definition instead.
namespace tarvo2 {

const std::string& releasePublicKey()
{
    static const std::string key = generated::kReleaseKeyPem;
    return key;
}

} // namespace tarvo2
