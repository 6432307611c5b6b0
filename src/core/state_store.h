#pragma once

#include "core/large_memory.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2 {

class FileEntry;
struct Manifest;

// The record of one file in launcher-state.json, as a value of its own.
struct StateEntry {
    bool isObject = true;               // false for a value read from disk that was not an object
    std::optional<int64_t> size;        // absent when missing or not an integral number
    std::optional<int64_t> mod;         // seconds since the epoch
    std::optional<std::string> sha256;  // absent when missing or not a string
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

// Maps a manifest path to its record, in the order the records were first added (the order of
// the file it was read from). Keeps its texts in few large blocks, most of them in the bytes of
// the file it was read from. Movable, not copyable; not for use by two threads at once, not even
// for reading (lookups remember where they found the last record).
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
    // False when there was no record.
    bool erase(std::string_view path);

    // Calls f(const StateRecord&) for every record, in order.
    template <class F>
    void forEach(F&& f) const
    {
        for (const Slot& slot : m_slots)
            if (slot.flags & kLive)
                f(record(slot));
    }

private:
    friend class StateStoreAccess;

    enum : uint8_t { kLive = 1, kObject = 2, kHasSize = 4, kHasMod = 8, kHasSha = 16 };
    static constexpr uint32_t kNoRaw = UINT32_MAX;
    static constexpr uint32_t kNone = UINT32_MAX;      // no slot; an empty bucket
    static constexpr uint32_t kErased = UINT32_MAX - 1;  // a bucket whose record was erased
    static constexpr size_t kNoBucket = SIZE_MAX;
    struct Slot {
        std::string_view path;
        std::string_view sha256;
        int64_t size = 0;
        int64_t mod = 0;
        uint32_t raw = kNoRaw;  // index into m_raws
        uint8_t flags = 0;
    };
    struct Identity {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t seconds = 0, nanoseconds = 0;
        bool operator==(const Identity&) const = default;
    };

    // The index: open addressing over a power-of-two table, at most half full, each bucket with
    // the upper half of the path's hash and the slot's position.
    struct Bucket {
        uint32_t hash = 0;
        uint32_t slot = kNone;
    };

    void swapWith(StateStore& other) noexcept;
    StateRecord record(const Slot& slot) const;
    size_t bucketOf(std::string_view path) const;  // the bucket of a live record, or kNoBucket
    uint32_t indexOf(std::string_view path) const;
    uint32_t locate(std::string_view path) const;  // indexOf, trying the next record first
    void reserve(size_t records);
    void addToIndex(uint64_t hash, uint32_t slot);
    std::string_view keep(std::string_view text);
    Slot* slotOf(std::string_view path);
    // Adds or replaces a record whose texts (but for a new path, when copyPath) the store holds.
    void put(std::string_view path, Slot slot, bool copyPath);

    std::vector<Slot, LargeAllocator<Slot>> m_slots;
    std::vector<Bucket, LargeAllocator<Bucket>> m_table;
    size_t m_live = 0;    // records
    size_t m_filled = 0;  // buckets that are not empty, erased ones included
    std::vector<std::string_view> m_raws;
    LargeBuffer m_file;                                  // the bytes the store was read from
    std::vector<std::unique_ptr<char[]>> m_blocks;       // texts added since
    size_t m_blockUsed = 0;
    size_t m_blockSize = 0;
    // Set while the store holds exactly what the file with this identity holds, so that saving
    // it again can be skipped.
    mutable std::optional<Identity> m_sameAs;
    mutable size_t m_next = 0;  // the slot after the one found last
};

inline constexpr const char* kStateFileName = "launcher-state.json";

// Reads dir/launcher-state.json; every defect reads as an empty store.
StateStore loadState(const std::string& dir);
// Writes the store compactly and atomically; failures are ignored (false returned for tests).
// A store that holds exactly what the file already holds is not written again.
bool saveState(const std::string& dir, const StateStore& store);
// Serialises / parses the store (exposed for fuzzing and benchmarks).
std::string serializeState(const StateStore& store);
StateStore parseState(std::string_view bytes);

// The record of the file at `path` as it is on disk now, with the given digest.
std::optional<StateEntry> entryFor(const std::string& path, std::string_view sha256);

// A game directory held open while many of its files are checked, so that each check resolves
// only the file's own path below it.
class OpenDirectory {
public:
    explicit OpenDirectory(std::string path);
    ~OpenDirectory();
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;

    const std::string& path() const { return m_path; }
    int fd() const { return m_fd; }  // -1 when the directory could not be opened

private:
    std::string m_path;
    int m_fd = -1;
};

// Whether dir/entry.path has the listed contents; may add or replace the file's record.
bool upToDate(const OpenDirectory& dir, const FileEntry& entry, StateStore& store);
bool upToDate(const std::string& dir, const FileEntry& entry, StateStore& store);

}  // namespace tarvo2
