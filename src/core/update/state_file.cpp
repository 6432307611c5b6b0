#include "core/update/state_file.h"

#include "core/base/json.h"
#include "core/base/large_memory.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"

#include <simdjson.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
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
// time and memory. The bytes come through a window that moves along them, so that a large store
// is never held whole: each record is taken as soon as it is in the window, its texts shared
// with the list or copied (StateStore::addRead). Anything else (escapes, other records,
// whitespace, bad JSON or UTF-8) fails, and the general parser decides.
class FastStoreReader {
public:
    // fill(into, room) reads up to `room` further bytes into `into`: how many, 0 at the end, -1 on
    // a failure.
    explicit FastStoreReader(std::function<ssize_t(char*, size_t)> fill)
        : m_fill(std::move(fill))
        , m_buffer(new char[kWindow])
        , m_capacity(kWindow)
    {
    }

    // Adds each record to the store; the number of records read, nullopt when the bytes are not
    // of that shape or could not be read.
    std::optional<size_t> read(StateStore& store)
    {
        size_t count = 0;
        // Each step is taken from the bytes in the window; one that runs out of them is taken
        // again once more bytes are there.
        auto step = [this](auto&& take) {
            for (;;) {
                const char* start = m_p;
                if (take())
                    return true;
                m_p = start;
                if (!more())
                    return false;
            }
        };
        if (!step([this] { return literal("{"); }))
            return std::nullopt;
        bool empty = false;
        if (!step([&] {
                empty = literal("}");
                return empty || m_p != m_end;
            }))
            return std::nullopt;
        for (bool last = empty; !last;) {
            std::string_view key, sha;
            int64_t size = 0, mod = 0;
            if (!step([&] {
                    return string(key) && literal(R"(:{"size":)") && integer(size) && literal(R"(,"mod":)")
                        && integer(mod) && literal(R"(,"sha256":)") && string(sha) && literal("}")
                        && (literal(",") || (last = literal("}")));
                }))
                return std::nullopt;
            store.addRead(key, sha, size, mod);
            ++count;
        }
        for (;;) {
            while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
                ++m_p;
            if (m_p != m_end || !more())
                break;
        }
        if (m_p != m_end || m_failed)
            return std::nullopt;
        return count;
    }

    // The bytes read.
    uint64_t total() const { return m_total; }

private:
    static constexpr size_t kWindow = size_t(1) << 20;

    // Reads further bytes, keeping those from m_p on; false at the end or on a failure.
    bool more()
    {
        if (m_atEnd)
            return false;
        const size_t kept = size_t(m_end - m_p);
        char* buffer = m_buffer.get();
        if (kept == m_capacity) {
            // One record fills the window: a larger one.
            std::unique_ptr<char[]> larger(new char[m_capacity * 2]);
            std::memcpy(larger.get(), m_p, kept);
            m_buffer = std::move(larger);
            m_capacity *= 2;
            buffer = m_buffer.get();
        } else if (kept > 0 && m_p != buffer) {
            std::memmove(buffer, m_p, kept);
        }
        m_p = buffer;
        m_end = buffer + kept;
        for (;;) {
            const ssize_t n = m_fill(buffer + kept, m_capacity - kept);
            if (n > 0) {
                m_end += n;
                m_total += uint64_t(n);
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            m_atEnd = true;
            m_failed = n < 0;
            return false;
        }
    }

    bool literal(std::string_view text)
    {
        if (size_t(m_end - m_p) < text.size() || std::memcmp(m_p, text.data(), text.size()) != 0)
            return false;
        m_p += text.size();
        return true;
    }

    // A string without escapes or control characters, in valid UTF-8.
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
        return simdjson::validate_utf8(out.data(), out.size());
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

    std::function<ssize_t(char*, size_t)> m_fill;
    std::unique_ptr<char[]> m_buffer;
    size_t m_capacity;
    const char* m_p = nullptr;
    const char* m_end = nullptr;
    uint64_t m_total = 0;
    bool m_atEnd = false;
    bool m_failed = false;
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

// Reads a store through fill (see FastStoreReader) into an empty store, which is expected to
// hold about `records`. Returns whether the bytes were in the shape saveState writes, with no
// repeated path, so that saving the store would write the same bytes; nullopt when they are not
// in that shape (the store is then empty again) or could not be read.
std::optional<bool> readFast(
    StateStore& store, size_t records, uint64_t& total, std::function<ssize_t(char*, size_t)> fill)
{
    store.reserve(records);
    FastStoreReader reader(std::move(fill));
    const std::optional<size_t> count = reader.read(store);
    total = reader.total();
    if (!count) {
        store = StateStore();
        return std::nullopt;
    }
    return *count == store.size();
}

// The general parse, for bytes with room for simdjson's padding after them; it copies what it
// keeps.
void readGeneral(StateStore& store, const char* bytes, size_t length)
{
    simdjson::dom::parser parser;
    readRoot(parser.parse(bytes, length, false), store);
}

// Reads the file at `path` into a buffer with room for simdjson's padding.
std::optional<std::pair<LargeBuffer, size_t>> readFile(const std::string& path)
{
    constexpr size_t kMaxBytes = size_t(1) << 30;
    const int fd = openOwnFile(path);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::pair<LargeBuffer, size_t>> out;
    struct stat st { };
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
    uint64_t total = 0;
    size_t at = 0;
    const bool fast = readFast(store, bytes.size() / 128 + 1, total, [&](char* into, size_t room) {
        const size_t n = std::min(room, bytes.size() - at);
        std::memcpy(into, bytes.data() + at, n);
        at += n;
        return ssize_t(n);
    }).has_value();
    if (!fast) {
        LargeBuffer copy(bytes.size() + simdjson::SIMDJSON_PADDING);
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        readGeneral(store, copy.data(), bytes.size());
    }
    return store;
}

namespace {

// Writes the store in pieces of about `piece` bytes, each handed to `flush` (false stops).
bool serializeStateIn(
    const StateStore& store, size_t piece, const std::function<bool(std::string_view)>& flush)
{
    std::string out;
    out.reserve(piece + 512);
    bool ok = true;
    out += '{';
    bool first = true;
    store.forEach([&](const StateRecord& entry) {
        if (!ok)
            return;
        if (!first)
            out += ',';
        first = false;
        appendJsonString(out, entry.path);
        out += ':';
        if (!entry.raw.empty()) {
            out += entry.raw;
        } else if (!entry.isObject) {
            out += "null";
        } else {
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
        if (out.size() >= piece) {
            ok = flush(out);
            out.clear();
        }
    });
    out += '}';
    return ok && flush(out);
}

} // namespace

std::string serializeState(const StateStore& store)
{
    std::string whole;
    whole.reserve(2 + store.size() * 160);
    serializeStateIn(store, 1 << 16, [&whole](std::string_view piece) {
        whole += piece;
        return true;
    });
    return whole;
}

StateStore loadState(const std::string& dir, std::shared_ptr<const Manifest> list)
{
    constexpr uint64_t kMaxBytes = uint64_t(1) << 30;
    const std::string path = joinPath(dir, kStateFileName);
    // A store that is not a plain file (a FIFO, a link) reads as a damaged one: empty, and saved
    // anew by a rename over it.
    const int fd = openOwnFile(path);
    if (fd < 0) {
        // No records yet: those the run adds share the list's texts.
        StateStore store;
        store.shareTextsOf(std::move(list));
        return store;
    }
    struct stat before {
    }, after {};
    StateStore store;
    std::optional<bool> asSaved;
    if (::fstat(fd, &before) == 0 && S_ISREG(before.st_mode) && uint64_t(before.st_size) <= kMaxBytes) {
        store.shareTextsOf(std::move(list));
        uint64_t total = 0;
        asSaved = readFast(store, size_t(before.st_size) / 128 + 1, total,
            [fd](char* into, size_t room) { return ::read(fd, into, room); });
        // A file that changed its length while it was read is no store at all, as a file cut short.
        if (asSaved && total != uint64_t(before.st_size)) {
            ::close(fd);
            return {};
        }
    }
    ::close(fd);
    if (!asSaved) {
        // Not in the shape the launcher writes: the general parse of the whole file.
        store = StateStore();
        auto bytes = readFile(path);
        if (bytes)
            readGeneral(store, bytes->first.data(), bytes->second);
        return store;
    }
    // The file did not change while it was read: the store holds what it holds.
    if (*asSaved && ::stat(path.c_str(), &after) == 0 && stampOf(before) == stampOf(after))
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
    // A large store is written in pieces: the text of a hundred thousand records would cost as
    // much memory again as the store itself.
    constexpr size_t kPiece = size_t(256) << 10;
    if (!writeFileAtomicallyBy(path, [&store](int fd) {
            return serializeStateIn(
                store, kPiece, [fd](std::string_view piece) { return writeAll(fd, piece); });
        }))
        return false;
    // The next save of the same store writes nothing unless the store or the file changes.
    if (::stat(path.c_str(), &st) == 0)
        store.setSameAs(stampOf(st));
    return true;
}

} // namespace tarvo2
