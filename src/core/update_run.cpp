// The update run: check every listed file, download the changed ones six at a time, remove files
// the launcher installed that are no longer listed, and post the outcome.
#include "core/update_run.h"

#include "core/base/digest.h"
#include "core/base/display_text.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/disk/disk_space.h"
#include "core/net/http.h"
#include "core/update/part_file.h"
#include "core/update/state_file.h"
#include "core/update/up_to_date.h"
#include "core/update/verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace tarvo2 {

namespace {

constexpr int kCheckReportEvery = 50;
constexpr auto kProgressPeriod = std::chrono::milliseconds(250);

// Threads that stat the files of a check: one a core, up to four. Most of a check where nothing
// changed is the kernel's walk of each path, which runs on every core at once.
unsigned checkThreads()
{
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// The integer at the start of a text after leading white space; 0 when there is none.
long long leadingInteger(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    long long value = std::strtoll(begin, &end, 10);
    return end == begin ? 0 : value;
}

// Removes what killed downloads of the changed files left beside them: one pass per folder.
void removeLeftoverDownloads(const std::string& gameDir, const std::vector<const FileEntry*>& changed)
{
    std::map<std::string_view, std::vector<std::string_view>> namesByFolder;
    for (const FileEntry* entry : changed) {
        const std::string_view path = entry->path();
        const size_t slash = path.rfind('/');
        if (slash == std::string_view::npos)
            namesByFolder[{}].push_back(path);
        else
            namesByFolder[path.substr(0, slash)].push_back(path.substr(slash + 1));
    }
    for (const auto& [folder, names] : namesByFolder)
        removeLeftoverTemporaries(folder.empty() ? gameDir : joinPath(gameDir, folder), names);
}

Failure blocked(std::string_view path, const std::string& blocker)
{
    return Failure::of(FailureKind::Blocked, blocker).about(std::string(path));
}

// The first item below `folder` (a path relative to the game folder) that the launcher did not
// install: anything but a folder and a recorded file. Empty when there is none.
std::string unrecordedItemIn(const std::string& gameDir, const std::string& folder, const StateStore& store)
{
    std::error_code ec;
    const std::filesystem::path root = joinPath(gameDir, folder);
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            continue;
        const std::string relative = folder + "/" + it->path().lexically_relative(root).string();
        if (!store.contains(relative))
            return relative;
    }
    // A folder that cannot be read in full may hold anything.
    return ec ? folder : std::string();
}

// Removes a recorded item and the records of everything below it.
void removeRecorded(const std::string& gameDir, const std::string& path, StateStore& store)
{
    std::error_code ignored;
    std::filesystem::remove_all(joinPath(gameDir, path), ignored);
    store.erase(path);
    const std::string below = path + "/";
    std::vector<std::string> inside;
    store.forEach([&](const StateRecord& record) {
        if (record.path.starts_with(below))
            inside.emplace_back(record.path);
    });
    for (const std::string& key : inside)
        store.erase(key);
}

// Makes room for the changed files where a release turned a file into a folder or a folder into
// a file: an item that the launcher installed (it has a record) and that stands where a changed
// file or one of its folders must go is removed, with its records. The player's own items are
// never touched: a failure that names the first of them comes back instead.
std::optional<Failure> makeRoom(
    const std::string& gameDir, const std::vector<const FileEntry*>& changed, StateStore& store)
{
    std::unordered_set<std::string> folders; // known to be folders now, or missing
    for (const FileEntry* entry : changed) {
        const std::string_view path = entry->path();
        for (size_t slash = path.find('/'); slash != std::string_view::npos;
             slash = path.find('/', slash + 1)) {
            std::string folder(path.substr(0, slash));
            if (folders.count(folder))
                continue;
            const std::string full = joinPath(gameDir, folder);
            struct stat st { };
            if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                folders.insert(std::move(folder));
                continue;
            }
            if (::lstat(full.c_str(), &st) == 0) {
                // A file (or a link that leads to none) where a folder must be.
                if (!store.contains(folder))
                    return blocked(path, folder);
                removeRecorded(gameDir, folder, store);
            }
            // Nothing is there now, so nothing is below it either.
            folders.insert(std::move(folder));
            break;
        }

        const std::string full = joinPath(gameDir, path);
        struct stat st { };
        if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const std::string folder(path);
            const std::string unrecorded = unrecordedItemIn(gameDir, folder, store);
            if (!unrecorded.empty())
                return blocked(path, unrecorded);
            removeRecorded(gameDir, folder, store);
        }
    }
    return std::nullopt;
}

// The indices, in list order, of the listed files whose bytes differ from the list, each file read
// whole on every core, with progress reported through `host`; none when the launcher is ending.
std::optional<std::vector<size_t>> filesThatDiffer(Transport& transport, Host& host,
    const std::string& gameDir, const Manifest& manifest, StateStore& store);

// What one run knows as it goes: the list it works to, the game folder, what is on record of
// each file, and what the check found changed. Each step reports what the player sees; a step
// that ends the run says so in its result, and has reported how.
class UpdateRun {
public:
    UpdateRun(const RunContext& context, ManifestPtr manifest, RunMode mode)
        : m_context(context)
        , m_manifest(std::move(manifest))
        , m_mode(mode)
    {
    }

    void run()
    {
        // The files are statted from the first one parsed: reading and parsing the list, loading
        // the records and the stats share the cores (a check of the files only).
        std::optional<OpenDirectory> dir;
        std::optional<FileCheck> check;
        if (m_mode != RunMode::Verify && !m_context.config.gameDir.empty()) {
            dir.emplace(m_context.config.gameDir);
            check.emplace(*dir, checkOptions());
        }
        if (!takeList())
            return;
        const Checked checked = m_mode == RunMode::Verify ? verifyAll() : checkFiles(*check);
        check.reset();
        if (checked == Checked::Cancelled)
            return;
        if (!m_changed.empty() && bringChangedFiles() != Brought::All)
            return;
        finish();
    }

private:
    enum class Checked { Done, Cancelled };
    enum class Brought { All, PutOff, Failed, Cancelled };

    // The list the run works to: the one given (a background check found it), else a fresh one.
    // False when there is none (reported).
    bool takeList()
    {
        // Without a game folder every path below would land at the file system's root.
        if (m_context.config.gameDir.empty()) {
            failRun(Failure::of(FailureKind::NoGameFolder));
            return false;
        }
        if (!m_manifest) {
            Outcome<ManifestPtr> fetched = m_context.transport.fetchList();
            if (!fetched) {
                failRun(fetched.failure());
                return false;
            }
            m_manifest = *fetched;
        }
        m_context.tookList(m_manifest);
        m_context.transport.resetCdn();
        m_gameDir = m_context.config.gameDir;
        return true;
    }

    // The records of the files, after what a run killed while saving them left behind (nothing
    // else would ever remove those temporaries).
    void openRecords()
    {
        removeLeftoverTemporaries(joinPath(m_gameDir, kStateFileName));
        removeLeftoverTemporaries(joinPath(m_gameDir, kLastUpdateFileName));
        m_store = loadState(m_gameDir, m_manifest);
    }

    // How the files are checked: on every core, reporting every fiftieth from the first; the
    // check stops when the launcher is ending.
    CheckOptions checkOptions()
    {
        CheckOptions options;
        options.threads = checkThreads();
        options.reportEvery = kCheckReportEvery;
        options.progress = [this](size_t done) {
            const size_t count = m_manifest->files.size();
            if (done < count)
                postEvent(m_context.host, Event::checkProgress(double(done), double(count)));
        };
        options.stopped = [this] { return m_context.transport.cancelled(); };
        return options;
    }

    // Loads the records and compares every listed file with the disk, with `check`, which may
    // have statted files since the list began to be parsed. A launcher that is ending keeps what
    // the check learnt so far and stops quietly.
    Checked checkFiles(FileCheck& check)
    {
        const size_t count = m_manifest->files.size();
        // The helpers go on statting while this thread loads the records: on a large game the
        // store takes about as long to read as a good part of the stats.
        check.take(m_manifest->files);
        openRecords();
        postEvent(m_context.host, Event::of(EventKind::CheckingFiles));
        if (count > 0)
            postEvent(m_context.host, Event::checkProgress(0, double(count)));
        const std::optional<std::vector<size_t>> stale = check.judge(m_store);
        if (!stale) {
            saveState(m_gameDir, m_store);
            m_context.log.write("run stopped: the launcher is ending");
            return Checked::Cancelled;
        }
        for (size_t i : *stale) {
            const FileEntry& entry = m_manifest->files[i];
            m_changed.push_back(&entry);
            m_total += entry.sizeDouble();
        }
        return Checked::Done;
    }

    // Loads the records, then reads every listed file (see verifyFiles).
    Checked verifyAll()
    {
        openRecords();
        return verifyFiles();
    }

    // Reads every listed file and takes those whose bytes differ as changed.
    Checked verifyFiles()
    {
        postEvent(m_context.host, Event::of(EventKind::VerifyingFiles));
        const std::optional<std::vector<size_t>> differ
            = filesThatDiffer(m_context.transport, m_context.host, m_gameDir, *m_manifest, m_store);
        if (!differ) {
            saveState(m_gameDir, m_store);
            m_context.log.write("run stopped: the launcher is ending");
            return Checked::Cancelled;
        }
        for (size_t i : *differ) {
            const FileEntry& entry = m_manifest->files[i];
            m_changed.push_back(&entry);
            m_total += entry.sizeDouble();
        }
        m_context.log.write("verify: " + std::to_string(differ->size()) + " of "
            + std::to_string(m_manifest->files.size()) + " files differ");
        return Checked::Done;
    }

    // Downloads the changed files, unless the game runs; then stamps the time of the update.
    Brought bringChangedFiles()
    {
        if (gameRuns()) {
            putOff();
            return Brought::PutOff;
        }
        // A download that cannot fit is refused before anything is requested or changed; a
        // full disk halfway through would cost the bytes already fetched and fail anyway.
        // The sum is exact and cannot wrap: a sum too large for 64 bits is more than any disk has.
        // Bytes that kept parts already hold (of a resumed download, or of a pre-load) are not
        // fetched again.
        uint64_t needed = 0;
        for (const FileEntry* entry : m_changed) {
            uint64_t bytes = uint64_t(std::max<int64_t>(entry->size(), 0));
            bytes -= std::min(bytes,
                keptPartBytes(
                    joinPath(m_gameDir, entry->path()), entry->url(), entry->size(), entry->sha256()));
            if (__builtin_add_overflow(needed, bytes, &needed))
                needed = UINT64_MAX;
        }
        if (std::optional<Failure> full = checkFreeSpace(m_gameDir, needed)) {
            saveState(m_gameDir, m_store);
            failRun(*full);
            return Brought::Failed;
        }
        if (std::optional<Failure> blocked = makeRoom(m_gameDir, m_changed, m_store)) {
            saveState(m_gameDir, m_store);
            failRun(*blocked);
            return Brought::Failed;
        }
        removeLeftoverDownloads(m_gameDir, m_changed);

        const std::vector<const FileEntry*> toFetch = placePreloaded();
        std::optional<Failure> error;
        if (!toFetch.empty()) {
            double total = 0;
            for (const FileEntry* entry : toFetch)
                total += entry->sizeDouble();
            postEvent(m_context.host, Event::of(EventKind::DownloadingFiles));
            error = downloadFiles(m_context.transport, m_context.host, toFetch, total, m_store);
        }
        saveState(m_gameDir, m_store);
        if (error) {
            failRun(*error);
            return Brought::Failed;
        }
        if (m_context.transport.cancelled()) {
            m_context.log.write("run stopped: the launcher is ending");
            return Brought::Cancelled;
        }

        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%ld", long(m_context.clock.now()));
        writeFileAtomically(joinPath(m_gameDir, kLastUpdateFileName), stamp);
        return Brought::All;
    }

    // Puts in place the changed files that a pre-load brought whole and verified into their
    // parts, with no request; the files still to fetch come back.
    std::vector<const FileEntry*> placePreloaded()
    {
        std::vector<const FileEntry*> toFetch;
        std::set<std::string> folders;
        size_t placed = 0;
        double bytes = 0;
        for (const FileEntry* entry : m_changed) {
            std::optional<StateEntry> record = m_context.transport.placePreloaded(*entry);
            if (!record) {
                toFetch.push_back(entry);
                continue;
            }
            m_store.set(*entry, *record);
            const std::string_view path = entry->path();
            const size_t slash = path.rfind('/');
            folders.insert(
                slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash)));
            ++placed;
            bytes += entry->sizeDouble();
        }
        // The renames are made durable before the store vouches for them (see downloadFiles).
        for (const std::string& folder : folders)
            syncFolder(folder.empty() ? m_gameDir : joinPath(m_gameDir, folder));
        if (placed)
            m_context.log.write("run: " + std::to_string(placed) + " pre-loaded files placed ("
                + sizeText(bytes) + "), " + std::to_string(toFetch.size()) + " to fetch");
        return toFetch;
    }

    // Whether the game runs now; asked on the main thread.
    bool gameRuns()
    {
        bool running = false;
        m_context.host.postAndWait([this, &running] { running = m_context.gameRunning(); });
        return running;
    }

    // Ends the run with the failure: one line in the log, then the report.
    void failRun(const Failure& failure)
    {
        m_context.log.write("run failed: " + describeFailure(failure));
        end(Event::failed(failure), RunEnd::Failed);
    }

    // Leaves the files as they are until the game has ended.
    void putOff()
    {
        m_context.log.write("run put off: the game runs; " + std::to_string(m_changed.size()) + " of "
            + std::to_string(m_manifest->files.size()) + " files differ");
        // The digests just computed save the next run from hashing every file again.
        saveState(m_gameDir, m_store);
        end(Event::of(EventKind::PutOff), RunEnd::PutOff);
    }

    // Removes what the release no longer lists, gives the self-update its turn, and reports the
    // game ready unless a new launcher build takes over.
    void finish()
    {
        removeStale(m_gameDir, *m_manifest, m_store);
        saveState(m_gameDir, m_store);
        m_context.log.write("run ready: release \"" + releaseName() + "\", "
            + std::to_string(m_changed.size()) + " of " + std::to_string(m_manifest->files.size())
            + " files brought (" + sizeText(m_total) + ")");
        // Every changed file is in place, so a part still kept belongs to a file that is no
        // longer listed or no longer needs one, unless the next release, announced before it
        // opens, lists it: a pre-load brought it.
        const ManifestPtr next = m_context.nextRelease ? m_context.nextRelease() : nullptr;
        std::unordered_set<std::string_view> nextPaths;
        if (next) {
            for (const FileEntry& entry : next->files)
                nextPaths.insert(entry.path());
        }
        m_context.transport.partList().removeUnlisted(
            [&nextPaths](const std::string& path) { return nextPaths.count(path) > 0; });
        if (m_context.updateSelf(m_manifest))
            return;
        end(Event::ready(releaseName(), m_context.config.launcherVersion, lastUpdateTime(m_gameDir, m_store)),
            RunEnd::Ready);
    }

    // Reports the event that ends the run and then tells the launcher how it ended, both on the
    // main thread.
    void end(Event event, RunEnd how)
    {
        m_context.host.post([host = &m_context.host, ended = m_context.ended, event = std::move(event), how] {
            host->report(event);
            ended(how, event);
        });
    }

    // The release's version when the list names one as a string, else empty.
    std::string releaseName() const
    {
        if (m_manifest->version && m_manifest->version->isString())
            return m_manifest->version->asString();
        return std::string();
    }

    const RunContext& m_context;
    ManifestPtr m_manifest;
    const RunMode m_mode;
    std::string m_gameDir;
    StateStore m_store;
    std::vector<const FileEntry*> m_changed;
    double m_total = 0;
};

// Runs a task at once and then every `period` on a thread of its own until stopped, so that
// progress moves while the downloads block. Without a thread to spare it runs only at once.
class PeriodicTask {
public:
    PeriodicTask(std::chrono::milliseconds period, std::function<void()> task)
        : m_task(std::move(task))
    {
        m_task();
        try {
            m_thread.emplace([this, period] {
                std::unique_lock guard(m_lock);
                while (!m_wake.wait_for(guard, period, [this] { return m_stop; }))
                    m_task();
            });
        } catch (const std::system_error&) {
        }
    }
    ~PeriodicTask() { stop(); }
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    // Returns once the task can no longer run.
    void stop()
    {
        {
            std::lock_guard guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread && m_thread->joinable())
            m_thread->join();
    }

private:
    std::function<void()> m_task;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::optional<std::thread> m_thread;
};

std::optional<std::vector<size_t>> filesThatDiffer(
    Transport& transport, Host& host, const std::string& gameDir, const Manifest& manifest, StateStore& store)
{
    // A file that is missing, not a plain file or of another length differs unread; the others
    // are read, the largest first, one a core.
    const OpenDirectory openDir(gameDir);
    std::vector<bool> differs(manifest.files.size(), false);
    std::vector<size_t> read;
    std::vector<std::string> paths;
    std::vector<uint64_t> sizes;
    double total = 0;
    for (size_t i = 0; i < manifest.files.size(); ++i) {
        const FileEntry& entry = manifest.files[i];
        const std::string path(entry.path());
        struct stat st { };
        if (::fstatat(openDir.fd(), path.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)
            || int64_t(st.st_size) != entry.size()) {
            differs[i] = true;
            continue;
        }
        read.push_back(i);
        paths.push_back(joinPath(gameDir, path));
        sizes.push_back(uint64_t(entry.size()));
        total += entry.sizeDouble();
    }

    // Progress in bytes read, with the average speed, like a download.
    std::atomic<uint64_t> hashed { 0 };
    const auto start = std::chrono::steady_clock::now();
    auto progress = [&](bool over) {
        const double done = double(hashed.load(std::memory_order_relaxed));
        const double elapsed
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        postEvent(host, Event::verifyProgress(done, total, over ? 0 : done / std::max(elapsed, 0.001)));
    };
    PeriodicTask reporter(kProgressPeriod, [&] { progress(false); });
    const std::vector<SteadyDigest> digests = readFiles(paths, sizes, &hashed, &transport.cancelFlag());
    reporter.stop();
    if (transport.cancelled())
        return std::nullopt;
    progress(true);

    // Each file read gets the record of what it held while it was read, so that the next check, a
    // stat a file, trusts only what was read.
    for (size_t k = 0; k < read.size(); ++k) {
        const size_t i = read[k];
        const FileEntry& entry = manifest.files[i];
        const SteadyDigest& digest = digests[k];
        if (!digest.sha256) {
            differs[i] = true; // unreadable: fetched again, which replaces it
            continue;
        }
        // Written while it was read: the digest is of no one version of the file, which is
        // fetched again.
        if (!digest.readUnder) {
            store.erase(entry.path());
            differs[i] = true;
            continue;
        }
        store.set(entry, entryFor(*digest.readUnder, *digest.sha256));
        if (!equalsIgnoringCase(*digest.sha256, entry.sha256()))
            differs[i] = true;
    }
    std::vector<size_t> changed;
    for (size_t i = 0; i < differs.size(); ++i)
        if (differs[i])
            changed.push_back(i);
    return changed;
}

// The changed files handed out to the download workers in list order, and what they brought.
// One lock guards the store, the amount done, the first error and the hand-out position.
class DownloadQueue {
public:
    // `afterFile` runs on a worker each time it is done with a file.
    DownloadQueue(Transport& transport, const std::vector<const FileEntry*>& changed, StateStore& state,
        size_t workers, std::function<void()> afterFile)
        : m_transport(transport)
        , m_changed(changed)
        , m_state(state)
        , m_arriving(std::max<size_t>(workers, 1))
        , m_afterFile(std::move(afterFile))
    {
    }

    // One worker: takes the next file until the list is used up, a file has failed or the
    // launcher is ending; a file already taken runs to its end.
    void work(size_t index)
    {
        std::atomic<uint64_t>& arrived = m_arriving[index];
        while (const FileEntry* entry = take()) {
            Outcome<StateEntry> record = m_transport.fetchFile(*entry, &arrived);
            {
                std::lock_guard guard(m_lock);
                arrived = 0;
                if (record) {
                    m_state.set(*entry, *record);
                    m_done += entry->sizeDouble();
                    // The file's folder has a new name in it, and each folder made for it a new
                    // folder in its parent, up to the game folder ("").
                    std::string_view folder = entry->path();
                    do {
                        const size_t slash = folder.rfind('/');
                        folder
                            = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
                    } while (m_touched.insert(folder).second && !folder.empty());
                } else if (!m_firstError) {
                    m_firstError = record.failure();
                }
            }
            if (m_afterFile)
                m_afterFile();
        }
    }

    // Files not taken yet.
    size_t left()
    {
        std::lock_guard guard(m_lock);
        return m_changed.size() - m_next;
    }

    // The bytes of the finished files and of those still arriving: a large file counts while it
    // arrives, and a failed attempt takes its bytes back.
    double doneNow()
    {
        std::lock_guard guard(m_lock);
        double done = m_done;
        for (const auto& bytes : m_arriving)
            done += double(bytes.load(std::memory_order_relaxed));
        return done;
    }

    // Once the workers have ended.
    double done() const { return m_done; }
    // The folders below the game folder ("" for itself) that placed files or new folders went
    // into: their syncs make the renames durable.
    const std::set<std::string_view>& touched() const { return m_touched; }
    const std::optional<Failure>& firstError() const { return m_firstError; }

private:
    const FileEntry* take()
    {
        std::lock_guard guard(m_lock);
        if (m_firstError || m_transport.cancelled() || m_next >= m_changed.size())
            return nullptr;
        return m_changed[m_next++];
    }

    Transport& m_transport;
    const std::vector<const FileEntry*>& m_changed;
    StateStore& m_state;
    std::mutex m_lock;
    double m_done = 0;
    std::optional<Failure> m_firstError;
    size_t m_next = 0;
    std::set<std::string_view> m_touched;
    // The bytes each worker has received of the file it fetches now.
    std::vector<std::atomic<uint64_t>> m_arriving;
    std::function<void()> m_afterFile;
};

// Workers on threads of their own, numbered from 0, whose number can grow while they run, up to a
// limit; join() waits for all of them, those started meanwhile included. When no thread can be
// made, one worker runs on the thread that joins.
class Workers {
public:
    Workers(size_t most, std::function<void(size_t)> worker)
        : m_most(most)
        , m_worker(std::move(worker))
    {
    }

    // Starts workers until there are `count` (at most the limit); with fewer threads than
    // wanted, those that could be made. Any thread may call it.
    void growTo(size_t count)
    {
        count = std::min(count, m_most);
        if (m_started.load(std::memory_order_relaxed) >= count)
            return;
        std::lock_guard lock(m_mutex);
        while (m_started < count) {
            try {
                m_threads.emplace_back(m_worker, m_started.load());
            } catch (const std::system_error&) {
                break;
            }
            ++m_started;
        }
    }

    void join()
    {
        bool none = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_threads.empty() && m_most > 0) {
                none = true;
                m_started = 1;
            }
        }
        // Growth happens only on workers, so with none started this one runs here.
        if (none)
            m_worker(0);
        for (size_t i = 0;; ++i) {
            std::thread thread;
            {
                std::lock_guard lock(m_mutex);
                if (i >= m_threads.size())
                    break;
                thread = std::move(m_threads[i]);
            }
            thread.join();
        }
    }

    size_t started() const { return m_started.load(std::memory_order_relaxed); }

private:
    const size_t m_most;
    std::function<void(size_t)> m_worker;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::atomic<size_t> m_started = 0;
};

} // namespace

void runUpdate(const RunContext& context, ManifestPtr list, RunMode mode)
{
    UpdateRun(context, std::move(list), mode).run();
}

std::optional<Failure> downloadFiles(Transport& transport, Host& host,
    const std::vector<const FileEntry*>& changed, double total, StateStore& state)
{
    // A window of files in flight, however many the release has. It is chosen from what the
    // servers told so far (the site, through the list) and grows when a server answers that it
    // multiplexes: a site on HTTP/1.1 with its files on a CDN over HTTP/2 gets the CDN's window
    // once the first files have come from it.
    const size_t most = std::min(transport.mostTransfersAtOnce(), changed.size());
    std::optional<Workers> workers;
    DownloadQueue queue(transport, changed, state, most, [&] {
        // No more workers than files left to take.
        if (workers->started() < most)
            workers->growTo(std::min(transport.transfersAtOnce(), workers->started() + queue.left()));
    });
    workers.emplace(most, [&queue](size_t index) { queue.work(index); });

    // The average speed over the whole phase: at once, before any worker starts (so the first
    // report always shows 0 done), then every 250 ms.
    const auto start = std::chrono::steady_clock::now();
    PeriodicTask reporter(kProgressPeriod, [&] {
        const double done = queue.doneNow();
        const double elapsed
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        postEvent(host, Event::downloadProgress(done, total, done / std::max(elapsed, 0.001)));
    });
    workers->growTo(transport.transfersAtOnce());
    workers->join();
    // The run fetches nothing more: its connections close.
    closeIdleConnections();

    // The reporter is stopped before the final report, so that no periodic report can reach the
    // display after it (or after the ready status that follows).
    reporter.stop();
    postEvent(host, Event::downloadProgress(queue.done(), total, 0));

    // Every placed file's contents were made durable by the worker that wrote it, before its
    // rename; the renames themselves are made durable here, one sync of each folder they touched,
    // before the caller saves the store that vouches for the files. Only this run's files are
    // waited for, not whatever else the file system holds unwritten. A failed folder sync is
    // ignored like the store's own save failures: a rename that is then lost in a power cut
    // leaves the old file (or none) under the name, whose length and time the record does not
    // match, so the next run checks it again.
    const std::string& gameDir = transport.config().gameDir;
    for (std::string_view folder : queue.touched())
        syncFolder(folder.empty() ? gameDir : joinPath(gameDir, folder));
    return queue.firstError();
}

void removeStale(const std::string& gameDir, const Manifest& manifest, StateStore& state)
{
    std::optional<std::unordered_set<std::string_view>> listed;
    for (const auto& key : state.pathsNotIn(manifest)) {
        // A key that could reach outside the game folder, or that a NUL would cut short, names
        // nothing that may be removed.
        if (!isSafeRelativePath(key) || hasControlCharacter(key))
            continue;
        if (!isReleaseFilePath(key)) {
            // An older spelling of a path ("./bin/game", "bin//game"): when the release lists the
            // file under its one spelling, only the old record goes.
            const std::string file = withoutDotComponents(key);
            if (file.empty())
                continue; // the game folder itself
            if (!listed) {
                listed.emplace();
                for (const FileEntry& entry : manifest.files)
                    listed->insert(entry.path());
            }
            if (listed->count(file)) {
                state.erase(key);
                continue;
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(joinPath(gameDir, key), ignored);
        state.erase(key);
    }
}

std::optional<int64_t> lastUpdateTime(const std::string& gameDir, const StateStore& state)
{
    std::string text;
    long long when = 0;
    if (readOwnFile(joinPath(gameDir, kLastUpdateFileName), text, 4096))
        when = leadingInteger(text);
    if (when <= 0) {
        state.forEach([&when](const StateRecord& record) {
            if (record.isObject && record.mod && *record.mod > when)
                when = *record.mod;
        });
        if (when <= 0)
            return std::nullopt;
    }
    return int64_t(when);
}

std::optional<std::string> lastUpdateText(const std::string& gameDir, const StateStore& state)
{
    const std::optional<int64_t> when = lastUpdateTime(gameDir, state);
    return when ? dayAndTimeText(*when) : std::nullopt;
}

} // namespace tarvo2
