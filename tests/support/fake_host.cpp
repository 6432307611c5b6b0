/*
 * Records a Host's events under one mutex and runs queued tasks only on the thread that calls
 * drain or drainUntil. Accessors copy the recorded events out under the lock, and the described
 * forms are built from those copies on demand. FakeClock keeps a virtual time that moves only when
 * it is set, advanced or slept.
 */
#include "support/fake_host.h"

#include <utility>

namespace tarvo2::test {

void FakeHost::report(const Event& event)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
    // An event with no status or detail line leaves the current line as it was.
    if (std::optional<std::string> line = tarvo2::statusLine(event))
        m_statusLine = *line;
    if (std::optional<std::string> line = tarvo2::detailLine(event))
        m_detailLine = *line;
}

bool FakeHost::drainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        // When runNext returns false, the result is whatever done() says at that moment.
        if (!m_queue.runNext(deadline))
            return done();
    }
}

std::vector<std::string> FakeHost::events() const
{
    std::vector<std::string> out;
    for (const Event& event : reported())
        out.push_back(describeEvent(event));
    return out;
}

std::vector<std::string> FakeHost::takeEvents()
{
    // events() takes the lock itself, so it runs before the lock here; the mutex is not recursive.
    std::vector<std::string> out = events();
    std::lock_guard lock(m_mutex);
    m_events.clear();
    return out;
}

std::vector<std::string> FakeHost::eventsStartingWith(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const std::string& event : events())
        if (event.starts_with(prefix))
            out.push_back(event);
    return out;
}

std::vector<Event> FakeHost::reported() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::optional<Event> FakeHost::last(EventKind kind) const
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
        if (it->kind == kind)
            return *it;
    return std::nullopt;
}

std::string FakeHost::statusLine() const
{
    std::lock_guard lock(m_mutex);
    return m_statusLine;
}

std::string FakeHost::detailLine() const
{
    std::lock_guard lock(m_mutex);
    return m_detailLine;
}

std::vector<double> FakeHost::bars() const
{
    std::vector<double> out;
    for (const Event& event : reported())
        if (std::optional<double> value = barValue(event))
            out.push_back(*value);
    return out;
}

double FakeClock::now()
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

void FakeClock::sleepFor(double seconds)
{
    std::lock_guard lock(m_mutex);
    m_sleeps.push_back(seconds);
    // A pause that is zero or negative is recorded but leaves now() unchanged, e.g. sleepFor(-1)
    // only appends -1 to sleeps.
    if (seconds > 0)
        m_now += seconds;
}

void FakeClock::set(double when)
{
    std::lock_guard lock(m_mutex);
    m_now = when;
}

void FakeClock::advance(double seconds)
{
    std::lock_guard lock(m_mutex);
    m_now += seconds;
}

std::vector<double> FakeClock::sleeps() const
{
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

} // namespace tarvo2::test
