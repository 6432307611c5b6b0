#include "support/fake_host.h"

#include <cstdio>
#include <utility>

namespace tarvo2::test {

FakeHost::FakeHost()
    : m_mainThread(std::this_thread::get_id())
{
}

void FakeHost::runOnMain(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
    }
    m_queued.notify_all();
}

void FakeHost::runOnMainAndWait(std::function<void()> task)
{
    if (std::this_thread::get_id() == m_mainThread) {
        task();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    runOnMain([&] {
        task();
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

bool FakeHost::runOne()
{
    std::function<void()> task;
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.empty())
            return false;
        task = std::move(m_queue.front());
        m_queue.pop_front();
    }
    task();
    return true;
}

int FakeHost::drain()
{
    int count = 0;
    while (runOne())
        ++count;
    return count;
}

bool FakeHost::drainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (runOne())
            continue;
        std::unique_lock lock(m_mutex);
        if (!m_queued.wait_until(lock, deadline, [this] { return !m_queue.empty(); }))
            return false;
    }
}

size_t FakeHost::pending() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

std::vector<std::string> FakeHost::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<std::string> FakeHost::takeEvents()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_events, {});
}

std::vector<std::string> FakeHost::eventsStartingWith(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const auto& event : events())
        if (event.compare(0, prefix.size(), prefix) == 0)
            out.push_back(event);
    return out;
}

void FakeHost::record(std::string event)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
}

void FakeHost::setStatusText(const std::string& text)
{
    statusText = text;
    record("status: " + text);
}

void FakeHost::setStatusColor(StatusColor color)
{
    statusColor = color;
    record(color == StatusColor::Failure ? "color: failure" : "color: normal");
}

void FakeHost::setDetailText(const std::string& text)
{
    detailText = text;
    record("detail: " + text);
}

void FakeHost::setBarValue(double value)
{
    barValue = value;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "bar: %g", value);
    record(buffer);
}

void FakeHost::setPlayEnabled(bool enabled)
{
    play = enabled;
    record(enabled ? "play: on" : "play: off");
}

void FakeHost::setRetryVisible(bool visible)
{
    retryVisible = visible;
    record(visible ? "retry: shown" : "retry: hidden");
}

void FakeHost::setUpdateLinkVisible(bool visible)
{
    linkVisible = visible;
    record(visible ? "link: shown" : "link: hidden");
}

void FakeHost::layoutBar()
{
    record("layout");
}

void FakeHost::focusPlay()
{
    record("focus");
}

void FakeHost::openUrl(const std::string& url)
{
    record("open: " + url);
}

void FakeHost::terminate()
{
    record("terminate");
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

}  // namespace tarvo2::test
