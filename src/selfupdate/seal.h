#pragma once

#include "core/release/signature.h"

#include <optional>
#include <string>

namespace tarvo2 {

// A bundle's seal. Contents/_CodeSignature/CodeResources lists, sorted by path, every regular
// file of the bundle with its SHA-256 and whether it is executable, and every symbolic link with
// its target; the _CodeSignature folder itself is left out. Contents/_CodeSignature/CodeSignature
// holds the Ed25519 signature of the exact CodeResources bytes.
inline constexpr const char* kSealFolder = "Contents/_CodeSignature";
inline constexpr const char* kSealResources = "Contents/_CodeSignature/CodeResources";
inline constexpr const char* kSealSignature = "Contents/_CodeSignature/CodeSignature";

struct SealKeys {
    std::string privatePem; // PKCS#8 PEM; secret, never print it
    std::string publicPem; // SubjectPublicKeyInfo PEM
};

// A fresh Ed25519 key pair.
std::optional<SealKeys> generateSealKeys(std::string* error = nullptr);

// The CodeResources text for a bundle as it is now; nullopt when the bundle holds something that
// cannot be sealed (a link that leaves the bundle, a device or pipe, an unreadable file).
std::optional<std::string> describeBundle(const std::string& bundlePath, std::string* error = nullptr);

// Writes the seal into the bundle, replacing an old one. Refuses a seal folder that holds anything
// but the two seal files (temporaries of a sealing that was killed are removed).
bool sealBundle(
    const std::string& bundlePath, const std::string& privateKeyPem, std::string* error = nullptr);

// Whether the bundle is sealed by the key and unchanged since: false when the signature does not
// verify (also for an empty or unusable key), when a file differs, is missing, or is not listed,
// when a listed file is now a link or the other way round, when a link is absolute, leads out of
// the bundle or leads nowhere, when the seal folder holds anything but the two seal files, and
// when the bundle, a folder or a file in it (the seal's own included) is writable by its group or
// by others.
bool verifySeal(const std::string& bundlePath, const std::string& publicKeyPem, std::string* error = nullptr);

// The public key built in with the TARVO2_TRUSTED_KEY option; empty when the build has none, in
// which case no seal verifies.
const std::string& trustedPublicKey();

} // namespace tarvo2
