#pragma once

#include "core/release/manifest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo2 {

// Signed releases. A launcher built with a release key (TARVO2_RELEASE_KEY) takes a manifest only
// with mac/files.json.sig, the Ed25519 signature of the manifest's exact bytes by that key; the
// manifest then carries `serial`, which never goes down from one release to the next, and
// `expires`, after which it is stale. The launcher keeps the highest serial it has accepted in the
// game folder, so that nobody can hand it an older signed release with its old files again, nor a
// manifest that was signed long ago and held back.

inline constexpr const char* kSignaturePath = "/mac/files.json.sig";
// The launcher's clock may be behind or ahead by this much.
inline constexpr double kExpirySlackSeconds = 24 * 60 * 60;
// A signature is 64 bytes; a larger answer is not one.
inline constexpr uint64_t kSignatureMaxBytes = 1024;

enum class ReleaseVerdict {
    Accepted,
    BadSignature, // no signature, or not by the key over these bytes
    Broken, // signed, but not a manifest the launcher takes, or without serial or expires
    Older, // serial below the highest accepted
    Expired, // expired by the clock, slack included
};

struct ReleaseCheck {
    ReleaseVerdict verdict = ReleaseVerdict::BadSignature;
    ManifestPtr manifest; // the parsed manifest when Accepted
};

// The public key built in with the TARVO2_RELEASE_KEY option; empty when the build has none. The
// programs give it to their Launcher (LauncherConfig::releaseKey).
const std::string& releasePublicKey();

// Judges a fetched manifest. The signature is checked first, so that nothing unsigned reaches
// the parser. `keptSerial` is the highest serial accepted before (none on a fresh game folder);
// `now` is the launcher's clock in Unix seconds. `bytes`: what the accepted manifest keeps of the
// body (see readManifest).
ReleaseCheck checkRelease(std::string body, std::string_view signature, const std::string& publicKeyPem,
    std::optional<int64_t> keptSerial, double now, ListBytes bytes = ListBytes::Kept);

// "2024-05-31T12:00:00Z" (UTC, whole seconds) and back; nullopt for any other spelling.
std::optional<double> parseUtcTime(std::string_view text);
std::string formatUtcTime(double seconds);

// The serial of a list whose signature by `publicKeyPem` passes; none when it does not pass or
// the list has no serial. The list kept in the game folder was accepted, so its serial is a floor
// that holds when the kept serial's own file is deleted or damaged.
std::optional<int64_t> signedSerial(
    std::string body, std::string_view signature, const std::string& publicKeyPem);

// The highest accepted serial, from the game folder; none when the file is missing or damaged.
std::optional<int64_t> loadKeptSerial(const std::string& gameDir);
// Writes it (compactly and atomically; a failure is ignored like that of every bookkeeping file).
void saveKeptSerial(const std::string& gameDir, int64_t serial);

} // namespace tarvo2
