#pragma once

namespace tarvo2 {

// Time as the engine sees it; tests inject a fake so that nothing waits for real seconds.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the Unix epoch.
    virtual double now() = 0;
    // Blocks the calling thread for the given seconds (the pauses between download attempts).
    virtual void sleepFor(double seconds) = 0;
};

class SystemClock final : public Clock {
public:
    double now() override;
    void sleepFor(double seconds) override;
};

} // namespace tarvo2
