#include "selfupdate/trusted_key.h"
#include "selfupdate/seal.h"

// Alone in its file, so that a new key rebuilds only this, and so that a program of the test build
// can bring its own definition instead.
namespace tarvo2 {

const std::string& trustedPublicKey()
{
    static const std::string key = generated::kTrustedKeyPem;
    return key;
}

} // namespace tarvo2
