#include "core/state_store.h"

#include "core/atomic_file.h"
#include "core/manifest.h"
#include "core/json.h"
#include "core/paths.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace tarvo2 {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// A whole number that fits in int64, written as an integer or as a double with no fraction.
bool readWholeNumber(element value, int64_t& out, bool& exact)
{
    exact = true;
    switch (value.type()) {
    case element_type::INT64:
        out = value.get_int64().value_unsafe();
        return true;
    case element_type::DOUBLE: {
        double d = value.get_double().value_unsafe();
        constexpr double kLimit = 9223372036854775808.0;
        if (std::trunc(d) != d || d >= kLimit || d < -kLimit)
            return false;
        out = static_cast<int64_t>(d);
        exact = false;  // the text says 12.0: keep it as read
        return true;
    }
    default:
        return false;
    }
}

// One record. A record of exactly the shape the launcher writes is kept as fields only; anything
// else (another JSON type, other member types, further members) also keeps its JSON text, so
// that saving writes it back as it was read.
StateEntry readRecord(element value)
{
    StateEntry entry;
    simdjson::dom::object object;
    if (value.get_object().get(object)) {
        entry.isObject = false;
        entry.raw = simdjson::minify(value);
        return entry;
    }
    bool asWritten = true;
    for (auto field : object) {
        std::string_view key = field.key;
        if (key == "size" || key == "mod") {
            int64_t number = 0;
            bool exact = true;
            std::optional<int64_t>& slot = key == "size" ? entry.size : entry.mod;
            if (readWholeNumber(field.value, number, exact)) {
                slot = number;
                asWritten = asWritten && exact;
            } else {
                slot.reset();
                asWritten = false;
            }
        } else if (key == "sha256") {
            std::string_view sha;
            if (field.value.get_string().get(sha)) {
                entry.sha256.reset();
                asWritten = false;
            } else {
                entry.sha256.emplace(sha);
            }
        } else {
            asWritten = false;
        }
    }
    if (!asWritten)
        entry.raw = simdjson::minify(value);
    return entry;
}

StateStore parseRoot(simdjson::simdjson_result<element> parsed)
{
    StateStore store;
    element root;
    simdjson::dom::object object;
    if (parsed.get(root) || root.get_object().get(object))
        return store;
    store.reserve(object.size());
    for (auto field : object) {
        // A repeated key keeps its last record.
        store.insert_or_assign(std::string(field.key), readRecord(field.value));
    }
    return store;
}

// The store as saveState writes it: {"path":{"size":N,"mod":N,"sha256":"..."},...} with no
// whitespace and no escapes. Reading that shape directly costs a fraction of a general parse in
// time and memory. Anything else (escapes, other records, whitespace, bad JSON) returns false,
// and the general parser decides.
class FastStoreReader {
public:
    explicit FastStoreReader(std::string_view text)
        : m_p(text.data())
        , m_end(text.data() + text.size())
    {
    }

    bool read(StateStore& store)
    {
        if (!literal("{"))
            return false;
        if (!literal("}")) {
            for (;;) {
                std::string_view key, sha;
                int64_t size = 0, mod = 0;
                if (!string(key) || !literal(R"(:{"size":)") || !integer(size) || !literal(R"(,"mod":)")
                    || !integer(mod) || !literal(R"(,"sha256":)") || !string(sha) || !literal("}"))
                    return false;
                StateEntry entry;
                entry.size = size;
                entry.mod = mod;
                entry.sha256.emplace(sha);
                store.insert_or_assign(std::string(key), std::move(entry));
                if (literal(","))
                    continue;
                if (literal("}"))
                    break;
                return false;
            }
        }
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
        return m_p == m_end;
    }

private:
    bool literal(std::string_view text)
    {
        if (size_t(m_end - m_p) < text.size() || std::memcmp(m_p, text.data(), text.size()) != 0)
            return false;
        m_p += text.size();
        return true;
    }

    // A string without escapes or control characters (UTF-8 is checked for the whole text).
    bool string(std::string_view& out)
    {
        if (m_p == m_end || *m_p != '"')
            return false;
        const char* start = ++m_p;
        while (m_p != m_end && *m_p != '"') {
            unsigned char c = static_cast<unsigned char>(*m_p);
            if (c == '\\' || c < 0x20)
                return false;
            ++m_p;
        }
        if (m_p == m_end)
            return false;
        out = std::string_view(start, size_t(m_p - start));
        ++m_p;
        return true;
    }

    // A JSON integer that fits in int64: -?(0|[1-9][0-9]*).
    bool integer(int64_t& out)
    {
        const char* digits = m_p != m_end && *m_p == '-' ? m_p + 1 : m_p;
        if (digits == m_end || *digits < '0' || *digits > '9')
            return false;
        if (*digits == '0' && digits + 1 != m_end && digits[1] >= '0' && digits[1] <= '9')
            return false;
        auto result = std::from_chars(m_p, m_end, out);
        if (result.ec != std::errc())
            return false;
        m_p = result.ptr;
        return true;
    }

    const char* m_p;
    const char* m_end;
};

bool parseFast(std::string_view bytes, StateStore& store)
{
    if (!simdjson::validate_utf8(bytes.data(), bytes.size()))
        return false;
    // Each record takes well over 100 bytes; reserving avoids rehashing while reading.
    store.reserve(bytes.size() / 128 + 1);
    if (FastStoreReader(bytes).read(store))
        return true;
    store.clear();
    return false;
}

void appendInteger(std::string& out, int64_t value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

int64_t modSeconds(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

StateStore parseState(std::string_view bytes)
{
    StateStore store;
    if (parseFast(bytes, store))
        return store;
    simdjson::dom::parser parser;
    return parseRoot(parser.parse(bytes.data(), bytes.size(), true));
}

std::string serializeState(const StateStore& store)
{
    std::string out;
    out.reserve(2 + store.size() * 160);
    out += '{';
    bool first = true;
    for (const auto& [path, entry] : store) {
        if (!first)
            out += ',';
        first = false;
        appendJsonString(out, path);
        out += ':';
        if (!entry.raw.empty()) {
            out += entry.raw;
            continue;
        }
        if (!entry.isObject) {
            out += "null";
            continue;
        }
        out += '{';
        bool firstMember = true;
        auto separate = [&] {
            if (!firstMember)
                out += ',';
            firstMember = false;
        };
        if (entry.size) {
            separate();
            out += "\"size\":";
            appendInteger(out, *entry.size);
        }
        if (entry.mod) {
            separate();
            out += "\"mod\":";
            appendInteger(out, *entry.mod);
        }
        if (entry.sha256) {
            separate();
            out += "\"sha256\":";
            appendJsonString(out, *entry.sha256);
        }
        out += '}';
    }
    out += '}';
    return out;
}

StateStore loadState(const std::string& dir)
{
    std::string bytes;
    if (!readWholeFile(joinPath(dir, kStateFileName), bytes))
        return {};
    StateStore store;
    if (parseFast(bytes, store))
        return store;
    simdjson::dom::parser parser;
    // readWholeFile leaves spare capacity, so simdjson can parse the buffer in place.
    return parseRoot(parser.parse(bytes));
}

bool saveState(const std::string& dir, const StateStore& store)
{
    return writeFileAtomically(joinPath(dir, kStateFileName), serializeState(store));
}

std::optional<StateEntry> entryFor(const std::string& path, const std::string& sha256)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    StateEntry entry;
    entry.size = static_cast<int64_t>(st.st_size);
    entry.mod = modSeconds(st);
    entry.sha256 = sha256;
    return entry;
}

bool upToDate(const std::string& dir, const FileEntry& entry, StateStore& store)
{
    const std::string full = joinPath(dir, entry.path());
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0)
        return false;
    const int64_t size = static_cast<int64_t>(st.st_size);
    if (size != entry.size())
        return false;

    // A record made when the file had this length and time vouches for the contents unread.
    if (auto it = store.find(std::string(entry.path())); it != store.end()) {
        const StateEntry& record = it->second;
        if (record.isObject && record.size == size && record.mod == modSeconds(st))
            return record.sha256 && equalsIgnoringCase(*record.sha256, entry.sha256());
    }

    std::optional<std::string> digest = fileSha256Hex(full);
    if (!digest)
        return false;
    // Record the digest the file really has, so that a wrong file is not hashed again until it
    // changes.
    if (auto fresh = entryFor(full, *digest))
        store.insert_or_assign(std::string(entry.path()), std::move(*fresh));
    else
        store.erase(std::string(entry.path()));
    return equalsIgnoringCase(*digest, entry.sha256());
}

}  // namespace tarvo2
