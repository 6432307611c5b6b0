#include "core/net/transfer_engine.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace tarvo2 {

namespace {

// How often the network thread looks at the cancel flags of the transfers, at the latest.
constexpr int kCancelCheckMs = 100;
// With no transfer under way nothing needs the network thread until one is handed over or the
// connections are closed, both of which wake it: a launcher left open on its ready window does
// not wake every second for nothing.
constexpr int kIdleWaitMs = 3600 * 1000;
// Connections kept open for reuse, idle ones included.
constexpr long kKeptConnections = 32;

bool globalInit()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        // Without it the first handle would initialise libcurl, which is not thread-safe.
        ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    });
    return ok;
}

// The origin of an address, "scheme://host:port" as written, in lower case.
std::string originOf(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t end = scheme == std::string::npos ? url.size() : url.find_first_of("/?#", scheme + 3);
    std::string origin = url.substr(0, end);
    for (char& c : origin)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return origin;
}

} // namespace

struct TransferEngine::Job {
    CURL* handle = nullptr;
    std::string origin;
    const std::atomic<bool>* cancel = nullptr;
    bool probe = false; // admitted to find out what the server speaks
    BodyQueue* body = nullptr;
    CURLcode result = CURLE_OK;
    bool done = false;
    std::condition_variable finished;
};

TransferEngine& TransferEngine::shared()
{
    // Never destroyed: the program may end while transfers still run on other threads, and its
    // end must not wait for them.
    static TransferEngine* const engine = new TransferEngine;
    return *engine;
}

TransferEngine::TransferEngine()
{
    if (!globalInit())
        return;
    m_share = curl_share_init();
    if (m_share) {
        using Lock = void (*)(CURL*, curl_lock_data, curl_lock_access, void*);
        using Unlock = void (*)(CURL*, curl_lock_data, void*);
        const Lock lock = [](CURL*, curl_lock_data data, curl_lock_access, void* self) {
            static_cast<TransferEngine*>(self)->shareLock(data);
        };
        const Unlock unlock = [](CURL*, curl_lock_data data, void* self) {
            static_cast<TransferEngine*>(self)->shareUnlock(data);
        };
        if (curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, lock) != CURLSHE_OK
            || curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, unlock) != CURLSHE_OK
            || curl_share_setopt(m_share, CURLSHOPT_USERDATA, this) != CURLSHE_OK
            || curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK
            || curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(m_share);
            m_share = nullptr;
        }
    }
    m_multi = newMulti();
    if (!m_multi)
        return;
    try {
        m_thread.emplace([this] { loop(); });
    } catch (const std::system_error&) {
        // Without a thread of its own every transfer runs on the thread that asks for it.
    }
}

TransferEngine::~TransferEngine()
{
    if (m_thread) {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        curl_multi_wakeup(m_multi);
        m_thread->join();
    }
    if (m_multi)
        curl_multi_cleanup(m_multi);
    if (m_share)
        curl_share_cleanup(m_share);
}

CURLM* TransferEngine::newMulti()
{
    CURLM* multi = curl_multi_init();
    if (!multi)
        return nullptr;
    // HTTP/2 streams share a connection; an HTTP/1.1 server gets a few connections, each used
    // for one request after another. The rest wait for a connection to be free.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
    return multi;
}

bool TransferEngine::multiplexes(const std::string& url)
{
    std::lock_guard lock(m_mutex);
    return m_multiplexed.count(originOf(url)) > 0;
}

void TransferEngine::closeConnections()
{
    if (!m_thread)
        return;
    std::unique_lock lock(m_mutex);
    m_closing = true;
    curl_multi_wakeup(m_multi);
    m_closed.wait(lock, [this] { return !m_closing || m_busy > 0; });
}

void TransferEngine::shareLock(curl_lock_data data)
{
    m_shareLocks[size_t(data) % CURL_LOCK_DATA_LAST].lock();
}

void TransferEngine::shareUnlock(curl_lock_data data)
{
    m_shareLocks[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
}

CURL* TransferEngine::newHandle()
{
    if (!globalInit())
        return nullptr;
    CURL* handle = curl_easy_init();
    if (handle && m_share && curl_easy_setopt(handle, CURLOPT_SHARE, m_share) != CURLE_OK) {
        curl_easy_cleanup(handle);
        return nullptr;
    }
    return handle;
}

bool BodyQueue::full()
{
    if (!m_engine)
        return false;
    std::lock_guard lock(m_engine->m_mutex);
    if (m_bytes.size() < m_capacity)
        return false;
    m_paused = true;
    return true;
}

void BodyQueue::push(const char* data, size_t size)
{
    if (!m_engine) { // no network thread: the transfer runs on the consumer's own
        if (!m_consumer(data, size))
            m_refused = true;
        return;
    }
    std::lock_guard lock(m_engine->m_mutex);
    m_bytes.insert(m_bytes.end(), data, data + size);
    m_wake->notify_one();
}

CURLcode TransferEngine::run(
    CURL* handle, const std::string& url, const std::atomic<bool>* cancel, BodyQueue* body)
{
    if (!m_thread)
        return curl_easy_perform(handle);
    Job job;
    job.handle = handle;
    job.origin = originOf(url);
    job.cancel = cancel;
    job.body = body;
    std::unique_lock lock(m_mutex);
    if (body) {
        body->m_engine = this;
        body->m_wake = &job.finished;
    }
    m_incoming.push_back(&job);
    ++m_busy;
    if (m_closing)
        m_closed.notify_all(); // a caller of closeConnections need not wait for this one
    curl_multi_wakeup(m_multi);
    std::vector<char> taken;
    for (;;) {
        job.finished.wait(lock, [&] { return job.done || (body && !body->m_bytes.empty()); });
        if (!body || body->m_bytes.empty())
            break;
        taken.clear();
        taken.swap(body->m_bytes);
        const bool paused = std::exchange(body->m_paused, false);
        lock.unlock();
        if (!body->refused() && !body->m_consumer(taken.data(), taken.size()))
            body->m_refused = true;
        lock.lock();
        if (paused && !job.done) {
            m_unpause.push_back(&job);
            curl_multi_wakeup(m_multi);
        }
    }
    if (body) {
        body->m_engine = nullptr;
        body->m_wake = nullptr;
    }
    return job.result;
}

void TransferEngine::finish(Job* job, CURLcode result)
{
    std::lock_guard lock(m_mutex);
    // A transfer that ended is not taken up again.
    m_unpause.erase(std::remove(m_unpause.begin(), m_unpause.end(), job), m_unpause.end());
    job->result = result;
    job->done = true;
    --m_busy;
    job->finished.notify_one();
}

// While the kind of a server is not known, one transfer at a time goes ahead to find out, beside
// those that still run from before; then as many as its connections take.
bool TransferEngine::Origin::mayAdmit() const
{
    switch (kind) {
    case Kind::Unknown:
        return !probing;
    case Kind::OneAtATime:
        return running < size_t(kConnectionsPerHost);
    case Kind::Multiplexed:
        return running < size_t(kStreamsPerConnection);
    }
    return false;
}

// What the answer to a probe says about the server's connections: HTTP/2 multiplexes, HTTP/1.x
// does not.
void TransferEngine::learn(const std::string& name, Origin& origin, Job& job)
{
    if (!job.probe || origin.kind != Origin::Kind::Unknown)
        return;
    long version = 0;
    if (curl_easy_getinfo(job.handle, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version == 0)
        return;
    origin.kind = version >= CURL_HTTP_VERSION_2_0 ? Origin::Kind::Multiplexed : Origin::Kind::OneAtATime;
    origin.probing = false;
    job.probe = false;
    if (origin.kind == Origin::Kind::Multiplexed) {
        std::lock_guard lock(m_mutex);
        m_multiplexed.insert(name);
    }
}

void TransferEngine::admit()
{
    for (auto& [name, origin] : m_origins) {
        while (!origin.waiting.empty() && origin.mayAdmit()) {
            Job* job = origin.waiting.front();
            origin.waiting.pop_front();
            job->probe = origin.kind == Origin::Kind::Unknown;
            origin.probing = origin.probing || job->probe;
            // A transfer to a server known to multiplex waits for a connection under way rather
            // than opening one beside it. Elsewhere it must not wait: libcurl's queue of waiting
            // transfers wakes one of them per transfer that ends, so a few long ones would hold
            // up every other.
            const long wait = origin.kind == Origin::Kind::Multiplexed ? 1L : 0L;
            if (curl_easy_setopt(job->handle, CURLOPT_PRIVATE, job) != CURLE_OK
                || curl_easy_setopt(job->handle, CURLOPT_PIPEWAIT, wait) != CURLE_OK
                || curl_multi_add_handle(m_multi, job->handle) != CURLM_OK) {
                origin.probing = origin.probing && !job->probe;
                finish(job, CURLE_FAILED_INIT);
                continue;
            }
            ++origin.running;
            m_active.push_back(job);
        }
    }
}

void TransferEngine::end(Job* job, CURLcode result)
{
    Origin& origin = m_origins[job->origin];
    learn(job->origin, origin, *job);
    if (job->probe)
        origin.probing = false; // it ended before its answer told
    curl_multi_remove_handle(m_multi, job->handle);
    --origin.running;
    // A transfer that broke off may have lost the connection that the others shared: the next
    // ones wait until a new one has answered, so that they do not each open their own.
    if (result != CURLE_OK && result != CURLE_ABORTED_BY_CALLBACK && result != CURLE_WRITE_ERROR
        && origin.kind == Origin::Kind::Multiplexed) {
        origin.kind = Origin::Kind::Unknown;
        origin.probing = false;
    }
    m_active.erase(std::find(m_active.begin(), m_active.end(), job));
    finish(job, result);
}

void TransferEngine::loop()
{
    std::vector<Job*> arrived;
    std::vector<Job*> unpause;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping && m_busy == 0)
                break;
            // The connections live in the multi handle: a new one has none open. Wakeups from
            // other threads use the handle under the lock, so it is replaced under it.
            if (m_closing && m_busy == 0) {
                if (CURLM* fresh = newMulti()) {
                    curl_multi_cleanup(m_multi);
                    m_multi = fresh;
                    m_origins.clear();
                    m_multiplexed.clear();
                }
                m_closing = false;
                m_closed.notify_all();
            }
            arrived.swap(m_incoming);
            unpause.swap(m_unpause);
        }
        // Only this thread ends transfers, so each of these still runs. Going on may call its
        // body callback at once.
        for (Job* job : unpause)
            curl_easy_pause(job->handle, CURLPAUSE_CONT);
        unpause.clear();
        for (Job* job : arrived) {
            auto [at, added] = m_origins.try_emplace(job->origin);
            // Plain HTTP is never asked to be HTTP/2.
            if (added && job->origin.starts_with("http://"))
                at->second.kind = Origin::Kind::OneAtATime;
            at->second.waiting.push_back(job);
        }
        arrived.clear();
        admit();

        int running = 0;
        curl_multi_perform(m_multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const CURLcode result = message->data.result;
            Job* job = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&job));
            end(job, result);
        }
        // An origin whose kind is not known yet runs one transfer: its first answer tells.
        for (Job* job : m_active)
            learn(job->origin, m_origins[job->origin], *job);
        // A transfer that waits for its turn, or whose server went silent, is not called back by
        // libcurl: its cancel flag is looked at here.
        for (size_t i = 0; i < m_active.size();) {
            Job* job = m_active[i];
            if (job->cancel && job->cancel->load())
                end(job, CURLE_ABORTED_BY_CALLBACK);
            else
                ++i;
        }
        for (auto& [name, origin] : m_origins) {
            for (size_t i = 0; i < origin.waiting.size();) {
                Job* job = origin.waiting[i];
                if (job->cancel && job->cancel->load()) {
                    origin.waiting.erase(origin.waiting.begin() + long(i));
                    finish(job, CURLE_ABORTED_BY_CALLBACK);
                } else {
                    ++i;
                }
            }
        }
        admit();
        int wait = kCancelCheckMs;
        {
            // Read under the lock: a transfer handed over after this wakes the poll at once.
            std::lock_guard lock(m_mutex);
            if (m_busy == 0)
                wait = kIdleWaitMs;
        }
        curl_multi_poll(m_multi, nullptr, 0, wait, nullptr);
    }
}

} // namespace tarvo2
