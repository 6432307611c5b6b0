#pragma once

#include "core/base/large_memory.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2 {

struct Manifest;
class FileEntry;

// The record of one file in launcher-state.json, as a value of its own.
struct StateEntry {
    bool isObject = true; // false for a value read from disk that was not an object
    std::optional<int64_t> size; // absent when missing or not an integral number
    std::optional<int64_t> mod; // seconds since the epoch
    std::optional<std::string> sha256; // absent when missing or not a string
    // The value as read, written back unchanged: set for a value that is not an object and for
    // an object of another shape (other member types, further members); empty otherwise.
    std::string raw;
};

// A record as the store holds it. Its texts belong to the store and stay valid until the record
// is replaced or erased, or the store ends.
struct StateRecord {
    std::string_view path;
    bool isObject = true;
    std::optional<int64_t> size;
    std::optional<int64_t> mod;
    std::optional<std::string_view> sha256;
    std::string_view raw;
};

// One version of a file: its device, inode, length and modification time to the nanosecond.
struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t seconds = 0, nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

// Texts copied into few large blocks, kept until the arena ends. Movable, not copyable.
class TextArena {
public:
    // The copy of `text`; an empty text takes no room.
    std::string_view keep(std::string_view text);

private:
    std::vector<std::unique_ptr<char[]>> m_blocks;
    size_t m_used = 0; // bytes of the last block in use
    size_t m_size = 0; // bytes of the last block
};

// Maps a manifest path to its record, in the order the records were first added (the order of
// the file it was read from). Keeps its texts in few large blocks, or shares them with the list
// its records are checked against. Movable, not copyable; not for use by two threads at once, not
// even for reading (lookups remember where they found the last record).
class StateStore {
public:
    StateStore();
    ~StateStore();
    StateStore(StateStore&&) noexcept;
    StateStore& operator=(StateStore&&) noexcept;
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    size_t size() const { return m_live; }
    bool empty() const { return m_live == 0; }
    bool contains(std::string_view path) const { return locate(path) != kNone; }
    std::optional<StateRecord> find(std::string_view path) const;
    // The record of `path`; throws std::out_of_range when there is none, as containers do.
    StateRecord at(std::string_view path) const;

    // The paths of the records of files that the manifest does not list, in order.
    std::vector<std::string> pathsNotIn(const Manifest& manifest) const;

    // Adds the record of `path`, or replaces it where it stands.
    void set(std::string_view path, const StateEntry& entry);
    // The same for a listed file: when `file` is one of the files of the list whose texts the
    // store shares (shareTextsOf), the record shares its path, and its digest when it is spelt the
    // same, instead of copying them.
    void set(const FileEntry& file, const StateEntry& entry);
    // False when there was no record.
    bool erase(std::string_view path);

    // Calls f(const StateRecord&) for every record, in order.
    template <class F> void forEach(F&& f) const
    {
        for (const Slot& slot : m_slots)
            if (slot.flags & kLive)
                f(record(slot));
    }

    // ---- Reading a file ----
    // Lets the records added with addRead share the path and digest texts of the list's files
    // where they are the same, instead of copying them: a store of an unchanged game then holds
    // no text of its own. The store keeps the list until it ends.
    void shareTextsOf(std::shared_ptr<const Manifest> list);
    // Makes room for this many records, so that adding them grows nothing.
    void reserve(size_t records);
    // Adds the record of `path` in the shape the launcher writes (an object with the three
    // members), or replaces it where it stands. The texts are copied unless shared (see above).
    void addRead(std::string_view path, std::string_view sha256, int64_t size, int64_t mod);

    // The version of the file that holds exactly what the store holds, so that saving the store
    // to it again can be skipped. Set by whoever reads or writes the file; every change to the
    // store forgets it.
    const std::optional<FileStamp>& sameAs() const { return m_sameAs; }
    void setSameAs(const FileStamp& stamp) const { m_sameAs = stamp; }

private:
    enum : uint8_t { kLive = 1, kObject = 2, kHasSize = 4, kHasMod = 8, kHasSha = 16 };
    static constexpr uint32_t kNoRaw = UINT32_MAX;
    static constexpr uint32_t kNone = UINT32_MAX; // no slot; an empty bucket
    static constexpr uint32_t kErased = UINT32_MAX - 1; // a bucket whose record was erased
    static constexpr size_t kNoBucket = SIZE_MAX;
    struct Slot {
        std::string_view path;
        std::string_view sha256;
        int64_t size = 0;
        int64_t mod = 0;
        uint32_t raw = kNoRaw; // index into m_raws
        uint8_t flags = 0;
    };
    // The index: open addressing over a power-of-two table, at most half full, each bucket with
    // the upper half of the path's hash and the slot's position.
    struct Bucket {
        uint32_t hash = 0;
        uint32_t slot = kNone;
    };

    void swapWith(StateStore& other) noexcept;
    StateRecord record(const Slot& slot) const;
    size_t bucketOf(std::string_view path) const; // the bucket of a live record, or kNoBucket
    size_t bucketOf(std::string_view path, uint64_t hash) const; // the same, for a table not empty
    uint32_t indexOf(std::string_view path) const;
    uint32_t locate(std::string_view path) const; // indexOf, trying the next record first
    // Makes room in the index for `records` live records without another rebuild.
    void reserveIndex(size_t records) const;
    void addToIndex(uint64_t hash, uint32_t slot) const;
    // Puts the records added without the index into it, and ends adding them so.
    void indexAll() const;
    // Adds or replaces a record whose texts (but for a new path, when copyPath) the store holds;
    // nextInList when its path is that of a shared list's file after the last one found.
    void put(std::string_view path, Slot slot, bool copyPath, bool nextInList = false);
    // A record's fields but for its path; the digest is `sharedSha` when that is the same text.
    Slot slotOf(const StateEntry& entry, std::string_view sharedSha = {});
    // The file of the shared list with this path, looked for a few files after the last one found;
    // nullptr when there is none there.
    const FileEntry* listed(std::string_view path);

    std::vector<Slot, LargeAllocator<Slot>> m_slots;
    // The index is built when first needed (see put); lookups build it, hence mutable.
    mutable std::vector<Bucket, LargeAllocator<Bucket>> m_table;
    size_t m_live = 0; // records
    mutable size_t m_filled = 0; // buckets that are not empty, erased ones included
    mutable size_t m_indexed = 0; // the slots before this one are in the index
    size_t m_expected = 0; // records that reserve() made room for
    mutable bool m_listOrderOnly = true; // every record so far was added in list order (see put)
    std::vector<std::string_view> m_raws;
    TextArena m_texts;
    std::shared_ptr<const Manifest> m_list; // whose texts records may share
    size_t m_listNext = 0; // the list's file after the one found last
    mutable std::optional<FileStamp> m_sameAs;
    mutable size_t m_next = 0; // the slot after the one found last
};

} // namespace tarvo2
