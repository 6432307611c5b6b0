#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace tarvo2 {

// The connections that the downloads of a run may have open at once, shared by every thread that
// transfers: the download workers and the chunk fetchers of every file they bring. A thread holds
// at most one slot, for as long as it may have a connection open (so that it can reuse it for
// request after request), and closes its connections before it gives the slot back: the number
// of slots bounds the connections the servers see, idle ones included.
class ConnectionSlots {
public:
    explicit ConnectionSlots(size_t count);
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    // Takes a slot for the calling thread, waiting while all are taken; true at once when the
    // thread holds one already. False when `giveUp` (looked at every 100 ms) says to stop
    // waiting.
    bool take(const std::function<bool()>& giveUp = {});
    // Closes the calling thread's connections and gives its slot back; nothing when it holds none.
    void give();

    // The slots of which the calling thread holds one; nullptr when it holds none.
    static ConnectionSlots* heldByThisThread();

    size_t count() const { return m_count; }

private:
    const size_t m_count;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    size_t m_taken = 0;
};

// Holds a slot for the calling thread from its construction to its end (when it took one).
class ConnectionSlot {
public:
    ConnectionSlot(ConnectionSlots& slots, const std::function<bool()>& giveUp = {})
        : m_slots(slots.heldByThisThread() == &slots || !slots.take(giveUp) ? nullptr : &slots)
    {
    }
    ~ConnectionSlot()
    {
        if (m_slots)
            m_slots->give();
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    ConnectionSlots* m_slots;
};

} // namespace tarvo2
