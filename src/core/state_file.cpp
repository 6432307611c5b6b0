#include "core/state_file.h"

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/large_memory.h"
#include "core/paths.h"

#include <simdjson.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
        exact = false; // the text says 12.0: keep it as read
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

// The store as the general parser reads it; the records it gives are copied into the store.
void readRoot(simdjson::simdjson_result<element> parsed, StateStore& store)
{
    element root;
    simdjson::dom::object object;
    if (parsed.get(root) || root.get_object().get(object))
        return;
    for (auto field : object) {
        // A repeated key keeps its last record.
        store.set(field.key, readRecord(field.value));
    }
}

// The store as saveState writes it: {"path":{"size":N,"mod":N,"sha256":"..."},...} with no
// whitespace and no escapes. Reading that shape directly costs a fraction of a general parse in
// time and memory, and its records keep their texts where they are in the file's bytes.
// Anything else (escapes, other records, whitespace, bad JSON) returns false, and the general
// parser decides.
class FastStoreReader {
public:
    explicit FastStoreReader(std::string_view text)
        : m_p(text.data())
        , m_end(text.data() + text.size())
    {
    }

    // Calls add(path, sha256, size, mod) for each record; returns the number of records read.
    template <class Add> std::optional<size_t> read(Add&& add)
    {
        size_t count = 0;
        if (!literal("{"))
            return std::nullopt;
        if (!literal("}")) {
            for (;;) {
                std::string_view key, sha;
                int64_t size = 0, mod = 0;
                if (!string(key) || !literal(R"(:{"size":)") || !integer(size) || !literal(R"(,"mod":)")
                    || !integer(mod) || !literal(R"(,"sha256":)") || !string(sha) || !literal("}"))
                    return std::nullopt;
                add(key, sha, size, mod);
                ++count;
                if (literal(","))
                    continue;
                if (literal("}"))
                    break;
                return std::nullopt;
            }
        }
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
        if (m_p != m_end)
            return std::nullopt;
        return count;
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

void appendInteger(std::string& out, int64_t value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

FileStamp stampOf(const struct stat& st)
{
    return { uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec),
        int64_t(st.st_mtim.tv_nsec) };
}

// Reads the first `length` bytes of `bytes` (which has room for simdjson's padding after them)
// into an empty store, which keeps them. Returns whether they were in the shape saveState writes,
// with no repeated path, so that saving the store would write the same bytes.
bool readInto(StateStore& store, LargeBuffer bytes, size_t length)
{
    const std::string_view text(store.holdBytes(std::move(bytes)), length);
    if (simdjson::validate_utf8(text.data(), text.size())) {
        // Each record takes well over 100 bytes; reserving avoids growing while reading.
        store.reserve(text.size() / 128 + 1);
        std::optional<size_t> count
            = FastStoreReader(text).read([&store](std::string_view path, std::string_view sha, int64_t size,
                                             int64_t mod) { store.addHeld(path, sha, size, mod); });
        if (count)
            return *count == store.size();
    }
    // The general parse copies what it keeps; the bytes are not kept.
    LargeBuffer general = store.releaseBytes();
    simdjson::dom::parser parser;
    readRoot(parser.parse(general.data(), length, false), store);
    return false;
}

// Reads the file at `path` into a buffer with room for simdjson's padding.
std::optional<std::pair<LargeBuffer, size_t>> readFile(const std::string& path, struct stat& st)
{
    constexpr size_t kMaxBytes = size_t(1) << 30;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::pair<LargeBuffer, size_t>> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= kMaxBytes) {
        const size_t expected = size_t(st.st_size);
        // One byte more than expected shows a file that grew while it was read.
        LargeBuffer buffer(expected + 1 + simdjson::SIMDJSON_PADDING);
        size_t length = 0;
        bool ok = true;
        while (length <= expected) {
            const ssize_t n = ::read(fd, buffer.data() + length, expected + 1 - length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            length += size_t(n);
        }
        if (ok && length == expected)
            out.emplace(std::move(buffer), length);
    }
    ::close(fd);
    return out;
}

} // namespace

StateStore parseState(std::string_view bytes)
{
    StateStore store;
    LargeBuffer copy(bytes.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    readInto(store, std::move(copy), bytes.size());
    return store;
}

std::string serializeState(const StateStore& store)
{
    std::string out;
    out.reserve(2 + store.size() * 160);
    out += '{';
    bool first = true;
    store.forEach([&](const StateRecord& entry) {
        if (!first)
            out += ',';
        first = false;
        appendJsonString(out, entry.path);
        out += ':';
        if (!entry.raw.empty()) {
            out += entry.raw;
            return;
        }
        if (!entry.isObject) {
            out += "null";
            return;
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
    });
    out += '}';
    return out;
}

StateStore loadState(const std::string& dir)
{
    const std::string path = joinPath(dir, kStateFileName);
    struct stat before {
    }, after {};
    auto bytes = readFile(path, before);
    if (!bytes)
        return {};
    StateStore store;
    const bool asSaved = readInto(store, std::move(bytes->first), bytes->second);
    // The file did not change while it was read: the store holds what it holds.
    if (asSaved && ::stat(path.c_str(), &after) == 0 && stampOf(before) == stampOf(after))
        store.setSameAs(stampOf(after));
    return store;
}

bool saveState(const std::string& dir, const StateStore& store)
{
    const std::string path = joinPath(dir, kStateFileName);
    struct stat st { };
    const std::optional<FileStamp>& sameAs = store.sameAs();
    if (sameAs && ::stat(path.c_str(), &st) == 0 && stampOf(st) == *sameAs)
        return true;
    if (!writeFileAtomically(path, serializeState(store)))
        return false;
    // The next save of the same store writes nothing unless the store or the file changes.
    if (::stat(path.c_str(), &st) == 0)
        store.setSameAs(stampOf(st));
    return true;
}

} // namespace tarvo2
