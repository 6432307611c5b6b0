#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarvo2 {

// The main thread of a program without an event loop of its own (the headless updater, the
// tests): a queue of tasks that the thread which made it runs when it asks for them.
class MainQueue {
public:
    MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Any thread: queues a task; tasks run in the order queued.
    void post(std::function<void()> task);
    // Any thread: runs the task on the main thread and waits for it. On the main thread itself it
    // runs at once; from another thread it waits until the main thread runs the queue.
    void postAndWait(std::function<void()> task);

    // Main thread: runs the next queued task, if there is one.
    bool runOne();
    // Main thread: runs queued tasks (also those queued meanwhile) until none is left; how many ran.
    int drain();
    // Main thread: waits until a task is queued or the deadline has passed, and runs it; false
    // when the deadline came first.
    bool runNext(std::chrono::steady_clock::time_point deadline);
    // How many tasks wait.
    size_t pending() const;

private:
    const std::thread::id m_mainThread;
    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<std::function<void()>> m_tasks;
};

} // namespace tarvo2
