#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvo2 {

// The one place where the process's HTTP transfers run: libcurl's multi interface, driven by one
// network thread. Every request (lists, files, chunk indexes, chunks, the launcher's own build)
// goes through it, so they all share one pool of connections, one DNS cache and one TLS session
// cache. Over HTTPS it offers HTTP/2 and runs up to kStreamsPerConnection transfers at once on
// one connection to a server; a server that speaks only HTTP/1.1 gets at most
// kConnectionsPerHost connections. The engine itself holds back the transfers beyond those (and,
// until the first answer of a server tells which it speaks, all but one), rather than libcurl,
// whose queue of transfers waiting for a connection wakes one of them per transfer that ends.
//
// The callbacks of a transfer (its body, headers and progress) run on the network thread: they
// must not wait for long, since every other transfer waits with them.
// The body of one transfer on its way from the network thread, which only copies it here, to the
// thread that runs the transfer, which writes and hashes it: the work per byte is spread over the
// threads of the transfers, not done on the one network thread. At most about `capacity` bytes
// wait; past that the transfer pauses until the bytes are taken.
class BodyQueue {
public:
    // Takes `size` bytes on the thread that runs the transfer; false stops the transfer.
    using Consumer = std::function<bool(const char* data, size_t size)>;
    explicit BodyQueue(Consumer consumer)
        : m_consumer(std::move(consumer))
    {
    }
    // Before the transfer runs.
    void setCapacity(size_t capacity) { m_capacity = capacity; }

    // On the network thread, from the body callback: whether no more bytes fit now (the caller
    // then pauses the transfer), and the handing over.
    bool full();
    void push(const char* data, size_t size);
    // Whether the consumer refused bytes (the transfer then stops).
    bool refused() const { return m_refused.load(std::memory_order_relaxed); }

private:
    friend class TransferEngine;
    size_t m_capacity = 64 * 1024;
    const Consumer m_consumer;
    class TransferEngine* m_engine = nullptr; // set while the transfer runs
    std::condition_variable* m_wake = nullptr; // of the thread that runs it
    std::vector<char> m_bytes; // guarded by the engine's lock
    bool m_paused = false; // guarded by the engine's lock
    std::atomic<bool> m_refused { false };
};

class TransferEngine {
public:
    static constexpr long kConnectionsPerHost = 6;
    static constexpr long kStreamsPerConnection = 100;

    // The process's engine, started when first asked for.
    static TransferEngine& shared();

    TransferEngine();
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // A new easy handle that uses the engine's shared caches; nullptr when none could be made.
    CURL* newHandle();
    // Runs the prepared handle to its end and returns its result; blocks the calling thread, not
    // the network thread. Once `cancel` is true, the transfer stops within a tenth of a second
    // (CURLE_ABORTED_BY_CALLBACK), also while it still waits for a connection. The handle is the
    // caller's again when this returns.
    // With `body`, the bytes that the transfer's body callback pushes there are consumed on the
    // calling thread while it runs, every one of them before this returns.
    CURLcode run(
        CURL* handle, const std::string& url, const std::atomic<bool>* cancel, BodyQueue* body = nullptr);
    // Whether the server of `url` was found to speak HTTP/2 (by an answer since the connections
    // were last closed).
    bool multiplexes(const std::string& url);
    // Closes the connections kept open for reuse: when no transfer runs, before it returns;
    // otherwise as soon as none runs, without waiting for that.
    void closeConnections();

private:
    friend class BodyQueue;
    struct Job;
    // What the engine knows of one server ("scheme://host:port"), on the network thread.
    struct Origin {
        enum class Kind { Unknown, OneAtATime, Multiplexed } kind = Kind::Unknown;
        size_t running = 0; // in the multi handle
        bool probing = false; // a transfer runs whose answer will tell the kind
        std::deque<Job*> waiting;
        bool mayAdmit() const;
    };

    void loop();
    void admit();
    void end(Job* job, CURLcode result);
    void learn(const std::string& name, Origin& origin, Job& job);
    // A new multi handle with the engine's settings.
    static CURLM* newMulti();
    // With m_mutex not held, on the network thread.
    void finish(Job* job, CURLcode result);
    void shareLock(curl_lock_data data);
    void shareUnlock(curl_lock_data data);

    CURLM* m_multi = nullptr;
    CURLSH* m_share = nullptr;
    std::mutex m_shareLocks[CURL_LOCK_DATA_LAST];

    std::mutex m_mutex;
    std::vector<Job*> m_incoming; // handed over, not yet added
    std::vector<Job*> m_unpause; // bodies taken: their transfers may go on
    bool m_stopping = false;
    bool m_closing = false; // closeConnections was asked for
    std::condition_variable m_closed;
    size_t m_busy = 0; // transfers handed over and not finished
    std::vector<Job*> m_active; // the network thread's own
    std::map<std::string, Origin> m_origins; // the network thread's own
    std::set<std::string> m_multiplexed; // guarded by m_mutex
    std::optional<std::thread> m_thread; // none: transfers run on the calling thread
};

} // namespace tarvo2
