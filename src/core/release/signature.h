#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo2 {

// Ed25519 signatures over exact bytes, with keys as PEM text: PKCS#8 for a private key,
// SubjectPublicKeyInfo for a public one. A key of any other type is no key here.

// The 64-byte signature of `bytes`; nullopt when the key is unusable or signing fails.
std::optional<std::string> signBytes(std::string_view bytes, const std::string& privateKeyPem);

// Whether `signature` is the signature of exactly `bytes` by the key; false for an empty or
// unusable key.
bool verifyBytes(std::string_view bytes, std::string_view signature, const std::string& publicKeyPem);

// Whether a PEM text is an Ed25519 public key that signatures can be verified with.
bool isUsablePublicKey(const std::string& publicKeyPem);

// Whether a PEM text is an Ed25519 private key that can sign.
bool isUsablePrivateKey(const std::string& privateKeyPem);

} // namespace tarvo2
