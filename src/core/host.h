#pragma once

#include <functional>
#include <string>

namespace tarvo2 {

// What the engine asks of whoever hosts it: the Qt window, the headless updater, or a test.
// runOnMain/runOnMainAndWait may be called from any thread; every other call is made on the
// main thread only.
class Host {
public:
    virtual ~Host() = default;

    // Queues a task on the main thread; tasks run in the order queued.
    virtual void runOnMain(std::function<void()> task) = 0;
    // Runs a task on the main thread and waits for it (runs it directly when already there).
    virtual void runOnMainAndWait(std::function<void()> task) = 0;

    // Controls of the window (main thread).
    enum class StatusColor { Normal, Failure };
    virtual void setStatusText(const std::string& text) = 0;
    virtual void setStatusColor(StatusColor color) = 0;
    virtual void setDetailText(const std::string& text) = 0;
    virtual void setBarValue(double value) = 0;
    virtual void setPlayEnabled(bool enabled) = 0;
    virtual bool playEnabled() const = 0;
    virtual void setRetryVisible(bool visible) = 0;
    virtual void setUpdateLinkVisible(bool visible) = 0;
    virtual void layoutBar() = 0;
    virtual void focusPlay() = 0;

    // Services (main thread).
    virtual void openUrl(const std::string& url) = 0;
    // Asks the program to end once the current main-thread work is done.
    virtual void terminate() = 0;
};

}  // namespace tarvo2
