/*
 * Stores a file list's bytes in the game folder beside a small JSON record of its address,
 * validators, length and hex-encoded signature, and reads both back. saveKeptList drops the record
 * first, writes the bytes, then writes the record last. loadKeptList reads the record first and
 * takes the bytes only when their length equals the recorded size. The two file names come from
 * KeptListFiles, so the live list and the next release's list each keep their own pair.
 */
#include "core/update/kept_list.h"

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/release/manifest.h"

#include <cstdio>
#include <unistd.h>

namespace tarvo2 {

namespace {

// The record holds two validators of at most 1 KiB each and a signature of 64 bytes.
constexpr size_t kRecordMaxBytes = 16 * 1024;

// Lowercase hex, two digits per byte, high nibble first: byte 0x3f gives "3f". bytesOfHex accepts
// only this lowercase form.
std::string hexOf(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Inverse of hexOf: nullopt on an odd length or on any character outside 0-9 and a-f, so uppercase
// digits fail. An empty text gives empty bytes, which stands for "no signature".
std::optional<std::string> bytesOfHex(const std::string& hex)
{
    if (hex.size() % 2)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        // Two digits make one byte: "a5" gives 10 * 16 + 5 = 165.
        const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += char(high * 16 + low);
    }
    return bytes;
}

// A missing key or a non-string value reads as empty, so optional fields such as etag simply come
// back empty.
std::string stringAt(const JsonValue& object, const char* key)
{
    const JsonValue* value = object.find(key);
    return value && value->isString() ? value->asString() : std::string();
}

} // namespace

std::optional<KeptList> loadKeptList(
    const std::string& gameDir, const std::string& url, uint64_t maxBytes, const KeptListFiles& files)
{
    std::string text;
    // A record that is missing, unreadable or larger than kRecordMaxBytes means no kept list.
    if (!readOwnFile(joinPath(gameDir, files.record), text, kRecordMaxBytes))
        return std::nullopt;
    const std::optional<JsonValue> record = JsonValue::parse(text);
    if (!record || !record->isObject())
        return std::nullopt;
    KeptList kept;
    kept.url = stringAt(*record, "url");
    kept.validators.etag = stringAt(*record, "etag");
    kept.validators.lastModified = stringAt(*record, "lastModified");
    const std::optional<std::string> signature = bytesOfHex(stringAt(*record, "signature"));
    const JsonValue* size = record->find("size");
    // The address must match exactly, at least one validator must be present, and the size must be
    // a non-negative integer no larger than maxBytes.
    if (kept.url != url || kept.validators.empty() || !signature || !size || !size->isNumber()
        || !size->isIntegral() || size->asInt64() < 0 || uint64_t(size->asInt64()) > maxBytes)
        return std::nullopt;
    kept.signature = *signature;
    // The bytes are read with the same maxBytes limit and must be exactly the recorded length, so
    // a body left by a different save is refused.
    if (!readOwnFile(joinPath(gameDir, files.body), kept.body, size_t(maxBytes))
        || kept.body.size() != uint64_t(size->asInt64()))
        return std::nullopt;
    return kept;
}

void saveKeptList(const std::string& gameDir, const std::string& url, const Validators& validators,
    std::string_view body, std::string_view signature, const KeptListFiles& files)
{
    // The record goes first and comes back last: between the two writes there is no record, so a
    // crash never pairs new validators with old bytes.
    ::unlink(joinPath(gameDir, files.record).c_str());
    // A list without validators could never be loaded, and a body that failed to write is useless.
    // In either case the body is removed as well, and no pair is left.
    if (validators.empty() || !writeFileAtomically(joinPath(gameDir, files.body), body)) {
        ::unlink(joinPath(gameDir, files.body).c_str());
        return;
    }
    JsonValue::Object record;
    record["url"] = JsonValue::string(url);
    if (!validators.etag.empty())
        record["etag"] = JsonValue::string(validators.etag);
    if (!validators.lastModified.empty())
        record["lastModified"] = JsonValue::string(validators.lastModified);
    record["size"] = JsonValue::integer(int64_t(body.size()));
    record["signature"] = JsonValue::string(hexOf(signature));
    // The result is ignored: if the record cannot be written there is none, and the next load
    // returns nullopt.
    writeFileAtomically(joinPath(gameDir, files.record), JsonValue::object(std::move(record)).serialize());
}

// Record before body, the same order that saveKeptList uses.
void forgetKeptList(const std::string& gameDir, const KeptListFiles& files)
{
    ::unlink(joinPath(gameDir, files.record).c_str());
    ::unlink(joinPath(gameDir, files.body).c_str());
}

} // namespace tarvo2
