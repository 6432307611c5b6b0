/*
 * Signs and verifies bytes with Ed25519 keys given as PEM text, through OpenSSL. readKey parses a
 * private or public key and drops any key of another algorithm, so signing, verifying and both
 * usability checks accept only Ed25519. Keys and contexts are held by unique_ptr and freed on
 * every return path.
 */
#include "core/release/signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace tarvo2 {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

PkeyPtr readKey(const std::string& pem, bool isPrivate)
{
    PkeyPtr key(nullptr, EVP_PKEY_free);
    // An empty PEM yields no key without touching OpenSSL, so a build without a release key fails
    // every verification.
    if (pem.empty())
        return key;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return key;
    key.reset(isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                        : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // A well-formed key of another type, such as RSA, is discarded here, so it can neither sign
    // nor verify.
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        key.reset();
    return key;
}

} // namespace

std::optional<std::string> signBytes(std::string_view bytes, const std::string& privateKeyPem)
{
    PkeyPtr key = readKey(privateKeyPem, true);
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // Ed25519 signs the message itself, in one call: no digest is chosen.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(ctx.get(), nullptr, &length, data, bytes.size()) != 1)
        return std::nullopt;
    std::string signature(length, '\0');
    if (EVP_DigestSign(
            ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, bytes.size())
        != 1)
        return std::nullopt;
    // Trims to the length the second call actually wrote.
    signature.resize(length);
    return signature;
}

bool verifyBytes(std::string_view bytes, std::string_view signature, const std::string& publicKeyPem)
{
    PkeyPtr key = readKey(publicKeyPem, false);
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // False for a missing or non-Ed25519 key, a failed context, or a signature that does not match
    // these exact bytes, including one of the wrong length.
    return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
               signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())
        == 1;
}

// Only checks that the PEM parses to an Ed25519 key; nothing is signed or verified.
bool isUsablePublicKey(const std::string& publicKeyPem)
{
    return readKey(publicKeyPem, false) != nullptr;
}

bool isUsablePrivateKey(const std::string& privateKeyPem)
{
    return readKey(privateKeyPem, true) != nullptr;
}

} // namespace tarvo2
