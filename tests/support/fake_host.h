#pragma once

#include "core/base/clock.h"
#include "core/base/main_queue.h"
#include "core/events.h"
#include "core/host.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo2::test {

// A Host for tests. The thread that makes it is the "main thread": tasks posted to it wait until
// that thread calls drain() or drainUntil(). Every reported event is recorded, in order, both as
// it came and in the words of describeEvent ("run-started", "check-progress 0/120",
// "failed http-status: Sunucuya ulaşılamadı: HTTP 404", "launcher-offer shown", ...).
class FakeHost : public Host {
public:
    // Any thread.
    void post(std::function<void()> task) override { m_queue.post(std::move(task)); }
    void postAndWait(std::function<void()> task) override { m_queue.postAndWait(std::move(task)); }
    // Main thread.
    void report(const Event& event) override;

    // Main thread: runs queued tasks (also those queued meanwhile) until the queue is empty.
    // Returns how many ran.
    int drain() { return m_queue.drain(); }
    // Main thread: runs tasks as they arrive until `done` holds after a task (or before the first).
    // Gives up after `limit` of real time and returns false; a safety net, not a timing.
    bool drainUntil(
        const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
    size_t pending() const { return m_queue.pending(); }

    // The events described; takeEvents() also forgets them (all of them, as they came, too).
    std::vector<std::string> events() const;
    std::vector<std::string> takeEvents();
    // Described events that start with the given prefix, in order (e.g. "check-progress").
    std::vector<std::string> eventsStartingWith(const std::string& prefix) const;
    // The events as they came.
    std::vector<Event> reported() const;
    // The last event of that kind, if any came.
    std::optional<Event> last(EventKind kind) const;
    // The status line and the detail line that the player reads now, "" before any event set one.
    std::string statusLine() const;
    std::string detailLine() const;
    // The bar's values, in order, from every event that changed it.
    std::vector<double> bars() const;

private:
    MainQueue m_queue;
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::string m_statusLine;
    std::string m_detailLine;
};

// A clock that only moves when told. sleepFor records the pause and advances now() at once.
class FakeClock : public Clock {
public:
    explicit FakeClock(double start = 1700000000.0)
        : m_now(start)
    {
    }

    double now() override;
    void sleepFor(double seconds) override;

    void set(double when);
    void advance(double seconds);
    std::vector<double> sleeps() const;

private:
    mutable std::mutex m_mutex;
    double m_now;
    std::vector<double> m_sleeps;
};

} // namespace tarvo2::test
