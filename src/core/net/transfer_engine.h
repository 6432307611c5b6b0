#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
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
    CURLcode run(CURL* handle, const std::string& url, const std::atomic<bool>* cancel);
    // Closes the connections kept open for reuse: when no transfer runs, before it returns;
    // otherwise as soon as none runs, without waiting for that.
    void closeConnections();

private:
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
    static void learn(Origin& origin, Job& job);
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
    bool m_stopping = false;
    bool m_closing = false; // closeConnections was asked for
    std::condition_variable m_closed;
    size_t m_busy = 0; // transfers handed over and not finished
    std::vector<Job*> m_active; // the network thread's own
    std::map<std::string, Origin> m_origins; // the network thread's own
    std::optional<std::thread> m_thread; // none: transfers run on the calling thread
};

} // namespace tarvo2
