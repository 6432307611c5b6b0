/*
 * Decides whether a fetched, signed list is taken, and keeps in the game folder the highest serial
 * taken. checkRelease verifies the signature over the raw bytes before anything parses them, then
 * requires a serial and a readable expiry, and refuses a serial below the kept one or a list past
 * its expiry plus the slack. signedSerial reads the serial of a list kept earlier as a second
 * floor, and the time and record helpers convert expiry texts and persist the serial.
 */
#include "core/release/release_check.h"

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/release/signature.h"

#include <cstdio>
#include <ctime>

namespace tarvo2 {

ReleaseCheck checkRelease(std::string body, std::string_view signature, const std::string& publicKeyPem,
    std::optional<int64_t> keptSerial, double now, ListBytes bytes)
{
    if (!verifyBytes(body, signature, publicKeyPem))
        return { ReleaseVerdict::BadSignature, nullptr };
    ManifestPtr manifest = parseManifest(std::move(body), nullptr, bytes);
    if (!manifest || !manifest->serial || !manifest->expires)
        return { ReleaseVerdict::Broken, nullptr };
    const std::optional<double> expires = parseUtcTime(*manifest->expires);
    if (!expires)
        return { ReleaseVerdict::Broken, nullptr };
    // An equal serial passes, so the same release fetched again is still accepted: with 7 kept,
    // serial 7 passes and 6 is Older. This check comes before expiry, so a list both older and
    // expired reports Older.
    if (keptSerial && *manifest->serial < *keptSerial)
        return { ReleaseVerdict::Older, nullptr };
    // With expires at 1000 and a slack of 86400, a clock at 87400 still passes and one at 87401 is
    // Expired.
    if (now > *expires + kExpirySlackSeconds)
        return { ReleaseVerdict::Expired, nullptr };
    return { ReleaseVerdict::Accepted, std::move(manifest) };
}

std::optional<int64_t> signedSerial(
    std::string body, std::string_view signature, const std::string& publicKeyPem)
{
    // An empty signature is refused before any key is read or any byte parsed.
    if (signature.empty() || !verifyBytes(body, signature, publicKeyPem))
        return std::nullopt;
    // A check that watches for the list it will take (FileCheck) need not see this one.
    const UnwatchedListParse unwatched;
    const ManifestPtr manifest = parseManifest(std::move(body));
    if (!manifest)
        return std::nullopt;
    return manifest->serial;
}

std::optional<double> parseUtcTime(std::string_view text)
{
    // Exactly YYYY-MM-DDTHH:MM:SSZ.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':'
        || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    // A non-digit yields -1, which the range checks below reject; for the year it becomes -1901.
    auto number = [&](size_t at, size_t digits) -> int {
        int value = 0;
        for (size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    std::tm tm {};
    tm.tm_year = number(0, 4) - 1900;
    tm.tm_mon = number(5, 2) - 1;
    tm.tm_mday = number(8, 2);
    tm.tm_hour = number(11, 2);
    tm.tm_min = number(14, 2);
    tm.tm_sec = number(17, 2);
    // A year below 70 in tm terms refuses anything before 1970; day 31 is allowed for every month
    // here and sorted out after timegm.
    if (tm.tm_year < 70 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31
        || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0
        || tm.tm_sec > 59)
        return std::nullopt;
    // timegm rewrites tm in place, so the asked fields are kept for the comparison below.
    const std::tm asked = tm;
    const time_t seconds = ::timegm(&tm);
    // timegm moves a day that the month does not have (31 April) into the next month.
    if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon)
        return std::nullopt;
    return double(seconds);
}

std::string formatUtcTime(double seconds)
{
    // Fractional seconds are cut off toward zero, so 59.9 formats as second 59.
    const time_t t = time_t(seconds);
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::optional<int64_t> loadKeptSerial(const std::string& gameDir)
{
    std::string text;
    if (!readOwnFile(joinPath(gameDir, kKeptSerialFileName), text, 4096))
        return std::nullopt;
    const std::optional<JsonValue> value = JsonValue::parse(text);
    const JsonValue* serial = value ? value->find("serial") : nullptr;
    // A negative, fractional or non-numeric serial counts as damaged, like a missing file.
    if (!serial || !serial->isNumber() || !serial->isIntegral() || serial->asInt64() < 0)
        return std::nullopt;
    return serial->asInt64();
}

void saveKeptSerial(const std::string& gameDir, int64_t serial)
{
    // The write's result is not looked at.
    writeFileAtomically(
        joinPath(gameDir, kKeptSerialFileName), "{\"serial\":" + std::to_string(serial) + "}");
}

} // namespace tarvo2
