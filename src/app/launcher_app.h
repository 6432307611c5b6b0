#pragma once

#include "app/launcher_window.h"
#include "app/qt_host.h"
#include "core/base/clock.h"
#include "core/launcher.h"

#include <QTimer>

#include <memory>

namespace tarvo2 {

// The running launcher: the engine, its Qt host, the window and the poll timer, wired together.
// Made on the GUI thread after the QApplication.
class LauncherApp {
public:
    // `config`: the engine's (its version is the running program's); `logPath`: the launcher's own
    // log (DiagnosticLog); empty: none.
    explicit LauncherApp(LauncherConfig config, std::string logPath = {});
    ~LauncherApp();
    LauncherApp(const LauncherApp&) = delete;
    LauncherApp& operator=(const LauncherApp&) = delete;

    // Builds and shows the window, starts the first update run and the 5-second poll timer.
    void start();

    Launcher& launcher() { return *m_launcher; }
    QtHost& host() { return m_host; }
    LauncherWindow* window() const { return m_window.get(); }
    const QTimer& pollTimer() const { return m_pollTimer; }

private:
    void runCommand(MenuCommand command, const std::string& path);

    SystemClock m_clock;
    QtHost m_host;
    DiagnosticLog m_log;
    std::unique_ptr<Launcher> m_launcher;
    std::unique_ptr<LauncherWindow> m_window;
    QTimer m_pollTimer;
};

// The program: makes the application, loads Qt's Turkish texts, runs the launcher and returns 0
// when the event loop ends. The arguments are handed to Qt only.
int runLauncherProgram(int argc, char** argv);

} // namespace tarvo2
