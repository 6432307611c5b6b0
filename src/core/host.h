#pragma once

#include "core/events.h"

#include <functional>

namespace tarvo2 {

// What the engine asks of whoever shows it: the Qt window, the headless updater, or a test. The
// engine hands work to the host's main thread and reports what happens there as events; it never
// reaches a control of the host.
class Host {
public:
    virtual ~Host() = default;

    // Any thread: queues a task for the main thread; tasks run in the order queued.
    virtual void post(std::function<void()> task) = 0;
    // Any thread: runs a task on the main thread and waits for it (at once when already there).
    virtual void postAndWait(std::function<void()> task) = 0;

    // Main thread: what happened, in order.
    virtual void report(const Event& event) = 0;
};

// Any thread: reports the event on the host's main thread, after what is queued there already.
inline void postEvent(Host& host, Event event)
{
    host.post([&host, event = std::move(event)] { host.report(event); });
}

} // namespace tarvo2
