#pragma once

#include "core/clock.h"
#include "core/diagnostic_log.h"
#include "core/failure.h"
#include "core/host.h"
#include "core/http.h"
#include "core/launcher_config.h"
#include "core/manifest.h"
#include "core/network_settings.h"
#include "core/state_store.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo2 {

struct KeptList;
class PartList;

// How an update run judges the files on disk: `Check` trusts a record made when the file had its
// present length and time (a stat a file); `Verify` reads every listed file of the listed length
// and compares its digest, so that bytes changed behind the launcher's back are repaired too.
enum class RunMode { Check, Verify };

// The launcher's shared state and its update engine. One object lives as long as the program.
//
// Threads: the flags are atomics. `list` and `lastCheck` have locked accessors and may be read
// from any thread; the configuration never changes. Operations marked "main thread" run only where Host::post
// runs tasks; the blocking operations (fetch*, runUpdate, download) never run there.
class Launcher {
public:
    // `config`: origins, game folder, poll interval, transport, release key and version, fixed for
    // the object's life. `log`: where runs, failures and self-update decisions are written; none:
    // nowhere.
    Launcher(Host& host, Clock& clock, LauncherConfig config = {}, DiagnosticLog* log = nullptr);
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // ---- State -------------------------------------------------------------------------------
    const LauncherConfig& config() const { return m_config; }
    ManifestPtr list() const;
    void setList(ManifestPtr list);
    std::optional<double> lastCheck() const;
    void setLastCheck(std::optional<double> when);

    bool ready() const { return m_ready; }
    void setReady(bool v) { m_ready = v; }
    bool busy() const { return m_busy; }
    void setBusy(bool v) { m_busy = v; }
    bool cdnOff() const { return m_cdnOff; }
    void setCdnOff(bool v) { m_cdnOff = v; }
    bool playing() const { return m_playing; }
    void setPlaying(bool v) { m_playing = v; }
    bool checking() const { return m_checking; }
    void setChecking(bool v) { m_checking = v; }
    bool sawGame() const { return m_sawGame; }
    void setSawGame(bool v) { m_sawGame = v; }
    bool launcherWaiting() const { return m_launcherWaiting; }
    void setLauncherWaiting(bool v) { m_launcherWaiting = v; }

    Host& host() { return m_host; }
    Clock& clock() { return m_clock; }
    DiagnosticLog& log() { return *m_log; }

    // ---- Manifest ----------------------------------------------------------------------------
    // Blocking GET into memory with the manifest's settings; a body longer than `maxBytes` (when
    // not 0) or than the manifest's limit fails.
    Outcome<std::string> get(const std::string& url, uint64_t maxBytes = 0);
    // Fetches <site>/mac/files.json?t=<now> and validates it. The last accepted list is kept
    // in the game folder with its validators (kept_list.h): the request asks whether it changed,
    // and a "not modified" answer takes the kept bytes, judged like fetched ones. With a release key, also
    // its signature, and takes only a release that checkRelease accepts (a signature that does not match is
    // fetched again once, after a pause: an upload may be between the two files); the serial of an accepted
    // release is kept in the game folder. A release that is refused fails with ReleaseUnsigned, ReleaseOlder
    // or ReleaseExpired.
    Outcome<ManifestPtr> fetchList();

    // ---- Transport ---------------------------------------------------------------------------
    std::vector<std::string> sources(const FileEntry& entry) const;
    // With `arrived`, the bytes of the file are added there as they arrive, and the bytes of an
    // attempt that fails are taken back out. A failure names the entry's path.
    Outcome<StateEntry> fetchFile(const FileEntry& entry, std::atomic<uint64_t>* arrived = nullptr);
    Outcome<StateEntry> fetchOnce(
        const FileEntry& entry, const std::string& url, std::atomic<uint64_t>* arrived = nullptr);
    std::optional<Failure> fetchTo(const std::string& path, const FileEntry& entry);

    // ---- Update run (background) -------------------------------------------------------------
    void runUpdate(ManifestPtr manifest, RunMode mode = RunMode::Check);
    std::optional<Failure> download(
        const std::vector<const FileEntry*>& changed, double total, StateStore& state);
    void removeStale(const Manifest& manifest, StateStore& state);
    std::optional<std::string> lastUpdateText(const StateStore& state) const;

    // ---- Triggers (main thread) --------------------------------------------------------------
    void update();
    void updateWith(ManifestPtr manifest, RunMode mode = RunMode::Check);
    void pollTick();
    void applicationDidBecomeActive();
    void poll(bool activated);
    void checkNow();
    // "Dosyaları Doğrula": a run that fetches the list and reads every listed file, when
    // checkNow could act (no run, start of the game or check under way).
    void verifyFiles();

    // ---- What happens (any thread) -----------------------------------------------------------
    // Reports the event on the host's main thread, after what is queued there already.
    void report(Event event);
    // Reports the failure and ends the busy period (on the main thread, with the report).
    // `playable`: the game may be started again at once (a failed start of a bundled game).
    void fail(const Failure& failure, bool playable = false);

    // ---- Hooks to other subsystems -----------------------------------------------------------
    // Whether the game named by `list` runs now (main thread). Default: never.
    bool gameRunning();
    void setGameRunningProbe(std::function<bool()> probe);
    // Self-update entry point, called on the run thread at the end of a successful run.
    bool updateSelf(const ManifestPtr& manifest);
    void setSelfUpdater(std::function<bool(const ManifestPtr&)> updater);

    // ---- Lifetime ----------------------------------------------------------------------------
    // Asks running transfers to stop (they fail and clean up); used when the program must end.
    void cancel();
    bool cancelled() const { return m_cancel; }
    const std::atomic<bool>& cancelFlag() const { return m_cancel; }
    // Blocks until no background run or check started by this object is still going.
    void waitForBackgroundWork();

private:
    void startBackground(std::function<void()> work);
    // One fetch of the list, conditional when a kept list is given; `fromKept` tells whether the
    // server answered "not modified" and the kept bytes were judged.
    Outcome<ManifestPtr> fetchListOnce(const std::string& listUrl, const KeptList* kept, bool& fromKept);
    // fetchOnce for a large file, through a part kept for resuming (part_file.h); nullopt when
    // the part cannot be kept, and the file is then fetched whole.
    std::optional<Outcome<StateEntry>> fetchResumable(const FileEntry& entry, const std::string& url,
        const std::string& destination, std::atomic<uint64_t>* arrived);

public:
    // The files of the game folder with kept parts.
    PartList& partList();

private:
    // The request settings every transfer shares: time-outs (a file's or the list's), cap,
    // proxies, cancellation.
    HttpOptions httpOptions(bool file) const;

    Host& m_host;
    Clock& m_clock;
    const LauncherConfig m_config;
    DiagnosticLog m_noLog;
    DiagnosticLog* m_log;

    mutable std::mutex m_mutex; // guards the object-valued state below
    ManifestPtr m_list;
    std::optional<double> m_lastCheck;
    std::shared_ptr<RateLimiter> m_limiter; // shared by every transfer; none without a cap
    std::unique_ptr<PartList> m_parts; // of the game folder, made when first needed
    std::mutex m_serialMutex; // the kept serial: read, compared and raised as one step
    std::function<bool()> m_gameRunningProbe;
    std::function<bool(const ManifestPtr&)> m_selfUpdater;

    std::atomic<bool> m_ready { false };
    std::atomic<bool> m_busy { false };
    std::atomic<bool> m_cdnOff { false };
    std::atomic<bool> m_playing { false };
    std::atomic<bool> m_checking { false };
    std::atomic<bool> m_sawGame { false };
    std::atomic<bool> m_launcherWaiting { false };
    std::atomic<bool> m_cancel { false };

    struct BackgroundThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex m_bgMutex;
    std::vector<BackgroundThread> m_bgThreads;
};

} // namespace tarvo2
