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
class UpdateRun;

// Where the launcher stands. Only the engine changes it: the update runs, the game start and the
// hand-over to a new launcher build.
enum class Phase {
    Idle, // nothing under way and the game not ready: at start, after a failed or put-off run
    Updating, // an update run is under way
    Ready, // the game is up to date and may be started
    StartingGame, // the game is being started, or was
    HandingOver, // a new launcher build was started and takes over from this one
};

// What the self-update made of the list at the end of a run.
enum class SelfUpdateOutcome {
    NoOffer, // the list offers no (well-formed) launcher build
    Stay, // this launcher goes on as it is: it is current, is updated by hand, or cannot be
    Waiting, // a new build waits until the game has ended
    HandingOver, // the new build runs and takes over
};

// How an update run judges the files on disk: `Check` trusts a record made when the file had its
// present length and time (a stat a file); `Verify` reads every listed file of the listed length
// and compares its digest, so that bytes changed behind the launcher's back are repaired too.
enum class RunMode { Check, Verify };

// The launcher's shared state and its update engine. One object lives as long as the program.
//
// Threads: the phase and the flags are atomics. `list` and `lastCheck` have locked accessors and
// may be read from any thread; the configuration never changes. Operations marked "main thread" run only
// where Host::post runs tasks; the blocking operations (fetch*, runUpdate, download) never run there.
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
    // The list of the last run that took one.
    ManifestPtr list() const;
    std::optional<double> lastCheck() const;

    Phase phase() const { return m_phase; }
    bool ready() const { return phase() == Phase::Ready; }
    // A run or the hand-over is under way.
    bool busy() const { return phase() == Phase::Updating || phase() == Phase::HandingOver; }
    // The game is being started, or a new launcher build takes over.
    bool playing() const { return phase() == Phase::StartingGame || phase() == Phase::HandingOver; }
    // Whether this run gets content-addressed files from the site only (the CDN misbehaved).
    bool cdnOff() const { return m_cdnOff; }
    // Whether a background check is under way.
    bool checking() const { return m_checking; }
    // Whether the last poll found the game running.
    bool sawGame() const { return m_sawGame; }
    // Whether a new launcher build waits for the game to end.
    bool launcherWaiting() const { return m_launcherWaiting; }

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
    // ---- The game ----------------------------------------------------------------------------
    // Why starting the game failed; `playable`: it may be tried again at once.
    struct GameStartFailure {
        Failure failure;
        bool playable = false;
    };
    // Starts the game: runs the list's game from the game folder; nullopt when it started.
    using GameStarter
        = std::function<std::optional<GameStartFailure>(const Manifest& list, const std::string& gameDir)>;
    // When the game is ready (main thread): the phase becomes StartingGame and `start` runs; a
    // failure is logged and reported, and a playable one makes the game ready again.
    void startGame(const GameStarter& start);

    // ---- Hooks to other subsystems -----------------------------------------------------------
    // Whether the game named by `list` runs now (main thread). Default: never.
    bool gameRunning();
    void setGameRunningProbe(std::function<bool()> probe);
    // Self-update entry point, called on the run thread at the end of a successful run: takes
    // the self-updater's outcome, and with HandingOver reports that the new build took over and
    // returns true. Without a self-updater: false (as a launcher outside a bundle).
    bool updateSelf(const ManifestPtr& manifest);
    void setSelfUpdater(std::function<SelfUpdateOutcome(const ManifestPtr&)> updater);

    // ---- Lifetime ----------------------------------------------------------------------------
    // Asks running transfers to stop (they fail and clean up); used when the program must end.
    void cancel();
    bool cancelled() const { return m_cancel; }
    const std::atomic<bool>& cancelFlag() const { return m_cancel; }
    // Blocks until no background run or check started by this object is still going.
    void waitForBackgroundWork();

private:
    // Tests put a launcher into a state that needs no server (tests/support/launcher_seam.h).
    friend struct LauncherTestSeam;
    // The run changes the list, the phase and the CDN's state as it goes.
    friend class UpdateRun;

    // Reports the failure of a run, or a playable one of the game start, and ends the run (on the
    // main thread, with the report).
    void fail(const Failure& failure, bool playable = false);

    void setList(ManifestPtr list);
    void setLastCheck(std::optional<double> when);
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
    std::function<SelfUpdateOutcome(const ManifestPtr&)> m_selfUpdater;

    std::atomic<Phase> m_phase { Phase::Idle };
    std::atomic<bool> m_cdnOff { false };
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
