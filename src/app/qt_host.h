#pragma once

#include "core/host.h"

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <mutex>

namespace tarvo2 {

class LauncherWindow;

// The engine's host in the Qt program: tasks run on the GUI thread through queued invocations (in
// the order queued), events go to the launcher window, and the event that ends the launcher (the
// game or a new launcher build has started) ends the application.
//
// Create it on the GUI thread. Once the event loop has ended, call shutDown() before destroying
// the engine: background work that still waits for the GUI thread is let go instead of waiting
// for a loop that will not run again.
class QtHost final : public Host {
public:
    QtHost();
    ~QtHost() override;

    // The window that shows the events; until set, they change nothing on screen.
    void setWindow(LauncherWindow* window);
    LauncherWindow* window() const { return m_window.data(); }

    void post(std::function<void()> task) override;
    void postAndWait(std::function<void()> task) override;
    void report(const Event& event) override;

    // From now on tasks are no longer run and waiting callers return at once.
    void shutDown();

private:
    QObject m_context; // lives on the GUI thread; queued tasks are delivered to it
    QPointer<LauncherWindow> m_window;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_shutDown = false;
};

} // namespace tarvo2
