#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo2::test {

// What the server answers to one request. Build it with one of the named makers and adjust fields
// when a test needs a combination.
struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // extra response headers

    // gzip-encode the body when the request's Accept-Encoding names gzip.
    bool gzip = false;
    // The Content-Length sent; the length of the (encoded) body when absent.
    std::optional<uint64_t> contentLength;
    // Send only this many body bytes, then end as `cut` says (the declared length is unchanged).
    std::optional<size_t> sendBytes;
    enum class Cut { Close, Reset } cut = Cut::Close;
    // No length, no end: bytes flow until the client goes away.
    bool endless = false;
    // Pause for `stallSeconds` after the headers and `stallAfter` body bytes, then go on.
    double stallSeconds = 0;
    size_t stallAfter = 0;
    // Keep the body back after the headers and `stallAfter` body bytes until this says so (asked
    // every few milliseconds) or the server stops: for an order of events that a test makes sure
    // of instead of timing it.
    std::function<bool()> holdUntil;
    // Trickle the body: `slowChunk` bytes every `slowIntervalMs` milliseconds.
    size_t slowChunk = 0;
    int slowIntervalMs = 200;

    // After the headers, send nothing until the test calls FaultServer::release(): a transfer that
    // is under way for as long as the test needs, without a timing.
    bool held = false;

    // Answer "Range: bytes=N-" with a 206 of the rest (a 200 of the whole body when If-Range names
    // another ETag than the reply's own, or the range starts past the end). sendBytes and the
    // pacing options then apply to the bytes of the range.
    bool ranges = false;

    static Reply ok(std::string body);
    // ok() with ranges and an ETag.
    static Reply resumable(std::string body, std::string etag = "\"v1\"");
    static Reply withStatus(int status, std::string body = {});
    // `location` may be a path ("/x") or an absolute URL.
    static Reply redirect(std::string location, int status = 302);
    // Content-Length of the whole body, but the connection closes after `sent` bytes.
    static Reply truncated(std::string body, size_t sent);
    // Like truncated, but the connection is reset (RST) instead of closed.
    static Reply reset(std::string body, size_t sent);
    // Declares `declared` bytes and sends the whole, longer body.
    static Reply longerThanDeclared(std::string body, uint64_t declared);
    static Reply endlessBody();
    static Reply stall(std::string body, double seconds, size_t after = 0);
    // ok() with `held`.
    static Reply heldUntilRelease(std::string body);
    static Reply heldUntil(std::string body, std::function<bool()> released);
    static Reply slow(std::string body, size_t chunk = 4, int intervalMs = 200);
    static Reply gzipped(std::string body);
};

// The value of the header `name` in a request head (`name` in any case: a request that came
// through an HTTP/2 edge names its headers in lower case), as sent; nullopt when it is absent.
std::optional<std::string> headerIn(const std::string& head, const std::string& name);

// Writes a throwaway CA and a certificate for 127.0.0.1 and localhost signed by it into `dir`:
// ca.pem (for SSL_CERT_FILE), server.pem and server.key.
void writeTestCertificates(const std::string& dir);

// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that answers each path as a
// test tells it, including broken answers. One thread per connection; keep-alive is supported so
// that connection reuse can be counted. With Scheme::Https it makes a throwaway CA and a
// certificate for 127.0.0.1 and localhost; caFile() is the CA's PEM, for SSL_CERT_FILE.
//
// Paths are matched without their query string. An unknown path gets 404. A request for a whole
// address ("GET http://host/path", as clients send them to an http proxy) is answered by its path,
// so the server also stands in for a proxy. Everything may be
// called from any thread while the server runs.
class FaultServer {
public:
    enum class Scheme { Http, Https };

    explicit FaultServer(Scheme scheme = Scheme::Http);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
    std::string origin() const;
    std::string url(const std::string& path) const { return origin() + path; }
    uint16_t port() const { return m_port; }
    // PEM file of the CA that signed the server's certificate (https only; empty for http).
    const std::string& caFile() const { return m_caFile; }

    // Every request for `path` gets `reply`.
    void serve(const std::string& path, Reply reply);
    // The n-th request for `path` gets replies[n]; the last reply repeats.
    void script(const std::string& path, std::vector<Reply> replies);

    // Requests received for `path` (query ignored), and over all paths.
    int requests(const std::string& path) const;
    int totalRequests() const;
    // The request line and headers of the last request for `path` (empty when none came).
    std::string lastRequest(const std::string& path) const;
    // The request lines and headers of every request for `path`, in the order they came.
    std::vector<std::string> requestHeads(const std::string& path) const;
    // Connections that their client closed after asking for `path` on them.
    int closedAfter(const std::string& path) const;
    // Connections accepted so far.
    int connections() const { return m_connections; }
    // The most connections open at once so far, counted as each is accepted: those whose client
    // has not closed its end. And the most requests being answered at once, from the request's
    // head until the answer's last byte was sent; the server's threads count them, so a request
    // can still count a moment after its client has the whole answer.
    int peakOpenConnections() const { return m_peakOpen; }
    int peakRequestsAtOnce() const { return m_peakAnswering; }

    // Lets every held reply (Reply::held) go on, now and from now on.
    void release();

    // Closes the listener and every open connection, and waits for their threads. Idempotent.
    void stop();

private:
    struct Connection;
    struct Route {
        std::vector<Reply> replies;
        int served = 0;
    };

    void acceptLoop();
    void handle(std::shared_ptr<Connection> connection);
    bool answer(Connection& connection, const std::string& path, const std::string& head);
    bool sleepUnlessStopped(double seconds);
    bool waitForRelease();
    static void raisePeak(std::atomic<int>& peak, int now);

    Scheme m_scheme;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::string m_caFile;
    void* m_sslContext = nullptr; // SSL_CTX*

    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
    bool m_released = false;
    std::map<std::string, Route> m_routes;
    std::map<std::string, int> m_counts;
    std::map<std::string, int> m_closedAfter;
    std::map<std::string, std::vector<std::string>> m_requestHeads;
    std::vector<std::shared_ptr<Connection>> m_open;
    std::vector<std::thread> m_threads;
    std::thread m_acceptThread;
    std::atomic<int> m_connections { 0 };
    std::atomic<int> m_peakOpen { 0 };
    std::atomic<int> m_answering { 0 };
    std::atomic<int> m_peakAnswering { 0 };
};

} // namespace tarvo2::test
