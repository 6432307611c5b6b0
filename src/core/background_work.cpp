#include "core/background_work.h"

namespace tarvo2 {

void BackgroundWork::start(std::function<void()> work)
{
    // The threads are joined, not detached: a thread still runs its exit handlers (libraries'
    // per-thread clean-up) after its work ends, and the program must not end under it.
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(m_mutex);
        // Reap threads whose work is over, so that a long session does not keep their stacks.
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if (*it->finished) {
                ended.push_back(std::move(it->thread));
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([work = std::move(work), finished] {
            work();
            *finished = true;
        });
        m_threads.push_back({ std::move(thread), std::move(finished) });
    }
    for (std::thread& thread : ended)
        thread.join();
}

bool BackgroundWork::waitForAll(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool going = false;
        {
            std::lock_guard lock(m_mutex);
            for (const Thread& background : m_threads)
                going = going || !*background.finished;
        }
        if (!going)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every thread's work is over; joining waits only for their exit handlers.
    waitForAll();
    return true;
}

void BackgroundWork::waitForAll()
{
    for (;;) {
        std::vector<Thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        if (threads.empty())
            return;
        for (Thread& background : threads) {
            if (background.thread.get_id() == std::this_thread::get_id())
                background.thread.detach();
            else
                background.thread.join();
        }
    }
}

} // namespace tarvo2
