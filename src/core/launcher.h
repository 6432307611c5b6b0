#pragma once

#include "core/clock.h"
#include "core/diagnostic_log.h"
#include "core/failure.h"
#include "core/host.h"
#include "core/http.h"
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

// Time-outs of the transport. The defaults are the launcher's; tests and the headless updater
// may shorten them.
struct TransportSettings {
    int manifestIdleSeconds = 30;
    int fileIdleSeconds = 60;
    int connectTimeoutSeconds = 30;
    uint64_t manifestMaxBytes = uint64_t(256) << 20;
    // Bandwidth cap of all transfers together, in bytes per second; 0: none.
    uint64_t maxBytesPerSecond = 0;
    // The proxies; empty: every server is reached directly.
    ProxySettings proxies;
};

// The settings that the environment gives: VUREK2_LAUNCHER_RATE and the proxy variables, over the
// built-in time-outs.
TransportSettings transportSettingsFromEnvironment();

// How an update run judges the files on disk: `Check` trusts a record made when the file had its
// present length and time (a stat a file); `Verify` reads every listed file of the listed length
// and compares its digest, so that bytes changed behind the launcher's back are repaired too.
enum class RunMode { Check, Verify };

// The launcher's shared state and its update engine. One object lives as long as the program.
//
// Threads: the flags are atomics. `dir`, `list` and `lastCheck` have locked accessors and may be
// read from any thread. Operations marked "main thread" run only where Host::post runs
// tasks; the blocking operations (fetch*, runUpdate, download) never run there.
class Launcher {
public:
    // `log`: where runs, failures and self-update decisions are written; none: nowhere.
    Launcher(Host& host, Clock& clock, DiagnosticLog* log = nullptr);
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // ---- State -------------------------------------------------------------------------------
    std::string dir() const;
    void setDir(std::string dir);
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
    TransportSettings transportSettings() const;
    void setTransportSettings(const TransportSettings& settings);

    // The running launcher's version (CFBundleShortVersionString); "?" when unknown.
    std::string launcherVersion() const;
    void setLauncherVersion(std::string version);

    // ---- Paths -------------------------------------------------------------------------------
    // Sets `dir` from VUREK2_LAUNCHER_DIR or the per-user data folder and creates it. Without any
    // home directory the fallback is a "Tarvo2" folder in the system temporary directory's
    // per-user area (see README).
    void resolveGameDir();

    // ---- Manifest ----------------------------------------------------------------------------
    // Blocking GET into memory with the manifest's settings; a body longer than `maxBytes` (when
    // not 0) or than the manifest's limit fails.
    Outcome<std::string> get(const std::string& url, uint64_t maxBytes = 0);
    // Fetches siteBase()/mac/files.json?t=<now> and validates it. The last accepted list is kept
    // in the game folder with its validators (kept_list.h): the request asks whether it changed,
    // and a "not modified" answer takes the kept bytes, judged like fetched ones. With a release key, also
    // its signature, and takes only a release that checkRelease accepts (a signature that does not match is
    // fetched again once, after a pause: an upload may be between the two files); the serial of an accepted
    // release is kept in the game folder. A release that is refused fails with ReleaseUnsigned, ReleaseOlder
    // or ReleaseExpired.
    Outcome<ManifestPtr> fetchList();
    // The Ed25519 public key (PEM) that releases must be signed with; empty (the default): none,
    // releases are taken unsigned.
    std::string releaseKey() const;
    void setReleaseKey(std::string publicKeyPem);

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
    DiagnosticLog m_noLog;
    DiagnosticLog* m_log;

    mutable std::mutex m_mutex; // guards the object-valued state below
    std::string m_dir;
    ManifestPtr m_list;
    std::optional<double> m_lastCheck;
    TransportSettings m_transport;
    std::shared_ptr<RateLimiter> m_limiter; // shared by every transfer; none without a cap
    std::unique_ptr<PartList> m_parts; // of m_partsDir
    std::string m_partsDir;
    std::string m_launcherVersion = "?";
    std::string m_releaseKey;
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
