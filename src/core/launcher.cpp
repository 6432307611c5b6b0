#include "core/launcher.h"

#include "core/part_file.h"

#include <thread>

namespace tarvo2 {

Launcher::Launcher(Host& host, Clock& clock, LauncherConfig config, DiagnosticLog* log)
    : m_host(host)
    , m_clock(clock)
    , m_config(std::move(config))
    , m_log(log ? log : &m_noLog)
{
    if (m_config.transport.maxBytesPerSecond)
        m_limiter = std::make_shared<RateLimiter>(m_config.transport.maxBytesPerSecond);
}

Launcher::~Launcher()
{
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

std::optional<double> Launcher::lastCheck() const
{
    std::lock_guard lock(m_mutex);
    return m_lastCheck;
}

void Launcher::setLastCheck(std::optional<double> when)
{
    std::lock_guard lock(m_mutex);
    m_lastCheck = when;
}

HttpOptions Launcher::httpOptions(bool file) const
{
    HttpOptions options;
    const TransportSettings& transport = m_config.transport;
    options.idleTimeoutSeconds = file ? transport.fileIdleSeconds : transport.manifestIdleSeconds;
    options.connectTimeoutSeconds = transport.connectTimeoutSeconds;
    options.limiter = m_limiter;
    options.proxies = transport.proxies;
    options.cancel = &m_cancel;
    return options;
}

void Launcher::report(Event event)
{
    postEvent(m_host, std::move(event));
}

void Launcher::fail(const Failure& failure, bool playable)
{
    m_host.post([this, event = Event::failed(failure, playable)] {
        m_host.report(event);
        if (m_phase == Phase::Updating)
            m_phase = Phase::Idle;
    });
}

void Launcher::startGame(const GameStarter& start)
{
    ManifestPtr current = list();
    if (!ready() || !current)
        return;
    m_phase = Phase::StartingGame;
    m_host.report(Event::of(EventKind::GameStarting));
    std::optional<GameStartFailure> failed = start(*current, m_config.gameDir);
    if (!failed) {
        m_host.report(Event::of(EventKind::GameStarted));
        return;
    }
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

bool Launcher::updateSelf(const ManifestPtr& manifest)
{
    std::function<SelfUpdateOutcome(const ManifestPtr&)> updater;
    {
        std::lock_guard lock(m_mutex);
        updater = m_selfUpdater;
    }
    // Without a self-updater the launcher behaves as one that does not run from a bundle.
    if (!updater)
        return false;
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
        m_phase = Phase::HandingOver;
        report(Event::of(EventKind::LauncherReplaced));
        return true;
    }
    return false;
}

void Launcher::setSelfUpdater(std::function<SelfUpdateOutcome(const ManifestPtr&)> updater)
{
    std::lock_guard lock(m_mutex);
    m_selfUpdater = std::move(updater);
}

void Launcher::cancel()
{
    m_cancel = true;
}

void Launcher::startBackground(std::function<void()> work)
{
    // The threads are joined, not detached: a thread still runs its exit handlers (libraries'
    // per-thread clean-up) after its work ends, and the program must not end under it.
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(m_bgMutex);
        // Reap threads whose work is over, so that a long session does not keep their stacks.
        for (auto it = m_bgThreads.begin(); it != m_bgThreads.end();) {
            if (*it->finished) {
                ended.push_back(std::move(it->thread));
                it = m_bgThreads.erase(it);
            } else {
                ++it;
            }
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([work = std::move(work), finished] {
            work();
            *finished = true;
        });
        m_bgThreads.push_back({ std::move(thread), std::move(finished) });
    }
    for (std::thread& thread : ended)
        thread.join();
}

void Launcher::waitForBackgroundWork()
{
    for (;;) {
        std::vector<BackgroundThread> threads;
        {
            std::lock_guard lock(m_bgMutex);
            threads.swap(m_bgThreads);
        }
        if (threads.empty())
            return;
        for (BackgroundThread& background : threads) {
            if (background.thread.get_id() == std::this_thread::get_id())
                background.thread.detach();
            else
                background.thread.join();
        }
    }
}

} // namespace tarvo2
