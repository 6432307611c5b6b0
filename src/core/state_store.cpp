#include "core/state_store.h"

#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/manifest.h"
#include "core/json.h"
#include "core/large_memory.h"
#include "core/paths.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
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
    template <class Add>
    std::optional<size_t> read(Add&& add)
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

int64_t modSeconds(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

// The loaders' way into the store: they place records whose texts lie in the store's own copy
// of the file, and note when the store holds exactly what that file holds.
class StateStoreAccess {
public:
    using Identity = StateStore::Identity;

    static Identity identityOf(const struct stat& st)
    {
        return {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec),
                int64_t(st.st_mtim.tv_nsec)};
    }

    // Reads the first `length` bytes of `bytes` (which has room for simdjson's padding after
    // them); the store takes them. Returns whether they were in the shape saveState writes, with
    // no repeated path, so that saving the store would write the same bytes.
    static bool read(StateStore& store, LargeBuffer bytes, size_t length)
    {
        store.m_file = std::move(bytes);
        const std::string_view text(store.m_file.data(), length);
        if (simdjson::validate_utf8(text.data(), text.size())) {
            // Each record takes well over 100 bytes; reserving avoids growing while reading.
            store.m_slots.reserve(text.size() / 128 + 1);
            store.reserve(text.size() / 128 + 1);
            std::optional<size_t> count = FastStoreReader(text).read(
                [&store](std::string_view path, std::string_view sha, int64_t size, int64_t mod) {
                    StateStore::Slot slot;
                    slot.sha256 = sha;
                    slot.size = size;
                    slot.mod = mod;
                    slot.flags = StateStore::kObject | StateStore::kHasSize | StateStore::kHasMod | StateStore::kHasSha;
                    store.put(path, slot, false);
                });
            if (count)
                return *count == store.size();
        }
        // The general parse copies what it keeps; the bytes are not kept.
        LargeBuffer general = std::move(store.m_file);
        store = StateStore();
        simdjson::dom::parser parser;
        readRoot(parser.parse(general.data(), length, false), store);
        return false;
    }

    // Reads the file at `path` into a buffer with room for simdjson's padding.
    static std::optional<std::pair<LargeBuffer, size_t>> readFile(const std::string& path, struct stat& st)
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

    static void markSameAs(const StateStore& store, const Identity& identity) { store.m_sameAs = identity; }
    static const std::optional<Identity>& sameAs(const StateStore& store) { return store.m_sameAs; }

    // Whether the recorded contents of dir/entry.path match the entry, as upToDate decides.
    static bool check(const OpenDirectory& dir, const FileEntry& entry, StateStore& store)
    {
        const std::string_view path = entry.path();
        char relative[PATH_MAX];
        if (path.size() >= sizeof relative)
            return false;
        std::memcpy(relative, path.data(), path.size());
        relative[path.size()] = '\0';
        struct stat st {};
        if (::fstatat(dir.fd(), relative, &st, 0) != 0)
            return false;
        const int64_t size = static_cast<int64_t>(st.st_size);
        if (size != entry.size())
            return false;

        // A record made when the file had this length and time vouches for the contents unread.
        if (const StateStore::Slot* slot = store.slotOf(path)) {
            constexpr uint8_t kUsable = StateStore::kObject | StateStore::kHasSize | StateStore::kHasMod;
            if ((slot->flags & kUsable) == kUsable && slot->size == size && slot->mod == modSeconds(st))
                return (slot->flags & StateStore::kHasSha) && equalsIgnoringCase(slot->sha256, entry.sha256());
        }

        const std::string full = joinPath(dir.path(), path);
        std::optional<std::string> digest = fileSha256Hex(full);
        if (!digest)
            return false;
        // Record the digest the file really has, so that a wrong file is not hashed again until it
        // changes.
        if (auto fresh = entryFor(full, *digest))
            store.set(path, *fresh);
        else
            store.erase(path);
        return equalsIgnoringCase(*digest, entry.sha256());
    }
};

StateStore::StateStore() = default;
StateStore::~StateStore() = default;
// A moved-from store is empty.
StateStore::StateStore(StateStore&& other) noexcept
{
    swapWith(other);
}

StateStore& StateStore::operator=(StateStore&& other) noexcept
{
    StateStore taken(std::move(other));
    swapWith(taken);
    return *this;
}

void StateStore::swapWith(StateStore& other) noexcept
{
    std::swap(m_slots, other.m_slots);
    std::swap(m_table, other.m_table);
    std::swap(m_live, other.m_live);
    std::swap(m_filled, other.m_filled);
    std::swap(m_raws, other.m_raws);
    std::swap(m_file, other.m_file);
    std::swap(m_blocks, other.m_blocks);
    std::swap(m_blockUsed, other.m_blockUsed);
    std::swap(m_blockSize, other.m_blockSize);
    std::swap(m_sameAs, other.m_sameAs);
    std::swap(m_next, other.m_next);
}

StateRecord StateStore::record(const Slot& slot) const
{
    StateRecord out;
    out.path = slot.path;
    out.isObject = slot.flags & kObject;
    if (slot.flags & kHasSize)
        out.size = slot.size;
    if (slot.flags & kHasMod)
        out.mod = slot.mod;
    if (slot.flags & kHasSha)
        out.sha256 = slot.sha256;
    if (slot.raw != kNoRaw)
        out.raw = m_raws[slot.raw];
    return out;
}

std::optional<StateRecord> StateStore::find(std::string_view path) const
{
    const uint32_t slot = locate(path);
    if (slot == kNone)
        return std::nullopt;
    return record(m_slots[slot]);
}

StateRecord StateStore::at(std::string_view path) const
{
    std::optional<StateRecord> found = find(path);
    if (!found)
        throw std::out_of_range("no record for " + std::string(path));
    return *found;
}

StateStore::Slot* StateStore::slotOf(std::string_view path)
{
    const uint32_t slot = locate(path);
    return slot == kNone ? nullptr : &m_slots[slot];
}

uint32_t StateStore::locate(std::string_view path) const
{
    // A check asks for the records in the order of the list, which is usually the order they
    // were stored in: the record after the last one found is tried before the index.
    if (m_next < m_slots.size()) {
        const Slot& next = m_slots[m_next];
        if ((next.flags & kLive) && next.path == path)
            return uint32_t(m_next++);
    }
    const uint32_t slot = indexOf(path);
    if (slot != kNone)
        m_next = slot + 1;
    return slot;
}

std::vector<std::string> StateStore::pathsNotIn(const Manifest& manifest) const
{
    std::vector<bool> listed(m_slots.size());
    for (const FileEntry& entry : manifest.files)
        if (const uint32_t slot = locate(entry.path()); slot != kNone)
            listed[slot] = true;
    std::vector<std::string> paths;
    for (size_t i = 0; i < m_slots.size(); ++i)
        if ((m_slots[i].flags & kLive) && !listed[i])
            paths.emplace_back(m_slots[i].path);
    return paths;
}

namespace {

uint64_t hashOf(std::string_view path)
{
    return std::hash<std::string_view> {}(path);
}

}  // namespace

size_t StateStore::bucketOf(std::string_view path) const
{
    if (m_table.empty())
        return kNoBucket;
    const uint64_t hash = hashOf(path);
    const size_t mask = m_table.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
        const Bucket& bucket = m_table[i];
        if (bucket.slot == kNone)
            return kNoBucket;
        if (bucket.slot != kErased && bucket.hash == uint32_t(hash >> 32) && m_slots[bucket.slot].path == path)
            return i;
    }
}

uint32_t StateStore::indexOf(std::string_view path) const
{
    const size_t bucket = bucketOf(path);
    return bucket == kNoBucket ? kNone : m_table[bucket].slot;
}

void StateStore::addToIndex(uint64_t hash, uint32_t slot)
{
    const size_t mask = m_table.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
        Bucket& bucket = m_table[i];
        if (bucket.slot == kNone || bucket.slot == kErased) {
            if (bucket.slot == kNone)
                ++m_filled;
            bucket.hash = uint32_t(hash >> 32);
            bucket.slot = slot;
            return;
        }
    }
}

// Makes room for `records` live records without another rebuild; erased buckets are dropped.
void StateStore::reserve(size_t records)
{
    size_t size = 16;
    while (size < 2 * records)
        size *= 2;
    if (size <= m_table.size() && 2 * (m_filled + 1) <= m_table.size())
        return;
    size = std::max(size, m_table.size());
    if (2 * m_live >= size)
        size *= 2;
    m_table.assign(size, Bucket {});
    m_filled = 0;
    for (uint32_t i = 0; i < m_slots.size(); ++i)
        if (m_slots[i].flags & kLive)
            addToIndex(hashOf(m_slots[i].path), i);
}

std::string_view StateStore::keep(std::string_view text)
{
    if (text.empty())
        return {};
    if (m_blocks.empty() || m_blockSize - m_blockUsed < text.size()) {
        constexpr size_t kBlock = 64 * 1024;
        m_blockSize = std::max(kBlock, text.size());
        m_blocks.push_back(std::make_unique<char[]>(m_blockSize));
        m_blockUsed = 0;
    }
    char* at = m_blocks.back().get() + m_blockUsed;
    std::memcpy(at, text.data(), text.size());
    m_blockUsed += text.size();
    return {at, text.size()};
}

void StateStore::put(std::string_view path, Slot slot, bool copyPath)
{
    m_sameAs.reset();
    slot.flags |= kLive;
    if (Slot* existing = slotOf(path)) {
        slot.path = existing->path;
        *existing = slot;
        return;
    }
    slot.path = copyPath ? keep(path) : path;
    if (2 * (m_filled + 1) > m_table.size())
        reserve(2 * (m_live + 1));
    addToIndex(hashOf(path), uint32_t(m_slots.size()));
    m_slots.push_back(slot);
    ++m_live;
}

void StateStore::set(std::string_view path, const StateEntry& entry)
{
    Slot slot;
    if (entry.isObject)
        slot.flags |= kObject;
    if (entry.size) {
        slot.flags |= kHasSize;
        slot.size = *entry.size;
    }
    if (entry.mod) {
        slot.flags |= kHasMod;
        slot.mod = *entry.mod;
    }
    if (entry.sha256) {
        slot.flags |= kHasSha;
        slot.sha256 = keep(*entry.sha256);
    }
    if (!entry.raw.empty()) {
        slot.raw = uint32_t(m_raws.size());
        m_raws.push_back(keep(entry.raw));
    }
    put(path, slot, true);
}

bool StateStore::erase(std::string_view path)
{
    const size_t found = bucketOf(path);
    if (found == kNoBucket)
        return false;
    Bucket& bucket = m_table[found];
    m_slots[bucket.slot].flags = 0;
    bucket.slot = kErased;
    --m_live;
    m_sameAs.reset();
    return true;
}

StateStore parseState(std::string_view bytes)
{
    StateStore store;
    LargeBuffer copy(bytes.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    StateStoreAccess::read(store, std::move(copy), bytes.size());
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
    struct stat before {}, after {};
    auto bytes = StateStoreAccess::readFile(path, before);
    if (!bytes)
        return {};
    StateStore store;
    const bool asSaved = StateStoreAccess::read(store, std::move(bytes->first), bytes->second);
    // The file did not change while it was read: the store holds what it holds.
    if (asSaved && ::stat(path.c_str(), &after) == 0
        && StateStoreAccess::identityOf(before) == StateStoreAccess::identityOf(after))
        StateStoreAccess::markSameAs(store, StateStoreAccess::identityOf(after));
    return store;
}

bool saveState(const std::string& dir, const StateStore& store)
{
    const std::string path = joinPath(dir, kStateFileName);
    struct stat st {};
    const auto& sameAs = StateStoreAccess::sameAs(store);
    if (sameAs && ::stat(path.c_str(), &st) == 0 && StateStoreAccess::identityOf(st) == *sameAs)
        return true;
    if (!writeFileAtomically(path, serializeState(store)))
        return false;
    // The next save of the same store writes nothing unless the store or the file changes.
    if (::stat(path.c_str(), &st) == 0)
        StateStoreAccess::markSameAs(store, StateStoreAccess::identityOf(st));
    return true;
}

std::optional<StateEntry> entryFor(const std::string& path, std::string_view sha256)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    StateEntry entry;
    entry.size = static_cast<int64_t>(st.st_size);
    entry.mod = modSeconds(st);
    entry.sha256 = std::string(sha256);
    return entry;
}

OpenDirectory::OpenDirectory(std::string path)
    : m_path(std::move(path))
    , m_fd(m_path.empty() ? -1 : ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

OpenDirectory::~OpenDirectory()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool upToDate(const OpenDirectory& dir, const FileEntry& entry, StateStore& store)
{
    return StateStoreAccess::check(dir, entry, store);
}

bool upToDate(const std::string& dir, const FileEntry& entry, StateStore& store)
{
    return upToDate(OpenDirectory(dir), entry, store);
}

}  // namespace tarvo2
