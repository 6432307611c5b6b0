#pragma once

#include "core/release/manifest.h"
#include "core/update/state_store.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace tarvo2 {

// The record of a file whose bytes have the given digest, made from the stat those very bytes were
// read or written under (the descriptor's, never a later stat of the name).
StateEntry entryFor(const struct stat& st, std::string_view sha256);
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
    int fd() const { return m_fd; } // -1 when the directory could not be opened

private:
    std::string m_path;
    int m_fd = -1;
};

// Whether dir/entry.path has the listed contents; may add or replace the file's record.
bool upToDate(const OpenDirectory& dir, const FileEntry& entry, StateStore& store);
bool upToDate(const std::string& dir, const FileEntry& entry, StateStore& store);

// A list shorter than this is checked on the calling thread alone.
inline constexpr size_t kParallelCheckFrom = 2000;

struct CheckOptions {
    unsigned threads = 1; // threads that stat the files, the calling one included
    size_t reportEvery = 50;
    // Called on the calling thread after every reportEvery files judged, with how many are.
    std::function<void(size_t done)> progress;
    // Asked as often, before the next files; true ends the check early.
    std::function<bool()> stopped;
};

// upToDate for every file of `files`, in list order: the indices of those that are not; none when
// `stopped` ended the check (the store keeps what it learnt up to there). The stats, nearly all of
// a check where nothing changed, also run on helper threads ahead of the calling one; the extra
// memory is 16 bytes a file, whatever the number of threads. The store is used by the calling
// thread alone.
std::optional<std::vector<size_t>> changedFiles(const OpenDirectory& dir, std::span<const FileEntry> files,
    StateStore& store, const CheckOptions& options);

// changedFiles in steps, so that the stats need not wait for the store, nor even for the whole
// list: they run on the helper threads while the caller still parses the list and loads the store
// that judge() then compares them with. `dir` must outlive the check, and the files it checks
// must outlive it or be kept by it; ending it stops and joins the helpers.
class FileCheck : private ListParseWatcher {
public:
    // A check of `files`: the helpers begin at once.
    FileCheck(const OpenDirectory& dir, std::span<const FileEntry> files, CheckOptions options);
    // A check of the list that this thread is about to parse (WatchNextListParse), while this
    // lives: the helpers stat its files as they are parsed; take() then names the list to judge.
    FileCheck(const OpenDirectory& dir, CheckOptions options);
    ~FileCheck();
    FileCheck(const FileCheck&) = delete;
    FileCheck& operator=(const FileCheck&) = delete;

    // The files to judge, for a check made without them: those of the list parsed while it was
    // watched go on where the helpers are; any other files (another list, or the watched one
    // refused) are statted from the start. Stops watching.
    void take(std::span<const FileEntry> files);

    // What changedFiles returns; once per check, after take() for a check made without files.
    std::optional<std::vector<size_t>> judge(StateStore& store);

    // What a stat of a listed file found: its length and time; a length of -1 when it is not there.
    struct Seen {
        int64_t size = -1;
        int64_t mod = 0;
    };

private:
    // The list is cut into chunks; a chunk is free, taken (being statted), or statted.
    enum : uint8_t { kFree, kTaken, kStatted };

    // ListParseWatcher: the watched list as it is parsed.
    void began(std::shared_ptr<const Manifest> list, size_t count) override;
    void parsed(size_t files) override;
    void ended(bool whole) override;
    void dropped() override;

    // Makes the chunks of `files`, of which `available` can be statted now, and starts the helpers.
    void start(std::span<const FileEntry> files, size_t available);
    // Stops and joins the helpers.
    void stopHelpers();
    void wake();
    // Waits until the files before `end` are parsed; false when they never will be, or the
    // check stops.
    bool waitForFiles(size_t end);
    void stat(size_t chunk);
    // Stats a chunk unless another thread has taken it.
    void statIfFree(size_t chunk);
    // Stats the next chunk that no thread has taken yet, as a helper would; false when every
    // chunk is taken.
    bool statNextFree();
    void help(); // a helper thread: stats the free chunks in order, ahead of judge()

    const OpenDirectory& m_dir;
    CheckOptions m_options;
    size_t m_chunk; // files a chunk
    std::optional<WatchNextListParse> m_watch; // while the list is parsed
    std::shared_ptr<const Manifest> m_watched; // the list parsed while watched; keeps its files
    bool m_whole = false; // its parse ended with every file
    std::span<const FileEntry> m_files;
    // A file of a list not yet validated is statted only when its path stays below the folder
    // (not absolute, no ".."): a list with any other path is refused anyway, and no stat should
    // look outside the game folder meanwhile.
    std::atomic<bool> m_validated { true };
    size_t m_chunks = 0;
    std::unique_ptr<Seen[]> m_seen;
    std::unique_ptr<std::atomic<uint8_t>[]> m_state;
    std::atomic<size_t> m_available { 0 }; // files parsed: the helpers stat only those
    std::atomic<bool> m_parseOver { false }; // no more files will be available
    std::atomic<uint32_t> m_wake { 0 }; // changes whenever a waiting helper should look again
    std::atomic<size_t> m_next { 0 }; // the chunk a helper tries next
    std::atomic<bool> m_stop { false };
    std::vector<std::thread> m_threads;
};

} // namespace tarvo2
