/*
 * Wires the engine's parts together and moves its phase between Idle, Updating, Ready,
 * StartingGame and HandingOver. The constructor hands the transport, preloader, triggers and run
 * context callbacks that reach back into this object, and those that change what is shown post to
 * the host's main thread. A run is asked for on the main thread, then on a background thread it
 * waits for the preloader to stop, takes the folder lock, runs the update and resumes the
 * preloader. The run's end comes back through runEnded, which sets the phase. The list, the game
 * probe and the self-updater sit behind m_mutex so that run threads can read them.
 */
#include "core/launcher.h"

#include <chrono>
#include <thread>

namespace tarvo2 {

// Members are built in declaration order, so m_log already points at the given log or m_noLog
// before the transport, preloader and triggers take *m_log, and m_folderLock and m_background
// exist before the parts that hold them by reference.
Launcher::Launcher(Host& host, Clock& clock, LauncherConfig config, DiagnosticLog* log)
    : m_host(host)
    , m_clock(clock)
    , m_config(std::move(config))
    , m_log(log ? log : &m_noLog)
    , m_transport(m_config, clock, *m_log, m_cancel)
    , m_folderLock(m_config.gameDir)
    , m_preloader(
          PreloadContext {
              .transport = m_transport,
              .clock = clock,
              .log = *m_log,
              .folderLock = m_folderLock,
              .changed
              = [this](
                    const PreloadStatus& status) { m_host.post([this, status] { preloadChanged(status); }); },
          },
          m_background)
    , m_triggers(TriggerContext {
                     .transport = m_transport,
                     .host = host,
                     .clock = clock,
                     .log = *m_log,
                     .pollSeconds = m_config.pollSeconds,
                     .folderLock = m_folderLock,
                     .idle = [this] { return !busy() && !playing() && !cancelled(); },
                     .list = [this] { return list(); },
                     .gameRunning = [this] { return gameRunning(); },
                     .found = [this](const ManifestPtr& previous,
                                  ManifestPtr fresh) { checkFound(previous, fresh); },
                     .fetched =
                         [this](const ManifestPtr& previous, const ManifestPtr& fresh) {
                             // The same test as checkFound's: a run follows unless the game is
                             // ready with the same release.
                             const bool runFollows = !(ready() && !launcherWaiting()
                                 && !listChangedTo(previous.get(), fresh.get()));
                             // The preloader learns whether an update run follows this fetch.
                             m_preloader.check(fresh, runFollows);
                         },
                     .due = [this](double now) { return m_preloader.openingDue(now); },
                 },
          m_background)
    , m_runContext {
        .config = m_config,
        .transport = m_transport,
        .host = host,
        .clock = clock,
        .log = *m_log,
        .gameRunning = [this] { return gameRunning(); },
        .updateSelf = [this](const ManifestPtr& list) { return takeSelfUpdateTurn(list); },
        .tookList = [this](ManifestPtr list) { setList(std::move(list)); },
        .ended = [this](RunEnd how, const Event& event) { runEnded(how, event); },
        .nextRelease = [this] { return m_preloader.next(); },
    }
{
}

Launcher::~Launcher()
{
    // Cancelling first makes a run waiting in takeFolder, or a transfer, stop soon, so that the
    // wait below ends before any member the background work uses is destroyed.
    cancel();
    waitForBackgroundWork();
}

ManifestPtr Launcher::list() const
{
    std::lock_guard lock(m_mutex);
    return m_list;
}

void Launcher::setList(ManifestPtr list)
{
    std::lock_guard lock(m_mutex);
    m_list = std::move(list);
}

void Launcher::startRun(ManifestPtr list, RunMode mode)
{
    // A cancelled launcher is ending and starts nothing new.
    if (busy() || playing() || cancelled())
        return;
    // Set before the background work starts, so a second startRun on the main thread (a check's
    // find and a click together) sees busy() and returns.
    m_phase = Phase::Updating;
    // Without a list the run fetches one itself, which the triggers count as a list asked for now.
    if (!list)
        m_triggers.noteListAsked(m_clock.now());
    // A pre-load stops at once and goes on after the run.
    m_preloader.pause();
    // On the main thread already: the window shows the start at once.
    m_host.report(Event::runStarted(list != nullptr));
    // The list and mode are copied into the task, since the caller's values may be gone when it
    // runs.
    m_background.start([this, list, mode] {
        // The preloader was given the same folder lock; waiting here, off the main thread, lets
        // its work end before the run asks for the lock.
        m_preloader.waitStopped();
        const FolderTaken taken = takeFolder();
        if (taken != FolderTaken::Stopped) {
            runUpdate(m_runContext, list, mode);
            // Only a Taken lock is released: a NotLocked run held nothing.
            if (taken == FolderTaken::Taken)
                m_folderLock.release();
        }
        // Resumed after every outcome, Stopped included.
        m_preloader.resume();
    });
}

Launcher::FolderTaken Launcher::takeFolder()
{
    // Keeps the wait's log line and WaitingForFolder event to one per call.
    bool told = false;
    for (;;) {
        switch (m_folderLock.tryTake()) {
        case FolderLock::Take::Taken:
            if (told)
                m_log->write("the other launcher let go of the game folder");
            return FolderTaken::Taken;
        case FolderLock::Take::Failed:
            return FolderTaken::NotLocked;
        case FolderLock::Take::Busy:
            break;
        }
        if (!m_config.waitForFolder) {
            m_log->write("run not started: another launcher is updating the game folder");
            // fail posts the failure, which also turns Updating back to Idle on the main thread.
            fail(Failure::of(FailureKind::FolderBusy));
            return FolderTaken::Stopped;
        }
        if (!told) {
            m_log->write("run waits: another launcher is updating the game folder");
            report(Event::of(EventKind::WaitingForFolder));
            told = true;
        }
        // The lock is asked for again every tenth of a second rather than waited for in flock,
        // so that a launcher that is ending stops waiting at once.
        if (m_cancel)
            return FolderTaken::Stopped;
        // With cancel checked on both sides of the sleep, a cancel ends the wait within about 100
        // ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (m_cancel)
            return FolderTaken::Stopped;
    }
}

void Launcher::checkFound(const ManifestPtr& previous, ManifestPtr fresh)
{
    // A ready game with the same release stays as it is, unless a new launcher build waits for
    // any release to hand over with.
    if (ready() && !launcherWaiting() && !listChangedTo(previous.get(), fresh.get()))
        return;
    // For example, a ready game whose launcher waits to hand over still gets a run with an
    // unchanged list, so the self-update has its turn.
    startRun(std::move(fresh));
}

void Launcher::verifyFiles()
{
    // A background check under way may lead to its own run.
    if (m_triggers.checking())
        return;
    startRun(nullptr, RunMode::Verify);
}

void Launcher::runEnded(RunEnd how, const Event& event)
{
    switch (how) {
    case RunEnd::Ready:
        m_phase = Phase::Ready;
        m_readyEvent = event;
        // A pre-load under way or done is shown again below the new ready line.
        if (m_preloadShown.state != PreloadState::None)
            report(
                Event::preloadOf(event, m_preloadShown.state, m_preloadShown.percent, m_preloadShown.opens));
        break;
    case RunEnd::PutOff:
        m_triggers.noteGameSeen();
        m_phase = Phase::Idle;
        break;
    case RunEnd::Failed:
        // Other phases, such as HandingOver, stay as they are.
        if (m_phase == Phase::Updating)
            m_phase = Phase::Idle;
        break;
    }
}

void Launcher::preloadChanged(const PreloadStatus& status)
{
    // Kept in every phase, so runEnded can show it again when a later run ends ready.
    m_preloadShown = status;
    // Below a ready game only: a run's own lines take the place meanwhile.
    if (m_phase == Phase::Ready && m_readyEvent)
        m_host.report(Event::preloadOf(*m_readyEvent, status.state, status.percent, status.opens));
}

void Launcher::report(Event event)
{
    postEvent(m_host, std::move(event));
}

void Launcher::fail(const Failure& failure, bool playable)
{
    // The phase goes back to Idle together with the report, so until the failure is shown it stays
    // Updating and startRun refuses another run.
    m_host.post([this, event = Event::failed(failure, playable)] {
        m_host.report(event);
        if (m_phase == Phase::Updating)
            m_phase = Phase::Idle;
    });
}

void Launcher::startGame(const GameStarter& start)
{
    // One copy of the list is taken, so the ready test and the starter see the same release.
    ManifestPtr current = list();
    if (!ready() || !current)
        return;
    m_phase = Phase::StartingGame;
    m_host.report(Event::of(EventKind::GameStarting));
    // The starter runs on this thread, before this method returns.
    std::optional<GameStartFailure> failed = start(*current, m_config.gameDir);
    if (!failed) {
        m_host.report(Event::of(EventKind::GameStarted));
        return;
    }
    // An unplayable failure frees the phase at once; a playable one stays StartingGame until the
    // task below.
    if (!failed->playable)
        m_phase = Phase::Idle;
    m_log->write("game start failed: " + describeFailure(failed->failure));
    fail(failed->failure, failed->playable);
    // A bundle that did not start may be tried again once the failure is shown.
    if (failed->playable)
        m_host.post([this] { m_phase = Phase::Ready; });
}

bool Launcher::gameRunning()
{
    // The probe is copied under the lock and called outside it, so a slow probe never holds
    // m_mutex.
    std::function<bool()> probe;
    {
        std::lock_guard lock(m_mutex);
        probe = m_gameRunningProbe;
    }
    return probe ? probe() : false;
}

void Launcher::setGameRunningProbe(std::function<bool()> probe)
{
    std::lock_guard lock(m_mutex);
    m_gameRunningProbe = std::move(probe);
}

bool Launcher::takeSelfUpdateTurn(const ManifestPtr& manifest)
{
    std::function<SelfUpdateOutcome(const ManifestPtr&)> updater;
    {
        std::lock_guard lock(m_mutex);
        updater = m_selfUpdater;
    }
    // Without a self-updater the launcher behaves as one that does not run from a bundle.
    if (!updater)
        return false;
    // Only HandingOver returns true; NoOffer leaves launcherWaiting as it was.
    switch (updater(manifest)) {
    case SelfUpdateOutcome::NoOffer:
        return false;
    case SelfUpdateOutcome::Stay:
        m_launcherWaiting = false;
        return false;
    case SelfUpdateOutcome::Waiting:
        m_launcherWaiting = true;
        return false;
    case SelfUpdateOutcome::HandingOver:
        m_launcherWaiting = false;
        // HandingOver makes both busy() and playing() true, so startRun and startGame refuse from
        // now on.
        m_phase = Phase::HandingOver;
        report(Event::of(EventKind::LauncherReplaced));
        return true;
    }
    // Reached only by a value outside the listed outcomes.
    return false;
}

void Launcher::setSelfUpdater(std::function<SelfUpdateOutcome(const ManifestPtr&)> updater)
{
    std::lock_guard lock(m_mutex);
    m_selfUpdater = std::move(updater);
}

void Launcher::cancel()
{
    // takeFolder and the download workers read this flag; the preloader is told separately.
    m_cancel = true;
    m_preloader.cancel();
}

void Launcher::waitForBackgroundWork()
{
    m_background.waitForAll();
}

bool Launcher::waitForBackgroundWork(std::chrono::milliseconds limit)
{
    // False when some work was still going at the limit.
    return m_background.waitForAll(limit);
}

} // namespace tarvo2
