/*
 * Backs Clock with the system's wall clock and with real sleeps of the calling thread.
 */
#include "core/base/clock.h"

#include <chrono>
#include <thread>

namespace tarvo2 {

double SystemClock::now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void SystemClock::sleepFor(double seconds)
{
    // Zero or negative pauses return at once, without sleeping.
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace tarvo2
