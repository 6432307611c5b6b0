/*
 * Keeps the launcher's self-update record as a small JSON file in the game folder and builds the
 * address that the update link opens. loadSelf reads the file with a 1 MiB cap and fills a
 * SelfRecord, falling back to an empty record at each failure. saveSelf writes the same three
 * members back through an atomic file write. showUpdateLink only posts an event to the host.
 * downloadAddress joins the site with either the manifest's launcher url or a fixed default path.
 */
#include "selfupdate/self_record.h"

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/host.h"

#include <cctype>
#include <limits>

namespace tarvo2 {

namespace {

// Leading blanks, an optional sign, then digits; anything else ends the number. Saturates.
int64_t leadingInteger(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    int64_t value = 0;
    constexpr int64_t limit = std::numeric_limits<int64_t>::max();
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        int digit = s[i] - '0';
        // Saturates before multiplying: once value exceeds (limit - digit) / 10 it clamps to limit
        // and stays there for every later digit. For example, " -42x" skips the blank, reads the
        // sign, stops at 'x' and gives -42. A negative overflow yields -limit, not the int64
        // minimum.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    return negative ? -value : value;
}

std::optional<std::string> stringMember(const JsonValue& object, std::string_view key)
{
    const JsonValue* v = object.find(key);
    if (v && v->isString())
        return v->asString();
    return std::nullopt;
}

} // namespace

SelfRecord loadSelf(const std::string& dir)
{
    SelfRecord record;
    std::string bytes;
    // The record is three short members; anything large is not ours.
    if (!readOwnFile(joinPath(dir, kSelfRecordName), bytes, size_t(1) << 20))
        return record;
    auto parsed = JsonValue::parse(bytes);
    if (!parsed || !parsed->isObject())
        return record;
    record.zip = stringMember(*parsed, "zip");
    record.exe = stringMember(*parsed, "exe");
    // A JSON number is taken as is and a string such as "3 tries" gives 3. Any other type leaves
    // tries at 0.
    if (const JsonValue* tries = parsed->find("tries")) {
        if (tries->isNumber())
            record.tries = tries->asInt64();
        else if (tries->isString())
            record.tries = leadingInteger(tries->asString());
    }
    return record;
}

void saveSelf(const std::string& dir, const std::string& zip, const std::string& exe, int64_t tries)
{
    JsonValue::Object object;
    object.emplace("zip", JsonValue::string(zip));
    object.emplace("exe", JsonValue::string(exe));
    object.emplace("tries", JsonValue::integer(tries));
    writeFileAtomically(joinPath(dir, kSelfRecordName), JsonValue::object(std::move(object)).serialize());
}

void showUpdateLink(Host& host, bool visible)
{
    postEvent(host, Event::launcherOffer(visible));
}

std::string downloadAddress(const std::string& site, const Manifest* list)
{
    std::string path = "/download/mac";
    // A null manifest, a missing launcher, or one that is not an object keeps the default path.
    if (list && list->launcher && list->launcher->isObject()) {
        const JsonValue* url = list->launcher->find("url");
        if (url && url->isString() && isSafeUrlPath(url->asString()))
            path = url->asString();
    }
    return site + path;
}

} // namespace tarvo2
