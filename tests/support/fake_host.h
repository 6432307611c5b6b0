#pragma once

#include "core/clock.h"
#include "core/host.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo2::test {

// A Host for tests. The thread that makes it is the "main thread": tasks queued with runOnMain
// wait until that thread calls drain() or drainUntil(). Every control call is recorded as one
// readable event, in order:
//   "status: TEXT", "detail: TEXT", "color: normal" / "color: failure", "bar: 0.5",
//   "play: on" / "play: off", "retry: shown" / "retry: hidden", "link: shown" / "link: hidden",
//   "layout", "focus", "open: URL", "terminate".
class FakeHost : public Host {
public:
    FakeHost();

    // Any thread.
    void runOnMain(std::function<void()> task) override;
    // From the main thread the task runs at once; from any other thread it is queued and the
    // caller blocks until the main thread drains it.
    void runOnMainAndWait(std::function<void()> task) override;

    // Main thread: runs queued tasks (also those queued meanwhile) until the queue is empty.
    // Returns how many ran.
    int drain();
    // Main thread: runs tasks as they arrive until `done` holds after a task (or before the first).
    // Gives up after `limit` of real time and returns false; a safety net, not a timing.
    bool drainUntil(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
    size_t pending() const;

    // Recorded events; takeEvents() also forgets them.
    std::vector<std::string> events() const;
    std::vector<std::string> takeEvents();
    // Events that start with the given prefix, in order (e.g. "status: ").
    std::vector<std::string> eventsStartingWith(const std::string& prefix) const;

    // The current state of the controls.
    std::string statusText;
    std::string detailText;
    StatusColor statusColor = StatusColor::Normal;
    double barValue = 0;
    bool play = false;
    bool retryVisible = false;
    bool linkVisible = false;

    void setStatusText(const std::string& text) override;
    void setStatusColor(StatusColor color) override;
    void setDetailText(const std::string& text) override;
    void setBarValue(double value) override;
    void setPlayEnabled(bool enabled) override;
    bool playEnabled() const override { return play; }
    void setRetryVisible(bool visible) override;
    void setUpdateLinkVisible(bool visible) override;
    void layoutBar() override;
    void focusPlay() override;
    void openUrl(const std::string& url) override;
    void terminate() override;

private:
    void record(std::string event);
    bool runOne();

    std::thread::id m_mainThread;
    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::string> m_events;
};

// A clock that only moves when told. sleepFor records the pause and advances now() at once.
class FakeClock : public Clock {
public:
    explicit FakeClock(double start = 1700000000.0) : m_now(start) {}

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

}  // namespace tarvo2::test
