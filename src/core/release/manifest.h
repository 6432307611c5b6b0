#pragma once

#include "core/base/failure.h"
#include "core/base/json.h"
#include "core/base/large_memory.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2 {

// The largest `size` a list may give: 2^53 bytes, the largest length whose every smaller integer
// a double holds exactly. A list with any other length is broken.
inline constexpr int64_t kMaxFileSize = int64_t(1) << 53;

// One element of `files`, validated: path passes isSafeRelativePath, url passes isSafeUrlPath.
//
// An entry of a parsed manifest refers to texts that its Manifest holds, so it lives only as long
// as that manifest; an entry made with the public constructor keeps its own copy of the texts
// (shared between its copies) and lives on its own. A large list holds a hundred thousand entries:
// each keeps one pointer, with its texts as offsets from it.
class FileEntry {
public:
    FileEntry() = default;
    FileEntry(std::string_view path, std::string_view url, int64_t size, std::string_view sha256,
        bool exec = false, std::string_view chunks = {});
    FileEntry(const FileEntry& other) noexcept;
    FileEntry(FileEntry&& other) noexcept;
    FileEntry& operator=(FileEntry other) noexcept;
    ~FileEntry();

    // An entry whose texts belong to the caller, which keeps them alive and unchanged for as long
    // as the entry and its copies are used (or, for texts too far apart to refer to, a copy).
    static FileEntry referring(std::string_view path, std::string_view url, int64_t size,
        std::string_view sha256, bool exec, std::string_view chunks = {});

    std::string_view path() const { return { m_text, m_pathLength }; }
    std::string_view url() const { return text(m_urlOffset, m_urlLength); }
    int64_t size() const { return m_size; } // `size`, from 0 to kMaxFileSize in a parsed list
    double sizeDouble() const { return double(m_size); } // `size` as a double, for progress totals
    std::string_view sha256() const
    {
        return text(m_shaOffset, m_shaLength);
    } // compared without regard to case
    bool exec() const { return m_exec; } // true, a nonzero number, or "true"/"1"
    // The url of the file's chunk index ("/index/<32 hex>.bin"), or empty: `chunks` when it has
    // that form. Anything else there is ignored, as by launchers that know no chunks: the file is
    // then fetched whole.
    std::string_view chunks() const { return text(m_chunksOffset, m_chunksLength); }

private:
    // Points the entry at the four texts; false when one lies too far from the path to refer to.
    bool referTo(
        std::string_view path, std::string_view url, std::string_view sha256, std::string_view chunks);
    std::string_view text(int32_t offset, uint32_t length) const
    {
        return length ? std::string_view(m_text + offset, length) : std::string_view();
    }

    // The own copy of an entry made with the constructor: one block, a count of the entries that
    // share it and then the texts, the path first.
    struct OwnTexts;
    OwnTexts* own() const;
    void swapWith(FileEntry& other) noexcept;

    // The path; the other texts are at offsets from it. 48 bytes an entry: a large list holds a
    // hundred thousand of them.
    const char* m_text = nullptr;
    int64_t m_size = 0;
    uint32_t m_pathLength = 0;
    int32_t m_urlOffset = 0;
    uint32_t m_urlLength = 0;
    int32_t m_shaOffset = 0;
    uint32_t m_shaLength = 0;
    int32_t m_chunksOffset = 0;
    uint32_t m_chunksLength = 0;
    bool m_exec = false;
    bool m_owned = false; // m_text lies in an OwnTexts block
};

// A parsed, validated files.json. Immutable once parsed; shared between threads by pointer. Not
// copyable: its entries refer to the texts it holds.
struct Manifest {
    Manifest() = default;
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;

    std::optional<JsonValue> version; // absent when the key is missing
    std::string run;
    std::vector<FileEntry, LargeAllocator<FileEntry>> files;
    std::optional<JsonValue> launcher; // as given, any JSON type; absent when missing
    // Of a signed release (see release_check.h): absent when missing or not of their type (an
    // integer from 0 up, a string), which only a launcher that checks signatures looks at.
    std::optional<int64_t> serial;
    std::optional<std::string> expires;

    // The texts of `files`: the body as fetched (or, for a list read with ListBytes::TextsOnly,
    // only the texts that the files use), and the few strings that had escapes.
    std::string body;
    std::deque<std::string> unescaped;
};
using ManifestPtr = std::shared_ptr<const Manifest>;

// The launcher's own files in the game folder. No release may list them, nor anything below
// them: the launcher rewrites them with its bookkeeping, so a listed one would be downloaded again
// at every run.
// The state store as the last run left it (see state_file.h).
inline constexpr const char* kStateFileName = "launcher-state.json";
inline constexpr const char* kLastUpdateFileName = "last-update.txt";
inline constexpr const char* kSelfRecordFileName = "launcher-self.json";
// The highest serial of a signed release that the launcher took (see release_check.h).
inline constexpr const char* kKeptSerialFileName = "launcher-release.json";
// The last accepted list's bytes and their record (see kept_list.h).
inline constexpr const char* kKeptListFileName = "launcher-list.json";
inline constexpr const char* kKeptListRecordFileName = "launcher-list-record.json";
// The next release's list, announced ahead of its opening, and its record (see kept_list.h).
inline constexpr const char* kKeptNextFileName = "launcher-next.json";
inline constexpr const char* kKeptNextRecordFileName = "launcher-next-record.json";
// The files whose downloads are kept for resuming (see part_file.h).
inline constexpr const char* kPartListFileName = "launcher-parts.json";
// The lock that keeps a second launcher from updating the folder at the same time (folder_lock.h).
inline constexpr const char* kFolderLockFileName = "launcher.lock";

// Why a release cannot list a set of file paths, and the path at fault.
struct ReleasePathProblem {
    enum class Kind {
        Unsafe, // fails isSafeRelativePath
        Spelling, // fails isReleaseFilePath: another spelling of a path, or a control character
        Twice, // listed twice
        FileAndFolder, // listed as a file although another listed path needs it as a folder
        LauncherFile, // one of the launcher's own files, or a path below one
    };
    Kind kind;
    std::string path;
};

// The first problem of a release's file paths, or nullopt when a launcher can install them all.
// The launcher refuses a manifest with any of them, and the publisher a build.
std::optional<ReleasePathProblem> findReleasePathProblem(const std::vector<std::string_view>& paths);

// The room the parser needs behind a manifest body in its buffer; a body received with that much
// spare capacity is parsed where it lies, without a copy.
inline constexpr size_t kManifestPadding = 64;

// Sees the files of a list while the list is parsed, so that work on them can begin before the
// list is whole. What it sees is not validated yet: the list may still be refused, and it may not
// be the list the caller ends up with. Called on the parsing thread.
class ListParseWatcher {
public:
    virtual ~ListParseWatcher() = default;
    // A list began to be parsed: `list` will hold `count` files, added in order at their final
    // places in list->files (its room is reserved; nothing moves them while the parse lasts).
    // Keeping `list` keeps the files.
    virtual void began(std::shared_ptr<const Manifest> list, size_t count) = 0;
    // The first `files` files are whole and do not change again.
    virtual void parsed(size_t files) = 0;
    // The parse is over: no file is added after those reported, and `true` when they are all
    // there is (false: the list is broken). Called once, after began.
    virtual void ended(bool whole) = 0;
    // The files are about to be replaced (a list that names `files` twice): what was reported
    // must be let go of before this returns. No call follows for this list.
    virtual void dropped() = 0;
};

// While it lives, `watcher` sees the first list that this thread begins to parse (readManifest,
// parseManifest); the lists after it are parsed unseen.
class WatchNextListParse {
public:
    explicit WatchNextListParse(ListParseWatcher& watcher);
    ~WatchNextListParse();
    WatchNextListParse(const WatchNextListParse&) = delete;
    WatchNextListParse& operator=(const WatchNextListParse&) = delete;

private:
    ListParseWatcher* m_outer;
};

// While it lives, no watcher sees the lists this thread parses: for a parse that only reads a
// detail of a list the caller will not take (the serial of the list kept before).
class UnwatchedListParse {
public:
    UnwatchedListParse();
    ~UnwatchedListParse();
    UnwatchedListParse(const UnwatchedListParse&) = delete;
    UnwatchedListParse& operator=(const UnwatchedListParse&) = delete;

private:
    ListParseWatcher* m_outer;
};

// What the parse of a list leaves in Manifest::body.
enum class ListBytes {
    Kept, // the bytes as they came, unchanged: to be saved or compared later
    // Only the texts of the files (paths, urls, digests, chunk indexes), moved together at the
    // start of the body as it is read, and the rest of its memory given back: a large list then
    // holds about three quarters of its size, for a caller that needs no more of its bytes.
    TextsOnly,
};

// Parses and validates a manifest body, which the manifest keeps. A body that is not a manifest
// fails with ListBroken, a release that lists one of the launcher's own files with
// ListNamesOwnFile.
Outcome<ManifestPtr> readManifest(std::string body, ListBytes bytes = ListBytes::Kept);
// The same with the failure's text: nullptr and *error = "dosya listesi bozuk", followed for a
// release that lists one of the launcher's own files by a reason that names it.
ManifestPtr parseManifest(std::string body, std::string* error = nullptr, ListBytes bytes = ListBytes::Kept);

// Whether `next` counts as a new release compared with `current`.
bool listChangedTo(const Manifest* current, const Manifest* next);

// "/pack/" + 32 hex digits + ".bin".
bool isContentAddressed(std::string_view url);

} // namespace tarvo2
