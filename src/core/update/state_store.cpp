#include "core/update/state_store.h"

#include "core/release/manifest.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tarvo2 {

std::string_view TextArena::keep(std::string_view text)
{
    if (text.empty())
        return {};
    if (m_blocks.empty() || m_size - m_used < text.size()) {
        constexpr size_t kBlock = 64 * 1024;
        m_size = std::max(kBlock, text.size());
        m_blocks.push_back(std::make_unique<char[]>(m_size));
        m_used = 0;
    }
    char* at = m_blocks.back().get() + m_used;
    std::memcpy(at, text.data(), text.size());
    m_used += text.size();
    return { at, text.size() };
}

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
    std::swap(m_indexed, other.m_indexed);
    std::swap(m_expected, other.m_expected);
    std::swap(m_listOrderOnly, other.m_listOrderOnly);
    std::swap(m_raws, other.m_raws);
    std::swap(m_texts, other.m_texts);
    std::swap(m_list, other.m_list);
    std::swap(m_listNext, other.m_listNext);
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
    // From the first record: in a store that follows the list, each is then found as the one
    // after the last, without the index.
    m_next = 0;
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

} // namespace

size_t StateStore::bucketOf(std::string_view path) const
{
    indexAll();
    return m_table.empty() ? kNoBucket : bucketOf(path, hashOf(path));
}

void StateStore::indexAll() const
{
    m_listOrderOnly = false;
    if (m_indexed == m_slots.size())
        return;
    // Records were added in list order without the index: it is built once, for all of them.
    m_table.clear();
    m_filled = 0;
    reserveIndex(std::max(m_expected, m_live));
}

size_t StateStore::bucketOf(std::string_view path, uint64_t hash) const
{
    const size_t mask = m_table.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
        const Bucket& bucket = m_table[i];
        if (bucket.slot == kNone)
            return kNoBucket;
        if (bucket.slot != kErased && bucket.hash == uint32_t(hash >> 32)
            && m_slots[bucket.slot].path == path)
            return i;
    }
}

uint32_t StateStore::indexOf(std::string_view path) const
{
    const size_t bucket = bucketOf(path);
    return bucket == kNoBucket ? kNone : m_table[bucket].slot;
}

void StateStore::addToIndex(uint64_t hash, uint32_t slot) const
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

// Erased buckets are dropped.
void StateStore::reserveIndex(size_t records) const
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
    m_indexed = m_slots.size();
}

void StateStore::put(std::string_view path, Slot slot, bool copyPath, bool nextInList)
{
    m_sameAs.reset();
    slot.flags |= kLive;
    // A record of a list file after the one of the record before it cannot be there yet while
    // every record came that way, since the list names each file once: it is added without a
    // lookup and without the index. A check that then asks in list order finds each record as the
    // one after the last found, so the index of an unchanged game is never built.
    if (nextInList && m_listOrderOnly) {
        slot.path = path;
        m_slots.push_back(slot);
        ++m_live;
        return;
    }
    // As locate, but the path is hashed once for both the lookup and the insertion: reading a
    // large store adds every record through here.
    uint32_t existing = kNone;
    uint64_t hash = 0;
    if (m_next < m_slots.size() && (m_slots[m_next].flags & kLive) && m_slots[m_next].path == path) {
        existing = uint32_t(m_next++);
    } else {
        indexAll();
        hash = hashOf(path);
        if (const size_t bucket = m_table.empty() ? kNoBucket : bucketOf(path, hash); bucket != kNoBucket) {
            existing = m_table[bucket].slot;
            m_next = existing + 1;
        }
    }
    if (existing != kNone) {
        slot.path = m_slots[existing].path;
        m_slots[existing] = slot;
        return;
    }
    slot.path = copyPath ? m_texts.keep(path) : path;
    if (2 * (m_filled + 1) > m_table.size())
        reserveIndex(2 * (m_live + 1));
    addToIndex(hash, uint32_t(m_slots.size()));
    m_slots.push_back(slot);
    m_indexed = m_slots.size();
    ++m_live;
}

StateStore::Slot StateStore::slotOf(const StateEntry& entry, std::string_view sharedSha)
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
        slot.sha256
            = !sharedSha.empty() && *entry.sha256 == sharedSha ? sharedSha : m_texts.keep(*entry.sha256);
    }
    if (!entry.raw.empty()) {
        slot.raw = uint32_t(m_raws.size());
        m_raws.push_back(m_texts.keep(entry.raw));
    }
    return slot;
}

void StateStore::set(std::string_view path, const StateEntry& entry)
{
    put(path, slotOf(entry), true);
}

void StateStore::set(const FileEntry& file, const StateEntry& entry)
{
    const auto at = reinterpret_cast<uintptr_t>(&file);
    const auto first = m_list ? reinterpret_cast<uintptr_t>(m_list->files.data()) : 0;
    const bool listed = m_list && at >= first && at < first + m_list->files.size() * sizeof(FileEntry);
    if (!listed) {
        set(file.path(), entry);
        return;
    }
    put(file.path(), slotOf(entry, file.sha256()), false);
}

void StateStore::shareTextsOf(std::shared_ptr<const Manifest> list)
{
    // The list order starts again: records already there are indexed first.
    if (!m_slots.empty())
        indexAll();
    m_list = std::move(list);
    m_listNext = 0;
}

const FileEntry* StateStore::listed(std::string_view path)
{
    if (!m_list)
        return nullptr;
    // The records follow the list's order unless the release changed: files added since are
    // stepped over, a record of a file no longer listed matches none.
    constexpr size_t kLookAhead = 16;
    const auto& files = m_list->files;
    for (size_t i = m_listNext, end = std::min(files.size(), m_listNext + kLookAhead); i < end; ++i) {
        if (files[i].path() == path) {
            m_listNext = i + 1;
            return &files[i];
        }
    }
    return nullptr;
}

void StateStore::addRead(std::string_view path, std::string_view sha256, int64_t size, int64_t mod)
{
    const FileEntry* file = listed(path);
    Slot slot;
    slot.sha256 = file && file->sha256() == sha256 ? file->sha256() : m_texts.keep(sha256);
    slot.size = size;
    slot.mod = mod;
    slot.flags = kObject | kHasSize | kHasMod | kHasSha;
    put(file ? file->path() : path, slot, !file, file != nullptr);
}

void StateStore::reserve(size_t records)
{
    m_slots.reserve(records);
    m_expected = std::max(m_expected, records);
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

} // namespace tarvo2
