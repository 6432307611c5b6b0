// The update run: check every listed file, download the changed ones six at a time, remove files
// the launcher installed that are no longer listed, and post the outcome.
#include "core/launcher.h"

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/state_file.h"
#include "core/up_to_date.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace tarvo2 {

namespace {

constexpr int kDownloadWorkers = 6;
constexpr int kCheckReportEvery = 50;
constexpr auto kProgressPeriod = std::chrono::milliseconds(250);

// The Turkish month names, so that the date does not depend on which locales are installed.
constexpr const char* kTurkishMonths[12] = {
    "Ocak", "Şubat", "Mart", "Nisan", "Mayıs", "Haziran",
    "Temmuz", "Ağustos", "Eylül", "Ekim", "Kasım", "Aralık",
};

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
std::optional<Failure> makeRoom(const std::string& gameDir, const std::vector<const FileEntry*>& changed,
                                    StateStore& store)
{
    std::unordered_set<std::string> folders;  // known to be folders now, or missing
    for (const FileEntry* entry : changed) {
        const std::string_view path = entry->path();
        for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            std::string folder(path.substr(0, slash));
            if (folders.count(folder))
                continue;
            const std::string full = joinPath(gameDir, folder);
            struct stat st {};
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
        struct stat st {};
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

}  // namespace

void Launcher::runUpdate(ManifestPtr manifest)
{
    // Without a game folder every path below would land at the file system's root.
    if (dir().empty()) {
        fail(Failure::of(FailureKind::NoGameFolder));
        return;
    }
    if (!manifest) {
        Outcome<ManifestPtr> fetched = fetchList();
        if (!fetched) {
            fail(fetched.failure());
            return;
        }
        manifest = *fetched;
    }

    setList(manifest);
    setCdnOff(false);

    const std::string gameDir = dir();
    // A run that was killed while saving leaves hidden temporaries behind; nothing else would
    // ever remove them.
    removeLeftoverTemporaries(joinPath(gameDir, kStateFileName));
    removeLeftoverTemporaries(joinPath(gameDir, kLastUpdateFileName));
    StateStore store = loadState(gameDir);
    const OpenDirectory openDir(gameDir);
    std::vector<const FileEntry*> changed;
    double total = 0;

    report(Event::of(EventKind::CheckingFiles));
    const size_t count = manifest->files.size();
    for (size_t i = 0; i < count; ++i) {
        if (i % kCheckReportEvery == 0)
            report(Event::checkProgress(double(i), double(count)));
        // A launcher that is ending keeps what the check learnt so far and stops quietly.
        if (cancelled()) {
            saveState(gameDir, store);
            return;
        }
        const FileEntry& entry = manifest->files[i];
        if (!upToDate(openDir, entry, store)) {
            changed.push_back(&entry);
            total += entry.sizeDouble();
        }
    }

    if (!changed.empty()) {
        bool running = false;
        host().postAndWait([this, &running] { running = gameRunning(); });
        if (running) {
            // The digests just computed save the next run from hashing every file again.
            saveState(gameDir, store);
            host().post([this] {
                host().report(Event::of(EventKind::PutOff));
                setSawGame(true);
                setBusy(false);
            });
            return;
        }

        if (std::optional<Failure> blocked = makeRoom(gameDir, changed, store)) {
            saveState(gameDir, store);
            fail(*blocked);
            return;
        }
        removeLeftoverDownloads(gameDir, changed);

        report(Event::of(EventKind::DownloadingFiles));
        std::optional<Failure> error = download(changed, total, store);
        saveState(gameDir, store);
        if (error) {
            fail(*error);
            return;
        }
        if (cancelled())
            return;

        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%ld", long(clock().now()));
        writeFileAtomically(joinPath(gameDir, kLastUpdateFileName), stamp);
    }

    removeStale(*manifest, store);
    saveState(gameDir, store);

    if (updateSelf(manifest))
        return;

    std::string version;
    if (manifest->version && manifest->version->isString())
        version = manifest->version->asString();
    std::string detail = "Sürüm " + version + "  ·  Launcher " + launcherVersion();
    if (auto when = lastUpdateText(store))
        detail += "  ·  Son güncelleme " + *when;

    host().post([this, event = Event::ready(detail)] {
        host().report(event);
        setReady(true);
        setBusy(false);
    });
}

std::optional<Failure> Launcher::download(const std::vector<const FileEntry*>& changed, double total,
                                              StateStore& state)
{
    const size_t workerCount = std::min<size_t>(kDownloadWorkers, changed.size());

    // One lock guards the store, the amount done, the first error and the hand-out position.
    std::mutex lock;
    double done = 0;
    std::optional<Failure> firstError;
    size_t next = 0;
    size_t placed = 0;
    // The bytes each worker has received of the file it is fetching now: a large file counts
    // while it arrives, not only once it is finished. A failed attempt takes its bytes back, and
    // a finished file moves them into `done` (under the lock, so no report counts them twice).
    std::vector<std::atomic<uint64_t>> arriving(std::max<size_t>(workerCount, 1));

    const auto start = std::chrono::steady_clock::now();

    // Reports the average speed over the whole phase: at once, then every 250 ms.
    std::mutex timerLock;
    std::condition_variable timerWake;
    bool timerStop = false;
    auto reportProgress = [&] {
        double doneNow;
        {
            std::lock_guard guard(lock);
            doneNow = done;
            for (const auto& bytes : arriving)
                doneNow += double(bytes.load(std::memory_order_relaxed));
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report(Event::downloadProgress(doneNow, total, doneNow / std::max(elapsed, 0.001)));
    };
    // The first firing happens here, before any worker starts, so that it always shows 0 done.
    reportProgress();
    std::optional<std::thread> reporter;
    try {
        reporter.emplace([&] {
            std::unique_lock timerGuard(timerLock);
            while (!timerWake.wait_for(timerGuard, kProgressPeriod, [&] { return timerStop; }))
                reportProgress();
        });
    } catch (const std::system_error&) {
        // Without a thread to spare there are only the first and the final report.
    }

    // Each worker takes the next entry in list order until the list is used up, a file has
    // failed, or the launcher is ending; files already taken run to their end.
    auto worker = [&](size_t index) {
        std::atomic<uint64_t>& arrived = arriving[index];
        for (;;) {
            const FileEntry* entry;
            {
                std::lock_guard guard(lock);
                if (firstError || cancelled() || next >= changed.size())
                    return;
                entry = changed[next++];
            }
            Outcome<StateEntry> record = fetchFile(*entry, &arrived);
            std::lock_guard guard(lock);
            arrived = 0;
            if (record) {
                state.set(entry->path(), *record);
                done += entry->sizeDouble();
                ++placed;
            } else if (!firstError) {
                firstError = record.failure();
            }
        }
    };

    std::vector<std::thread> workers;
    workers.reserve(workerCount);
    for (size_t i = 0; i < workerCount; ++i) {
        try {
            workers.emplace_back(worker, i);
        } catch (const std::system_error&) {
            break;  // fewer workers than wanted
        }
    }
    if (workers.empty())
        worker(0);  // no thread could be made: download one file after another on this one
    for (auto& thread : workers)
        thread.join();

    // The reporter is stopped and joined before the final report, so that no periodic report can
    // reach the display after it (or after the ready status that follows).
    {
        std::lock_guard timerGuard(timerLock);
        timerStop = true;
    }
    timerWake.notify_all();
    if (reporter)
        reporter->join();

    report(Event::downloadProgress(done, total, 0));

    // Every placed file was renamed into place without a sync, but the store that the caller
    // saves next vouches for it: after a power loss a file could be there with blocks that never
    // reached the disk, and the next check would trust its record. One sync of the game folder's
    // file system makes all of them durable before that, at the cost of a single wait rather than
    // one per file. A failed sync is ignored like the store's own save failures, which means
    // the records are kept although their files are then only as durable as the system makes
    // them on its own; the next run still re-checks any file whose size or time changed.
    if (placed > 0)
        syncFileSystemOf(dir());
    return firstError;
}

void Launcher::removeStale(const Manifest& manifest, StateStore& state)
{
    const std::string gameDir = dir();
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
                continue;  // the game folder itself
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

std::optional<std::string> Launcher::lastUpdateText(const StateStore& state) const
{
    std::string text;
    long long when = 0;
    if (readWholeFile(joinPath(dir(), kLastUpdateFileName), text, 4096))
        when = leadingInteger(text);
    if (when <= 0) {
        state.forEach([&when](const StateRecord& record) {
            if (record.isObject && record.mod && *record.mod > when)
                when = *record.mod;
        });
        if (when <= 0)
            return std::nullopt;
    }

    time_t seconds = time_t(when);
    struct tm local {};
    if (!localtime_r(&seconds, &local) || local.tm_mon < 0 || local.tm_mon > 11)
        return std::nullopt;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%d %s %02d:%02d", local.tm_mday, kTurkishMonths[local.tm_mon],
                  local.tm_hour, local.tm_min);
    return std::string(buffer);
}

}  // namespace tarvo2
