// When a background check runs, and what it starts. Everything here runs on the main thread
// except the fetch of the list.
#include "core/triggers.h"

#include "core/launcher.h"

#include <limits>

namespace tarvo2 {

namespace {

constexpr double kActivationMinSeconds = 30;

} // namespace

Triggers::Triggers(Launcher& launcher, BackgroundWork& background)
    : m_launcher(launcher)
    , m_background(background)
{
}

std::optional<double> Triggers::lastCheck() const
{
    std::lock_guard lock(m_mutex);
    return m_lastCheck;
}

void Triggers::setLastCheck(std::optional<double> when)
{
    std::lock_guard lock(m_mutex);
    m_lastCheck = when;
}

void Triggers::pollTick()
{
    poll(false);
}

void Triggers::applicationDidBecomeActive()
{
    poll(true);
}

void Triggers::poll(bool activated)
{
    Launcher& launcher = m_launcher;
    if (launcher.busy() || launcher.playing() || checking() || launcher.cancelled())
        return;

    const bool running = launcher.list() ? launcher.gameRunning() : false;
    const bool previous = sawGame();
    m_sawGame = running;

    const double now = launcher.clock().now();
    const std::optional<double> last = lastCheck();
    const double elapsed = last ? now - *last : std::numeric_limits<double>::max();

    if (running)
        return;
    const bool gameJustStopped = previous;
    if (!gameJustStopped && !(activated && elapsed >= kActivationMinSeconds)) {
        if (elapsed < double(launcher.config().pollSeconds))
            return;
    }

    // The check writes the kept list into the game folder: while another launcher updates the
    // folder, this turn is skipped (and the next tick tries again).
    const FolderLock::Take take = launcher.folderLock().tryTake();
    if (take == FolderLock::Take::Busy)
        return;
    const bool locked = take == FolderLock::Take::Taken;

    m_checking = true;
    setLastCheck(now);
    ManifestPtr old = launcher.list();
    m_background.start([this, &launcher, old, locked] {
        Outcome<ManifestPtr> fetched = launcher.transport().fetchList();
        if (locked)
            launcher.folderLock().release();
        // A check that fails is not shown: the next one may well succeed.
        if (!fetched)
            launcher.log().write("check failed: " + describeFailure(fetched.failure()));
        ManifestPtr fresh = fetched ? *fetched : nullptr;
        launcher.host().post([this, &launcher, old, fresh] {
            m_checking = false;
            if (!fresh)
                return;
            if (launcher.ready() && !launcher.launcherWaiting() && !listChangedTo(old.get(), fresh.get()))
                return;
            launcher.startRun(fresh);
        });
    });
}

void Triggers::checkNow()
{
    if (m_launcher.busy() || m_launcher.playing() || checking())
        return;
    setLastCheck(std::nullopt);
    poll(false);
}

} // namespace tarvo2
