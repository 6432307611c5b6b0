#pragma once

#include "core/base/clock.h"

#include <QApplication>
#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>

namespace tarvo2::test {

// The one QApplication of a test program, made on first use. The offscreen screen is made large
// enough for the whole window and a menu popped up below its bottom bar.
inline QApplication& application()
{
    static int argc = 3;
    static char name[] = "tarvo2_app_test";
    static char platformFlag[] = "-platform";
    static char platform[] = "offscreen:configfile=" TARVO2_SOURCE_DIR "/tests/app/offscreen_screen.json";
    static char* argv[] = { name, platformFlag, platform, nullptr };
    // Never destroyed: tearing Qt down among the other static objects at exit is not safe.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A base to list first, so that the application exists before any widget member is made.
struct WithApplication {
    WithApplication() { application(); }
};

// Runs queued GUI-thread work until `done` holds; false when it does not within `limit`. The limit
// is a safety bound far above what any step takes on a loaded machine, not a timing a test relies
// on: a count of rounds would be one (a round with nothing queued takes about a microsecond, so a
// run that has to wait for its disk under load outlasted a hundred thousand of them).
inline bool processEventsUntil(
    const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Leaves the processor to the threads the step waits for.
        if (!done())
            QThread::usleep(200);
    }
    return true;
}

// Time stands still; pauses return at once.
class FixedClock final : public Clock {
public:
    double now() override { return 1'800'000'000; }
    void sleepFor(double) override { }
};

} // namespace tarvo2::test
