#include "core/manifest.h"

#include "core/json_simdjson.h"
#include "core/paths.h"

#include <cmath>
#include <limits>

namespace tarvo2 {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// `size` as the two numbers the engine uses: cut to int64 (saturating) and as a double.
bool readSize(element value, int64_t& size, double& asDouble)
{
    switch (value.type()) {
    case element_type::INT64: {
        int64_t i = 0;
        if (value.get_int64().get(i))
            return false;
        size = i;
        asDouble = static_cast<double>(i);
        return true;
    }
    case element_type::UINT64: {
        uint64_t u = 0;
        if (value.get_uint64().get(u))
            return false;
        size = u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
        asDouble = static_cast<double>(u);
        return true;
    }
    case element_type::DOUBLE: {
        double d = 0;
        if (value.get_double().get(d))
            return false;
        asDouble = d;
        size = JsonValue::number(d).asInt64();
        return true;
    }
    default:
        return false;
    }
}

// `exec` marks a file executable when it is true or a nonzero number. A string counts only as
// "true" or "1": publishing tools that write every value as a string use those spellings, while
// any other text ("false", "0", "no", "") is more likely meant as false than as true.
bool readExec(element value)
{
    switch (value.type()) {
    case element_type::BOOL:
        return value.get_bool().value_unsafe();
    case element_type::INT64:
        return value.get_int64().value_unsafe() != 0;
    case element_type::UINT64:
        return value.get_uint64().value_unsafe() != 0;
    case element_type::DOUBLE:
        return value.get_double().value_unsafe() != 0;
    case element_type::STRING: {
        std::string_view s = value.get_string().value_unsafe();
        return s == "true" || s == "1";
    }
    default:
        return false;
    }
}

bool readString(element value, std::string& out)
{
    std::string_view s;
    if (value.get_string().get(s))
        return false;
    out.assign(s.data(), s.size());
    return true;
}

// One element of `files`. Repeated keys keep their last value, as in JsonValue.
bool readFileEntry(element item, FileEntry& entry)
{
    simdjson::dom::object object;
    if (item.get_object().get(object))
        return false;
    bool havePath = false, haveUrl = false, haveSha = false, haveSize = false;
    for (auto field : object) {
        std::string_view key = field.key;
        if (key == "path") {
            havePath = readString(field.value, entry.path);
            if (!havePath)
                return false;
        } else if (key == "url") {
            haveUrl = readString(field.value, entry.url);
            if (!haveUrl)
                return false;
        } else if (key == "sha256") {
            haveSha = readString(field.value, entry.sha256);
            if (!haveSha)
                return false;
        } else if (key == "size") {
            haveSize = readSize(field.value, entry.size, entry.sizeDouble);
            if (!haveSize)
                return false;
        } else if (key == "exec") {
            entry.exec = readExec(field.value);
        }
    }
    return havePath && haveUrl && haveSha && haveSize && isSafeRelativePath(entry.path) && isSafeUrlPath(entry.url);
}

ManifestPtr parseDocument(std::string_view body)
{
    simdjson::dom::parser parser;
    element root;
    if (parser.parse(body.data(), body.size(), true).get(root))
        return nullptr;
    simdjson::dom::object top;
    if (root.get_object().get(top))
        return nullptr;

    auto manifest = std::make_shared<Manifest>();
    element files, run;
    bool haveFiles = false, haveRun = false;
    for (auto field : top) {
        std::string_view key = field.key;
        if (key == "files") {
            files = field.value;
            haveFiles = true;
        } else if (key == "run") {
            run = field.value;
            haveRun = true;
        } else if (key == "version") {
            JsonValue value;
            if (!jsonFromElement(field.value, value))
                return nullptr;
            manifest->version = std::move(value);
        } else if (key == "launcher") {
            JsonValue value;
            if (!jsonFromElement(field.value, value))
                return nullptr;
            manifest->launcher = std::move(value);
        }
    }

    simdjson::dom::array array;
    if (!haveFiles || files.get_array().get(array) || array.size() == 0)
        return nullptr;
    if (!haveRun || !readString(run, manifest->run) || !isSafeRelativePath(manifest->run))
        return nullptr;

    manifest->files.reserve(array.size());
    for (element item : array) {
        FileEntry& entry = manifest->files.emplace_back();
        if (!readFileEntry(item, entry))
            return nullptr;
    }
    return manifest;
}

// The launcher entry's digest as compared between releases: a missing entry, an entry that is
// not an object and a missing digest all count as the empty string.
JsonValue launcherDigest(const Manifest& manifest)
{
    if (manifest.launcher) {
        if (const JsonValue* sha = manifest.launcher->find("sha256"))
            return *sha;
    }
    return JsonValue::string("");
}

}  // namespace

ManifestPtr parseManifest(std::string_view body, std::string* error)
{
    ManifestPtr manifest = parseDocument(body);
    if (error)
        *error = manifest ? std::string() : std::string(kManifestBroken);
    return manifest;
}

bool listChangedTo(const Manifest* current, const Manifest* next)
{
    if (!current || !next)
        return true;
    // A release without an identifier can never be shown to be the same release.
    if (!current->version || !next->version || !(*current->version == *next->version))
        return true;
    if (current->run != next->run)
        return true;
    if (current->files.size() != next->files.size())
        return true;
    return !(launcherDigest(*current) == launcherDigest(*next));
}

bool isContentAddressed(const std::string& url)
{
    constexpr std::string_view kPrefix = "/pack/";
    constexpr std::string_view kSuffix = ".bin";
    if (url.size() != 42 || url.compare(0, kPrefix.size(), kPrefix) != 0
        || url.compare(url.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return false;
    for (size_t i = kPrefix.size(); i < kPrefix.size() + 32; ++i) {
        char c = url[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

}  // namespace tarvo2
