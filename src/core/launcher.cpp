#include "core/launcher.h"

#include "core/env.h"
#include "core/part_file.h"

#include <filesystem>
#include <thread>

namespace tarvo2 {

Launcher::Launcher(Host& host, Clock& clock, DiagnosticLog* log)
    : m_host(host)
    , m_clock(clock)
    , m_log(log ? log : &m_noLog)
{
}

Launcher::~Launcher()
{
    cancel();
    waitForBackgroundWork();
}

std::string Launcher::dir() const
{
    std::lock_guard lock(m_mutex);
    return m_dir;
}

void Launcher::setDir(std::string dir)
{
    std::lock_guard lock(m_mutex);
    m_dir = std::move(dir);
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

TransportSettings Launcher::transportSettings() const
{
    std::lock_guard lock(m_mutex);
    return m_transport;
}

void Launcher::setTransportSettings(const TransportSettings& settings)
{
    std::lock_guard lock(m_mutex);
    // Transfers under way keep the limiter they hold; a new cap is a new limiter.
    if (!m_limiter || m_limiter->bytesPerSecond() != settings.maxBytesPerSecond)
        m_limiter = settings.maxBytesPerSecond ? std::make_shared<RateLimiter>(settings.maxBytesPerSecond)
                                               : nullptr;
    m_transport = settings;
}

HttpOptions Launcher::httpOptions(bool file) const
{
    HttpOptions options;
    std::lock_guard lock(m_mutex);
    options.idleTimeoutSeconds = file ? m_transport.fileIdleSeconds : m_transport.manifestIdleSeconds;
    options.connectTimeoutSeconds = m_transport.connectTimeoutSeconds;
    options.limiter = m_limiter;
    options.proxies = m_transport.proxies;
    options.cancel = &m_cancel;
    return options;
}

TransportSettings transportSettingsFromEnvironment()
{
    TransportSettings settings;
    settings.maxBytesPerSecond = rateFromEnvironment();
    settings.proxies = proxiesFromEnvironment();
    return settings;
}

std::string Launcher::launcherVersion() const
{
    std::lock_guard lock(m_mutex);
    return m_launcherVersion;
}

void Launcher::setLauncherVersion(std::string version)
{
    std::lock_guard lock(m_mutex);
    m_launcherVersion = std::move(version);
}

void Launcher::resolveGameDir()
{
    std::string dir;
    if (auto value = envValue("VUREK2_LAUNCHER_DIR")) {
        dir = *value;
    } else {
        // Without any home directory: a private folder in the temporary directory, rather than a
        // relative or empty game directory.
        std::string support = applicationSupportDir();
        if (support.empty())
            support = privateDataDir();
        dir = support.empty() ? std::string() : support + "/Tarvo2";
    }
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
    }
    setDir(std::move(dir));
}

void Launcher::report(Event event)
{
    postEvent(m_host, std::move(event));
}

void Launcher::fail(const Failure& failure, bool playable)
{
    m_host.post([this, event = Event::failed(failure, playable)] {
        m_host.report(event);
        m_busy = false;
    });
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
    std::function<bool(const ManifestPtr&)> updater;
    {
        std::lock_guard lock(m_mutex);
        updater = m_selfUpdater;
    }
    // Without a self-updater the launcher behaves as one that does not run from a bundle.
    return updater ? updater(manifest) : false;
}

void Launcher::setSelfUpdater(std::function<bool(const ManifestPtr&)> updater)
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
