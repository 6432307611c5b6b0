#include "core/net/connection_slots.h"

#include "core/net/http.h"

#include <algorithm>
#include <chrono>

namespace tarvo2 {

namespace {

thread_local ConnectionSlots* t_held = nullptr;

} // namespace

ConnectionSlots::ConnectionSlots(size_t count)
    : m_count(std::max<size_t>(count, 1))
{
}

bool ConnectionSlots::take(const std::function<bool()>& giveUp)
{
    if (t_held == this)
        return true;
    std::unique_lock lock(m_mutex);
    while (m_taken >= m_count) {
        if (giveUp && giveUp())
            return false;
        m_freed.wait_for(lock, std::chrono::milliseconds(100));
    }
    ++m_taken;
    t_held = this;
    return true;
}

void ConnectionSlots::give()
{
    if (t_held != this)
        return;
    // Closed before the slot is free, so that the next holder's connection never meets this
    // one's still open.
    closeThreadConnections();
    t_held = nullptr;
    {
        std::lock_guard lock(m_mutex);
        --m_taken;
    }
    m_freed.notify_one();
}

ConnectionSlots* ConnectionSlots::heldByThisThread()
{
    return t_held;
}

} // namespace tarvo2
