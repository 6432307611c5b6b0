// When an update run starts: at launch, on retry, and when a quiet background check finds a new
// release. Everything here runs on the main thread except the background manifest fetch.
#include "core/launcher.h"

#include <limits>

namespace tarvo2 {

namespace {

constexpr double kActivationMinSeconds = 30;

} // namespace

void Launcher::update()
{
    updateWith(nullptr);
}

void Launcher::updateWith(ManifestPtr manifest, RunMode mode)
{
    // A cancelled launcher is ending and starts nothing new.
    if (busy() || playing() || cancelled())
        return;
    m_phase = Phase::Updating;
    if (!manifest)
        setLastCheck(m_clock.now());
    // On the main thread already: the window shows the start at once.
    m_host.report(Event::runStarted(manifest != nullptr));
    startBackground([this, manifest, mode] { runUpdate(manifest, mode); });
}

void Launcher::pollTick()
{
    poll(false);
}

void Launcher::applicationDidBecomeActive()
{
    poll(true);
}

void Launcher::poll(bool activated)
{
    if (busy() || playing() || checking() || cancelled())
        return;

    const bool running = list() ? gameRunning() : false;
    const bool previous = sawGame();
    m_sawGame = running;

    const double now = m_clock.now();
    const std::optional<double> last = lastCheck();
    const double elapsed = last ? now - *last : std::numeric_limits<double>::max();

    if (running)
        return;
    const bool gameJustStopped = previous;
    if (!gameJustStopped && !(activated && elapsed >= kActivationMinSeconds)) {
        if (elapsed < double(m_config.pollSeconds))
            return;
    }

    m_checking = true;
    setLastCheck(now);
    ManifestPtr old = list();
    startBackground([this, old] {
        Outcome<ManifestPtr> fetched = fetchList();
        // A check that fails is not shown: the next one may well succeed.
        if (!fetched)
            log().write("check failed: " + describeFailure(fetched.failure()));
        ManifestPtr fresh = fetched ? *fetched : nullptr;
        m_host.post([this, old, fresh] {
            m_checking = false;
            if (!fresh)
                return;
            if (ready() && !launcherWaiting() && !listChangedTo(old.get(), fresh.get()))
                return;
            updateWith(fresh);
        });
    });
}

void Launcher::checkNow()
{
    if (busy() || playing() || checking())
        return;
    setLastCheck(std::nullopt);
    poll(false);
}

void Launcher::verifyFiles()
{
    if (checking())
        return;
    updateWith(nullptr, RunMode::Verify);
}

} // namespace tarvo2
