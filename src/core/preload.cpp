// The next release brought in ahead of its opening.
#include "core/preload.h"

#include "core/base/digest.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/disk/disk_space.h"
#include "core/release/release_check.h"
#include "core/update/kept_list.h"
#include "core/update/part_file.h"

#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_map>

namespace tarvo2 {

namespace {

constexpr auto kReportPeriod = std::chrono::milliseconds(500);

// The files of `next` whose bytes differ from those `live` lists at the same path (all of them
// without a live list).
std::vector<const FileEntry*> changedFiles(const Manifest& next, const Manifest* live)
{
    std::unordered_map<std::string_view, const FileEntry*> installed;
    if (live) {
        for (const FileEntry& entry : live->files)
            installed.emplace(entry.path(), &entry);
    }
    std::vector<const FileEntry*> changed;
    for (const FileEntry& entry : next.files) {
        const auto it = installed.find(entry.path());
        if (it == installed.end() || it->second->size() != entry.size()
            || !equalsIgnoringCase(it->second->sha256(), entry.sha256()))
            changed.push_back(&entry);
    }
    return changed;
}

// Whether `list` has a file at `path` that the part's record describes.
bool describesFileOf(const Manifest* list, const std::string& path, const PartRecord& record)
{
    if (!list)
        return false;
    for (const FileEntry& entry : list->files) {
        if (entry.path() == path)
            return record.describes(entry.url(), entry.size(), entry.sha256());
    }
    return false;
}

int percentOf(double done, double total)
{
    if (total <= 0)
        return 100;
    return std::clamp(int(std::floor(done * 100 / total)), 0, 100);
}

} // namespace

std::optional<int64_t> opensTime(const Manifest& list)
{
    const std::optional<JsonValue> value = JsonValue::parse(list.body);
    const JsonValue* opens = value && value->isObject() ? value->find("opens") : nullptr;
    if (!opens || !opens->isString())
        return std::nullopt;
    const std::optional<double> when = parseUtcTime(opens->asString());
    return when ? std::optional<int64_t>(int64_t(*when)) : std::nullopt;
}

Preloader::Preloader(PreloadContext context, BackgroundWork& background)
    : m_context(std::move(context))
    , m_background(background)
{
}

Preloader::~Preloader()
{
    cancel();
    std::unique_lock lock(m_mutex);
    m_ended.wait(lock, [this] { return !m_running; });
}

ManifestPtr Preloader::next()
{
    std::lock_guard lock(m_mutex);
    if (!m_nextKnown) {
        m_next = m_context.transport.keptNextList();
        m_nextKnown = true;
    }
    return m_next;
}

PreloadStatus Preloader::status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void Preloader::setStatus(const PreloadStatus& status)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_status == status)
            return;
        m_status = status;
    }
    m_context.changed(status);
}

bool Preloader::openingDue(double now)
{
    std::lock_guard lock(m_mutex);
    if (m_openingChecked || m_status.state != PreloadState::Complete || !m_status.opens
        || now < double(*m_status.opens) + m_openingDelay)
        return false;
    m_openingChecked = true;
    return true;
}

void Preloader::pause()
{
    std::lock_guard lock(m_mutex);
    ++m_paused;
    m_stop = true;
}

void Preloader::waitStopped()
{
    std::unique_lock lock(m_mutex);
    m_ended.wait(lock, [this] { return !m_running; });
}

void Preloader::resume()
{
    std::lock_guard lock(m_mutex);
    if (m_paused > 0 && --m_paused == 0 && !m_cancelled)
        m_stop = false;
}

void Preloader::cancel()
{
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    m_stop = true;
}

void Preloader::stopAndWait()
{
    std::unique_lock lock(m_mutex);
    if (!m_running)
        return;
    m_stop = true;
    m_ended.wait(lock, [this] { return !m_running; });
    if (m_paused == 0 && !m_cancelled)
        m_stop = false;
}

void Preloader::removePartsBeyond(const Manifest* live, const Manifest* next)
{
    PartList& parts = m_context.transport.partList();
    const std::string& gameDir = m_context.transport.config().gameDir;
    size_t removed = 0;
    for (const std::string& path : parts.paths()) {
        const std::string destination = joinPath(gameDir, path);
        const std::optional<PartRecord> record = loadPartRecord(destination);
        if (record && (describesFileOf(live, path, *record) || describesFileOf(next, path, *record)))
            continue;
        removePart(destination);
        parts.remove(path);
        ++removed;
    }
    if (removed)
        m_context.log.write("pre-load: " + std::to_string(removed) + " parts removed");
}

std::optional<uint64_t> Preloader::roomFor(const Manifest& next, const Manifest* live, double* total)
{
    const std::string& gameDir = m_context.transport.config().gameDir;
    uint64_t needed = 0;
    double sum = 0;
    for (const FileEntry* entry : changedFiles(next, live)) {
        sum += entry->sizeDouble();
        const uint64_t size = uint64_t(std::max<int64_t>(entry->size(), 0));
        needed += size
            - std::min(size,
                keptPartBytes(
                    joinPath(gameDir, entry->path()), entry->url(), entry->size(), entry->sha256()));
    }
    if (total)
        *total = sum;
    if (std::optional<Failure> full = checkFreeSpace(gameDir, needed + kReserveBytes)) {
        m_context.log.write("pre-load not started: " + describeFailure(*full) + " (" + std::to_string(needed)
            + " bytes wanted, " + std::to_string(kReserveBytes) + " kept free)");
        return std::nullopt;
    }
    return needed;
}

void Preloader::check(const ManifestPtr& live, bool runFollows)
{
    // A next release without room on the disk leaves nothing there, not even its list.
    Outcome<ManifestPtr> fetched = m_context.transport.fetchNextList(
        [&](const Manifest& next) { return roomFor(next, live.get()).has_value(); });
    if (!fetched) {
        // Nothing is shown: a site that cannot be reached now is asked again at the next check,
        // and a refused list is not one to bring in.
        m_context.log.write("next release check failed: " + describeFailure(fetched.failure()));
        const FailureKind kind = fetched.failure().kind;
        if (kind == FailureKind::ReleaseUnsigned || kind == FailureKind::ReleaseOlder
            || kind == FailureKind::ReleaseExpired || kind == FailureKind::ListBroken
            || kind == FailureKind::ListNamesOwnFile) {
            stopAndWait();
            setStatus({});
        }
        return;
    }
    const ManifestPtr fresh = *fetched;
    const ManifestPtr known = next();
    if (!fresh) {
        // No next release (any more): what was brought in for one goes, unless the live release
        // needs it (it opened, and the run places it).
        stopAndWait();
        {
            std::lock_guard lock(m_mutex);
            m_next = nullptr;
        }
        if (known)
            m_context.log.write("next release withdrawn");
        if (!m_context.transport.partList().paths().empty()) {
            const FolderLock::Take take = m_context.folderLock.tryTake();
            if (take != FolderLock::Take::Busy) {
                removePartsBeyond(live.get(), nullptr);
                if (take == FolderLock::Take::Taken)
                    m_context.folderLock.release();
            }
        }
        setStatus({});
        return;
    }
    // The live release is the next one already: the run that takes it places the parts.
    if (live && !listChangedTo(live.get(), fresh.get())) {
        setStatus({});
        return;
    }
    if (!known || known->body != fresh->body) {
        stopAndWait();
        {
            std::lock_guard lock(m_mutex);
            m_next = fresh;
            m_openingChecked = false;
            m_openingDelay = std::uniform_real_distribution<double>(0, kOpeningSpreadSeconds)(m_random);
        }
        setStatus({});
    }
    if (runFollows)
        return;
    {
        std::lock_guard lock(m_mutex);
        // A pre-load that is whole stays so until its list changes.
        if (m_running || m_paused > 0 || m_cancelled || m_status.state == PreloadState::Complete)
            return;
        m_running = true;
    }
    m_background.start([this, fresh, live] {
        download(fresh, live);
        std::lock_guard lock(m_mutex);
        m_running = false;
        m_ended.notify_all();
    });
}

void Preloader::download(ManifestPtr next, ManifestPtr live)
{
    const FolderLock::Take take = m_context.folderLock.tryTake();
    if (take == FolderLock::Take::Busy)
        return; // another launcher updates the folder: the next check tries again
    struct Release {
        FolderLock& lock;
        bool held;
        ~Release()
        {
            if (held)
                lock.release();
        }
    } release { m_context.folderLock, take == FolderLock::Take::Taken };

    removePartsBeyond(live.get(), next.get());
    const std::string& gameDir = m_context.transport.config().gameDir;
    const std::vector<const FileEntry*> changed = changedFiles(*next, live.get());
    const std::optional<int64_t> opens = opensTime(*next);

    double total = 0;
    if (!roomFor(*next, live.get(), &total)) {
        // Nothing of the next release stays in the game folder: the disk is as free as before.
        removePartsBeyond(live.get(), nullptr);
        forgetKeptList(gameDir, kNextListFiles);
        setStatus({});
        return;
    }

    // Progress: the files done, and the bytes of the one on its way, reported when the whole
    // percent changes and at most every half second.
    // Parts already whole (a launcher that ended after bringing them) count as done at once; when
    // every part is whole, they are only checked, and nothing is shown until the pre-load is ready.
    std::atomic<uint64_t> arriving { 0 };
    std::atomic<double> done { 0 };
    std::vector<bool> whole(changed.size(), false);
    bool transfers = false;
    for (size_t i = 0; i < changed.size(); ++i) {
        const FileEntry* entry = changed[i];
        whole[i]
            = keptPartBytes(joinPath(gameDir, entry->path()), entry->url(), entry->size(), entry->sha256())
            == uint64_t(std::max<int64_t>(entry->size(), 0));
        if (whole[i])
            done = done.load() + entry->sizeDouble();
        else
            transfers = true;
    }
    std::mutex reportMutex;
    std::condition_variable reportWake;
    bool over = false;
    auto report = [&] {
        setStatus({ PreloadState::Downloading,
            percentOf(done.load() + double(arriving.load(std::memory_order_relaxed)), total), opens });
    };
    std::optional<std::thread> reporter;
    if (transfers) {
        report();
        reporter.emplace([&] {
            std::unique_lock lock(reportMutex);
            while (!reportWake.wait_for(lock, kReportPeriod, [&] { return over; }))
                report();
        });
    }

    size_t brought = 0;
    bool complete = true;
    for (size_t i = 0; i < changed.size(); ++i) {
        const FileEntry* entry = changed[i];
        if (whole[i])
            done = done.load() - entry->sizeDouble(); // counted again once checked
        if (m_stop) {
            complete = false;
            break;
        }
        // Someone else may have filled the disk meanwhile.
        const uint64_t size = uint64_t(std::max<int64_t>(entry->size(), 0));
        const uint64_t rest = size
            - std::min(size,
                keptPartBytes(
                    joinPath(gameDir, entry->path()), entry->url(), entry->size(), entry->sha256()));
        if (rest > 0) {
            if (std::optional<Failure> full = checkFreeSpace(gameDir, rest + kReserveBytes)) {
                m_context.log.write("pre-load stopped: " + describeFailure(*full));
                complete = false;
                break;
            }
        }
        arriving = 0;
        std::optional<Failure> failure = m_context.transport.preloadFile(*entry, &arriving, m_stop);
        if (!failure && rest > 0)
            m_context.log.write("pre-load: " + std::string(entry->path()) + " brought"
                + (rest < size ? ", going on after " + std::to_string(size - rest) + " bytes kept"
                               : std::string()));
        arriving = 0;
        if (failure) {
            complete = false;
            if (m_stop)
                break;
            m_context.log.write("pre-load: " + describeFailure(*failure));
            if (isDiskFull(*failure))
                break;
            continue;
        }
        done = done.load() + entry->sizeDouble();
        ++brought;
    }
    {
        std::lock_guard lock(reportMutex);
        over = true;
    }
    reportWake.notify_all();
    if (reporter)
        reporter->join();

    if (m_stop && !complete) {
        m_context.log.write("pre-load stopped");
        return;
    }
    if (complete) {
        m_context.log.write("pre-load complete: " + std::to_string(brought) + " files ("
            + std::to_string(int64_t(total)) + " bytes) wait for the release to open");
        setStatus({ PreloadState::Complete, 100, opens });
    } else if (transfers) {
        report();
    }
}

} // namespace tarvo2
