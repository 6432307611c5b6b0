#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvo2 {

// The launcher's background threads: each runs one piece of work (an update run, a check) and is
// joined, never detached, so that the program does not end under a thread's exit handlers.
class BackgroundWork {
public:
    BackgroundWork() = default;
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Runs `work` on a thread of its own; first joins the threads whose work is over.
    void start(std::function<void()> work);
    // Blocks until no work started here is still going (work started meanwhile included).
    void waitForAll();
    // The same for at most `limit`: false when some work was still going then (it goes on).
    bool waitForAll(std::chrono::milliseconds limit);

private:
    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex m_mutex;
    std::vector<Thread> m_threads;
};

} // namespace tarvo2
