#pragma once

#include "core/host.h"

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <mutex>

namespace tarvo2 {

class LauncherWindow;

// The engine's host in the Qt program: tasks run on the GUI thread through queued invocations (in
// the order queued) and the control calls change the launcher window.
//
// Create it on the GUI thread. Once the event loop has ended, call shutDown() before destroying
// the engine: background work that still waits for the GUI thread is let go instead of waiting
// for a loop that will not run again.
class QtHost final : public Host {
public:
    QtHost();
    ~QtHost() override;

    // The window whose controls the engine changes; until set, control calls do nothing.
    void setWindow(LauncherWindow* window);
    LauncherWindow* window() const { return m_window.data(); }

    void runOnMain(std::function<void()> task) override;
    void runOnMainAndWait(std::function<void()> task) override;

    void setStatusText(const std::string& text) override;
    void setStatusColor(StatusColor color) override;
    void setDetailText(const std::string& text) override;
    void setBarValue(double value) override;
    void setPlayEnabled(bool enabled) override;
    bool playEnabled() const override;
    void setRetryVisible(bool visible) override;
    void setUpdateLinkVisible(bool visible) override;
    void layoutBar() override;
    void focusPlay() override;

    void openUrl(const std::string& url) override;
    void terminate() override;

    // From now on tasks are no longer run and waiting callers return at once.
    void shutDown();

private:
    QObject m_context;  // lives on the GUI thread; queued tasks are delivered to it
    QPointer<LauncherWindow> m_window;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_shutDown = false;
};

}  // namespace tarvo2
