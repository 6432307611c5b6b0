#pragma once

#include "core/background_work.h"
#include "core/base/clock.h"
#include "core/base/failure.h"
#include "core/disk/diagnostic_log.h"
#include "core/events.h"
#include "core/folder_lock.h"
#include "core/host.h"
#include "core/preload.h"
#include "core/release/manifest.h"
#include "core/triggers.h"
#include "core/update/launcher_config.h"
#include "core/update/transport.h"
#include "core/update_run.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tarvo2 {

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

// The launcher's engine: where it stands, and what starts and ends its update runs and the game.
// One object lives as long as the program; the window and the headless updater drive it and see
// what it does through the host's events.
//
// Parts: the transport (the list and the files, transport()), the triggers (background checks,
// triggers()) and the update run (update_run.h), each given what it needs here.
//
// Threads: the phase and the flags are atomics and `list` has a locked accessor; they may be read
// from any thread. The configuration never changes. Operations marked "main thread" run only
// where Host::post runs tasks; runs and checks do their blocking work on background threads.
class Launcher {
public:
    // `config`: origins, game folder, poll interval, transport, release key and version, fixed for
    // the object's life. `log`: where runs, failures and self-update decisions are written; none:
    // nowhere.
    Launcher(Host& host, Clock& clock, LauncherConfig config = {}, DiagnosticLog* log = nullptr);
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // ---- Parts -------------------------------------------------------------------------------
    const LauncherConfig& config() const { return m_config; }
    Transport& transport() { return m_transport; }
    Triggers& triggers() { return m_triggers; }
    // The next release brought in ahead of its opening (preload.h).
    Preloader& preloader() { return m_preloader; }
    Host& host() { return m_host; }
    Clock& clock() { return m_clock; }
    DiagnosticLog& log() { return *m_log; }
    // One updater per game folder: every run holds it, and a background check skips its turn
    // while another launcher holds it.
    FolderLock& folderLock() { return m_folderLock; }

    // ---- Where it stands ---------------------------------------------------------------------
    Phase phase() const { return m_phase; }
    bool ready() const { return phase() == Phase::Ready; }
    // A run or the hand-over is under way.
    bool busy() const { return phase() == Phase::Updating || phase() == Phase::HandingOver; }
    // The game is being started, or a new launcher build takes over.
    bool playing() const { return phase() == Phase::StartingGame || phase() == Phase::HandingOver; }
    // The list of the last run that took one.
    ManifestPtr list() const;
    // Whether a new launcher build waits for the game to end.
    bool launcherWaiting() const { return m_launcherWaiting; }

    // ---- Runs (main thread) ------------------------------------------------------------------
    // Starts an update run, unless one runs, the game is being started or the launcher is ending:
    // with `list` (a background check found it), else with the list fetched now.
    void startRun(ManifestPtr list = nullptr, RunMode mode = RunMode::Check);
    // "Dosyaları Doğrula": a run that fetches the list and reads every listed file, when a check
    // could act (no run, start of the game or check under way).
    void verifyFiles();

    // ---- The game (main thread) --------------------------------------------------------------
    // Why starting the game failed; `playable`: it may be tried again at once.
    struct GameStartFailure {
        Failure failure;
        bool playable = false;
    };
    // Starts the game: runs the list's game from the game folder; nullopt when it started.
    using GameStarter
        = std::function<std::optional<GameStartFailure>(const Manifest& list, const std::string& gameDir)>;
    // When the game is ready: the phase becomes StartingGame and `start` runs; a failure is logged
    // and reported, and a playable one makes the game ready again.
    void startGame(const GameStarter& start);
    // Whether the game named by `list` runs now (main thread). Default: never.
    bool gameRunning();

    // ---- What happens (any thread) -----------------------------------------------------------
    // Reports the event on the host's main thread, after what is queued there already.
    void report(Event event);

    // ---- Hooks to other subsystems -----------------------------------------------------------
    void setGameRunningProbe(std::function<bool()> probe);
    // What a run gives the self-update once every file is in place (run thread).
    void setSelfUpdater(std::function<SelfUpdateOutcome(const ManifestPtr&)> updater);

    // ---- Lifetime ----------------------------------------------------------------------------
    // Asks running transfers to stop (they fail and clean up); used when the program must end.
    void cancel();
    bool cancelled() const { return m_cancel; }
    // Blocks until no background run or check started by this object is still going.
    void waitForBackgroundWork();
    // The same for at most `limit`; false when some work was still going then.
    bool waitForBackgroundWork(std::chrono::milliseconds limit);

private:
    // Tests put a launcher into a state that needs no server (tests/support/launcher_seam.h).
    friend struct LauncherTestSeam;

    // Reports the failure and ends the run (on the main thread, with the report); `playable`:
    // the game may be started again at once.
    void fail(const Failure& failure, bool playable = false);
    // The self-update's turn at the end of a run (run thread): takes the self-updater's outcome,
    // and with HandingOver reports that the new build took over and returns true. Without a
    // self-updater: false (as a launcher outside a bundle).
    bool takeSelfUpdateTurn(const ManifestPtr& manifest);
    // How a run ended, and the event that showed it (main thread).
    void runEnded(RunEnd how, const Event& event);
    // The pre-load changed (main thread): shown below a ready game.
    void preloadChanged(const PreloadStatus& status);
    // What a background check found (main thread): a run with it when it is another release.
    void checkFound(const ManifestPtr& previous, ManifestPtr fresh);
    void setList(ManifestPtr list);
    // Takes the game folder for a run (run thread), waiting while another launcher updates it
    // (reported once) unless the configuration says not to wait. Taken: the run goes on and
    // releases the lock; NotLocked: it goes on without (the folder takes no lock file, and the
    // run meets the same reason itself); Stopped: the run ends here (reported, or cancelled).
    enum class FolderTaken { Taken, NotLocked, Stopped };
    FolderTaken takeFolder();

    Host& m_host;
    Clock& m_clock;
    const LauncherConfig m_config;
    DiagnosticLog m_noLog;
    DiagnosticLog* m_log;
    std::atomic<bool> m_cancel { false };
    Transport m_transport;
    FolderLock m_folderLock;
    BackgroundWork m_background;
    Preloader m_preloader;
    Triggers m_triggers;
    RunContext m_runContext;

    mutable std::mutex m_mutex; // guards the object-valued state below
    ManifestPtr m_list;
    std::function<bool()> m_gameRunningProbe;
    std::function<SelfUpdateOutcome(const ManifestPtr&)> m_selfUpdater;

    std::optional<Event> m_readyEvent; // main thread: the event of the last run that ended ready
    PreloadStatus m_preloadShown; // main thread

    std::atomic<Phase> m_phase { Phase::Idle };
    std::atomic<bool> m_launcherWaiting { false };
};

} // namespace tarvo2
