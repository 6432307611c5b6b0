// When a background check runs, and what it starts. Everything here runs on the main thread
// except the fetch of the list.
#include "core/triggers.h"

#include <limits>

namespace tarvo2 {

namespace {

constexpr double kActivationMinSeconds = 30;

} // namespace

Triggers::Triggers(TriggerContext context, BackgroundWork& background)
    : m_context(std::move(context))
    , m_background(background)
{
}

std::optional<double> Triggers::lastCheck() const
{
    std::lock_guard lock(m_mutex);
    return m_lastCheck;
}

void Triggers::noteListAsked(std::optional<double> when)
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
    if (!m_context.idle() || checking())
        return;

    const bool running = m_context.list() ? m_context.gameRunning() : false;
    const bool previous = sawGame();
    m_sawGame = running;

    const double now = m_context.clock.now();
    const std::optional<double> last = lastCheck();
    const double elapsed = last ? now - *last : std::numeric_limits<double>::max();

    if (running)
        return;
    const bool gameJustStopped = previous;
    if (!gameJustStopped && !(activated && elapsed >= kActivationMinSeconds)) {
        if (elapsed < double(m_context.pollSeconds))
            return;
    }

    // The check writes the kept list into the game folder: while another launcher updates the
    // folder, this turn is skipped (and the next tick tries again).
    const FolderLock::Take take = m_context.folderLock.tryTake();
    if (take == FolderLock::Take::Busy)
        return;
    const bool locked = take == FolderLock::Take::Taken;

    m_checking = true;
    noteListAsked(now);
    ManifestPtr old = m_context.list();
    m_background.start([this, old, locked] {
        Outcome<ManifestPtr> fetched = m_context.transport.fetchList();
        if (locked)
            m_context.folderLock.release();
        // A check that fails is not shown: the next one may well succeed.
        if (!fetched)
            m_context.log.write("check failed: " + describeFailure(fetched.failure()));
        ManifestPtr fresh = fetched ? *fetched : nullptr;
        m_context.host.post([this, old, fresh] {
            m_checking = false;
            if (fresh)
                m_context.found(old, fresh);
        });
    });
}

void Triggers::checkNow()
{
    if (!m_context.idle() || checking())
        return;
    noteListAsked(std::nullopt);
    poll(false);
}

} // namespace tarvo2
