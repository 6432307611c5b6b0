#include "core/base/main_queue.h"

namespace tarvo2 {

MainQueue::MainQueue()
    : m_mainThread(std::this_thread::get_id())
{
}

void MainQueue::post(std::function<void()> task)
{
    // Notified under the lock: the main thread may run the task, end the program and destroy this
    // queue as soon as it can take the lock, so the notification must be over by then.
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    m_queued.notify_all();
}

void MainQueue::postAndWait(std::function<void()> task)
{
    if (std::this_thread::get_id() == m_mainThread) {
        task();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    post([&] {
        task();
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

bool MainQueue::runOne()
{
    std::function<void()> task;
    {
        std::lock_guard lock(m_mutex);
        if (m_tasks.empty())
            return false;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
    }
    task();
    return true;
}

int MainQueue::drain()
{
    int count = 0;
    while (runOne())
        ++count;
    return count;
}

bool MainQueue::runNext(std::chrono::steady_clock::time_point deadline)
{
    {
        std::unique_lock lock(m_mutex);
        if (!m_queued.wait_until(lock, deadline, [this] { return !m_tasks.empty(); }))
            return false;
    }
    return runOne();
}

size_t MainQueue::pending() const
{
    std::lock_guard lock(m_mutex);
    return m_tasks.size();
}

} // namespace tarvo2
