/*
 * Runs a small HTTP/1.1 server on the loopback address that answers each path with scripted Reply
 * values, including broken answers. It can also make throwaway TLS certificates for its https
 * mode. The constructor binds a system-chosen port and starts an accept thread. Each accepted
 * socket gets a Connection and its own thread running handle(), which splits out request heads,
 * reduces them to a path, and calls answer() to pick the reply and send it. Routes, counters,
 * recorded heads, the open-connection list and the stopping and released flags share m_mutex. The
 * condition variable m_stopped wakes sleeping or held replies when stop() or release() changes
 * those flags.
 */
#include "support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace tarvo2::test {

// ---- Replies ---------------------------------------------------------------------------------

Reply Reply::ok(std::string body)
{
    // Every other field keeps its default, so ok() is a 200 with no extra headers, no pacing and
    // no faults; most makers below start from it and change one field.
    Reply r;
    r.body = std::move(body);
    return r;
}

// The ETag goes into the ordinary header list, where answer() also looks it up to compare against
// a request's If-Range.
Reply Reply::resumable(std::string body, std::string etag)
{
    Reply r = ok(std::move(body));
    r.ranges = true;
    r.headers.emplace_back("ETag", std::move(etag));
    return r;
}

Reply Reply::withStatus(int status, std::string body)
{
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The Location value is sent exactly as given, so a path such as "/x" reaches the client
// unresolved.
Reply Reply::redirect(std::string location, int status)
{
    Reply r;
    r.status = status;
    r.body = "moved";
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// Only sendBytes is set, so Content-Length stays the full size: a 10-byte body with sent 4
// announces 10 and delivers 4 before the close.
Reply Reply::truncated(std::string body, size_t sent)
{
    Reply r = ok(std::move(body));
    r.sendBytes = sent;
    r.cut = Cut::Close;
    return r;
}

// The same as truncated except for Cut::Reset, which makes answer() flag the connection so that
// close() ends it with a reset.
Reply Reply::reset(std::string body, size_t sent)
{
    Reply r = ok(std::move(body));
    r.sendBytes = sent;
    r.cut = Cut::Reset;
    return r;
}

// contentLength overrides the body size in the header: declared 5 with a 12-byte body announces 5
// and writes all 12.
Reply Reply::longerThanDeclared(std::string body, uint64_t declared)
{
    Reply r = ok(std::move(body));
    r.contentLength = declared;
    return r;
}

// Status 200 with an empty body; answer() omits Content-Length and streams filler until a write
// fails or the server stops.
Reply Reply::endlessBody()
{
    Reply r;
    r.endless = true;
    return r;
}

// With after at 0 the pause comes straight after the headers.
Reply Reply::stall(std::string body, double seconds, size_t after)
{
    Reply r = ok(std::move(body));
    r.stallSeconds = seconds;
    r.stallAfter = after;
    return r;
}

Reply Reply::heldUntilRelease(std::string body)
{
    Reply r = ok(std::move(body));
    r.held = true;
    return r;
}

Reply Reply::heldUntil(std::string body, std::function<bool()> released)
{
    Reply r = ok(std::move(body));
    r.holdUntil = std::move(released);
    return r;
}

// On a 10-byte body, chunk 4 sends 4, 4 and 2 bytes, with a pause of intervalMs between chunks but
// none after the last.
Reply Reply::slow(std::string body, size_t chunk, int intervalMs)
{
    Reply r = ok(std::move(body));
    r.slowChunk = chunk;
    r.slowIntervalMs = intervalMs;
    return r;
}

// The body stays plain here; answer() compresses it per request, and only when that request's
// Accept-Encoding names gzip.
Reply Reply::gzipped(std::string body)
{
    Reply r = ok(std::move(body));
    r.gzip = true;
    return r;
}

// ---- Helpers ---------------------------------------------------------------------------------

namespace {

// Aborts rather than throwing, so no caller can catch the failure and carry on with a half-built
// server.
[[noreturn]] void fatal(const std::string& what)
{
    // Test support: a server that cannot start makes every test meaningless.
    std::fprintf(stderr, "FaultServer: %s\n", what.c_str());
    std::abort();
}

std::string gzipEncode(const std::string& data)
{
    // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of a zlib
    // wrapper.
    z_stream zs {};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fatal("deflateInit2");
    // The single Z_FINISH call below must fit all output into this one buffer, or deflate would
    // not return Z_STREAM_END; the string is trimmed to total_out afterwards.
    std::string out(deflateBound(&zs, uLong(data.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
        fatal("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string lower(std::string s)
{
    // The unsigned char parameter keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The value of a header in a request head, lower-cased; empty when absent.
std::string headerValue(const std::string& head, const std::string& name)
{
    // Head and key are both lowered, so matching ignores case and the value comes back lower-case,
    // which lets callers compare against literals such as "close".
    const std::string lowered = lower(head);
    // The leading CRLF anchors the name at the start of a header line; the first header matches
    // too, because the head begins with the request line.
    const std::string key = "\r\n" + lower(name) + ":";
    size_t at = lowered.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    size_t end = lowered.find("\r\n", at);
    std::string value = lowered.substr(at, end - at);
    // Only leading spaces are removed; an all-space value becomes empty, and trailing spaces stay.
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

const char* reasonPhrase(int status)
{
    // Codes not listed get the generic phrase "Status"; the numeric code in the status line is
    // unaffected.
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 304:
        return "Not Modified";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// ---- Throwaway certificates ----------------------------------------------------------------

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Passing the issuer lets extensions such as the authority key identifier read the issuer's
    // own key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || X509_add_ext(cert, ext, -1) != 1)
        fatal(std::string("certificate extension ") + value);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuerKey` (self-signed when `issuer` is null).
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey)
{
    X509* cert = X509_new();
    if (!cert)
        fatal("X509_new");
    uint64_t serial = 0;
    // A random serial makes each run's certificates distinct.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        fatal("RAND_bytes");
    const bool ca = issuer == nullptr;
    // Version value 2 is the zero-based encoding of X.509 v3, which the extensions need. The shift
    // clears the top bit so the serial fits in 63 bits. Validity runs from one hour before now to
    // one day after.
    if (X509_set_version(cert, 2) != 1
        || ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1) != 1
        || !X509_gmtime_adj(X509_getm_notBefore(cert), -3600)
        || !X509_gmtime_adj(X509_getm_notAfter(cert), 86400) || X509_set_pubkey(cert, key) != 1)
        fatal("certificate fields");
    X509_NAME* name = X509_get_subject_name(cert);
    if (X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0)
        != 1)
        fatal("certificate name");
    // A CA names itself as issuer; the server certificate takes the CA's subject as issuer so the
    // two chain.
    if (X509_set_issuer_name(cert, ca ? name : X509_get_subject_name(issuer)) != 1)
        fatal("certificate issuer");
    X509* signer = ca ? cert : issuer;
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
    if (ca) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // keyid:always copies the issuer's subject key identifier, which the CA received from its
        // "hash" entry, so the CA must be built first.
        addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        // These names match the loopback address that origin() uses and its usual host name.
        addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // A CA signs with its own key, a server certificate with the issuer's key.
    if (X509_sign(cert, ca ? key : issuerKey, EVP_sha256()) == 0)
        fatal("X509_sign");
    return cert;
}

// A throwaway CA and a certificate for 127.0.0.1 and localhost signed by it, with their keys.
struct TestCertificates {
    // Both keys are made in the member initialisers and checked at the start of the constructor
    // body.
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    X509* caCert = nullptr;
    X509* serverCert = nullptr;

    TestCertificates()
    {
        if (!caKey || !serverKey)
            fatal("EVP_EC_gen");
        // The CA comes first because makeCertificate needs it as issuer for the server
        // certificate.
        caCert = makeCertificate(caKey, "Tarvo2 Test CA", nullptr, nullptr);
        serverCert = makeCertificate(serverKey, "127.0.0.1", caCert, caKey);
    }
    ~TestCertificates()
    {
        // Frees in the reverse order of creation.
        X509_free(serverCert);
        X509_free(caCert);
        EVP_PKEY_free(serverKey);
        EVP_PKEY_free(caKey);
    }
    // Copying is deleted because the struct owns raw OpenSSL pointers that its destructor frees,
    // and a copy would free them twice.
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;
};

// Makes a CA and a server certificate; returns the server's TLS context and writes the CA's PEM
// to a fresh temporary file.
SSL_CTX* makeTlsContext(std::string& caFile)
{
    const TestCertificates certificates;
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo2-test-ca.XXXXXX").string();
    // mkstemp replaces the XXXXXX in place, so pattern names the file actually created; that name
    // becomes caFile for the destructor to remove.
    int fd = mkstemp(pattern.data());
    if (fd < 0)
        fatal("mkstemp");
    FILE* out = fdopen(fd, "w");
    if (!out || PEM_write_X509(out, certificates.caCert) != 1 || std::fclose(out) != 0)
        fatal("writing the CA file");
    caFile = pattern;

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // TLS 1.2 is the lowest version accepted, and check_private_key confirms that the key matches
    // the certificate before any client connects.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1
        || SSL_CTX_use_certificate(ctx, certificates.serverCert) != 1
        || SSL_CTX_use_PrivateKey(ctx, certificates.serverKey) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        fatal("SSL_CTX");
    return ctx;
}

} // namespace

void writeTestCertificates(const std::string& dir)
{
    const TestCertificates certificates;
    // Each file is opened, written by its PEM callback and closed; the callback must return 1 and
    // the close must succeed, or the program aborts.
    auto write = [&dir](const char* name, const std::function<int(FILE*)>& pem) {
        FILE* out = std::fopen((dir + "/" + name).c_str(), "w");
        if (!out || pem(out) != 1 || std::fclose(out) != 0)
            fatal(std::string("writing ") + name);
    };
    write("ca.pem", [&](FILE* out) { return PEM_write_X509(out, certificates.caCert); });
    write("server.pem", [&](FILE* out) { return PEM_write_X509(out, certificates.serverCert); });
    // The null cipher and passphrase arguments write the key unencrypted, so it loads without a
    // passphrase.
    write("server.key", [&](FILE* out) {
        return PEM_write_PrivateKey(out, certificates.serverKey, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::optional<std::string> headerIn(const std::string& head, const std::string& name)
{
    const std::string key = "\r\n" + lower(name) + ":";
    // Only the search runs on a lowered copy; lowering keeps every byte position, so the indices
    // slice the original head and the value keeps the case it was sent in.
    const size_t at = lower(head).find(key);
    if (at == std::string::npos)
        return std::nullopt;
    const size_t from = head.find_first_not_of(' ', at + key.size());
    const size_t end = head.find("\r\n", at + key.size());
    // For an empty value, from lands on the CR that ends the line and equals end, so "X-A:\r\n"
    // yields "" while an absent header yields nullopt.
    return from >= end ? std::string() : head.substr(from, end - from);
}

// ---- Connections -----------------------------------------------------------------------------

struct FaultServer::Connection {
    std::mutex mutex; // guards fd against stop() while the connection thread closes it
    int fd = -1;
    // Null for plain HTTP; handle() sets it under https, and readMore, writeAll and close choose
    // SSL calls over socket calls by it.
    SSL* ssl = nullptr;
    std::string pending; // bytes read past the end of the last request head
    std::set<std::string> paths; // asked for on this connection
    bool reset = false; // end with a reset instead of an orderly close

    // Reads more bytes into `pending`; false at the end of the stream or on an error.
    bool readMore()
    {
        // One read takes whatever is available, up to 16 KiB; handle() calls again until a whole
        // head is buffered.
        char buffer[16384];
        int n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : int(::recv(fd, buffer, sizeof buffer, 0));
        if (n <= 0)
            return false;
        pending.append(buffer, size_t(n));
        return true;
    }

    bool writeAll(const char* data, size_t size)
    {
        // Each call writes at most 1 MiB so the length fits the int count, and partial writes
        // advance data and loop. Only the plain path retries EINTR, and MSG_NOSIGNAL stops a
        // closed peer from raising SIGPIPE there.
        while (size > 0) {
            int n;
            if (ssl) {
                n = SSL_write(ssl, data, int(std::min<size_t>(size, 1 << 20)));
            } else {
                n = int(::send(fd, data, std::min<size_t>(size, 1 << 20), MSG_NOSIGNAL));
                if (n < 0 && errno == EINTR)
                    continue;
            }
            if (n <= 0)
                return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    bool writeAll(const std::string& s) { return writeAll(s.data(), s.size()); }

    // Whether the connection stands and the client has not closed its end.
    bool peerOpen()
    {
        // The lock stops close() from closing fd between the check and the poll.
        std::lock_guard lock(mutex);
        if (fd < 0)
            return false;
        // A zero timeout makes this a check that never waits; any reported event, such as the
        // peer's half-close or an error, counts as not open.
        pollfd watch { fd, POLLRDHUP, 0 };
        return ::poll(&watch, 1, 0) == 0;
    }

    // Wakes a thread blocked on this connection (from stop()).
    void interrupt()
    {
        std::lock_guard lock(mutex);
        // shutdown, rather than close, leaves fd valid for the connection thread; its blocked read
        // or write returns, and it then closes the socket itself.
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }

    void close()
    {
        std::lock_guard lock(mutex);
        if (fd < 0)
            return;
        // A zero linger time makes ::close drop unsent data and send a reset; otherwise a TLS
        // connection first sends its close_notify.
        if (reset) {
            linger hard { 1, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else if (ssl) {
            SSL_shutdown(ssl);
        }
        if (ssl)
            SSL_free(ssl);
        ssl = nullptr;
        ::close(fd);
        // fd of -1 marks the connection closed, so later close, interrupt and peerOpen calls do
        // nothing.
        fd = -1;
    }
};

// ---- Server ----------------------------------------------------------------------------------

FaultServer::FaultServer(Scheme scheme)
    : m_scheme(scheme)
{
    // A client that hangs up mid-body must not kill the test program.
    std::signal(SIGPIPE, SIG_IGN);
    // The TLS context and CA file exist before the listener, so caFile() is usable as soon as
    // construction returns.
    if (scheme == Scheme::Https)
        m_sslContext = makeTlsContext(m_caFile);

    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        fatal("socket");
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads the chosen one back into
    // addr.
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(m_listenFd, 128) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        fatal("bind/listen");
    m_port = ntohs(addr.sin_port);
    // Started last, once m_port and m_sslContext are set, since the accept and connection threads
    // read them.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer()
{
    // stop() joins every connection thread first, because those threads use the SSL context freed
    // next.
    stop();
    if (m_sslContext)
        SSL_CTX_free(static_cast<SSL_CTX*>(m_sslContext));
    if (!m_caFile.empty())
        std::remove(m_caFile.c_str());
}

std::string FaultServer::origin() const
{
    return std::string(m_scheme == Scheme::Https ? "https" : "http")
        + "://127.0.0.1:" + std::to_string(m_port);
}

void FaultServer::serve(const std::string& path, Reply reply)
{
    // A single reply is a script of one, so it repeats for every request.
    script(path, { std::move(reply) });
}

void FaultServer::script(const std::string& path, std::vector<Reply> replies)
{
    std::lock_guard lock(m_mutex);
    // Replacing a route restarts its served count at 0, so a new script begins at replies[0] even
    // for a path asked before; counts and recorded heads are kept.
    m_routes[path] = Route { std::move(replies), 0 };
}

int FaultServer::requests(const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_counts.find(path);
    return it == m_counts.end() ? 0 : it->second;
}

int FaultServer::totalRequests() const
{
    std::lock_guard lock(m_mutex);
    int total = 0;
    // Unknown paths are counted too, because answer() counts before it looks up the route.
    for (const auto& [path, count] : m_counts)
        total += count;
    return total;
}

std::string FaultServer::lastRequest(const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_requestHeads.find(path);
    return it == m_requestHeads.end() || it->second.empty() ? std::string() : it->second.back();
}

std::vector<std::string> FaultServer::requestHeads(const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_requestHeads.find(path);
    return it == m_requestHeads.end() ? std::vector<std::string>() : it->second;
}

void FaultServer::stop()
{
    {
        std::lock_guard lock(m_mutex);
        // Later calls return here, which makes stop() idempotent and the destructor's call
        // harmless after an explicit one.
        if (m_stopping)
            return;
        m_stopping = true;
    }
    // Wakes replies waiting in waitForRelease or sleepUnlessStopped so that they give up.
    m_stopped.notify_all();
    ::shutdown(m_listenFd, SHUT_RDWR);
    // The accept thread is joined before m_open and m_threads are taken, so no connection can be
    // added after the swap.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    ::close(m_listenFd);
    // The lists are moved out under the lock and handled without it; the connection threads being
    // joined take m_mutex themselves, so holding it here would block them.
    std::vector<std::shared_ptr<Connection>> open;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        open.swap(m_open);
        threads.swap(m_threads);
    }
    // Interrupting every socket first lets threads blocked in reads or writes return, so the joins
    // below can finish.
    for (auto& connection : open)
        connection->interrupt();
    for (auto& thread : threads)
        thread.join();
}

void FaultServer::release()
{
    {
        std::lock_guard lock(m_mutex);
        // m_released is never cleared, so replies held later also go straight through.
        m_released = true;
    }
    m_stopped.notify_all();
}

bool FaultServer::waitForRelease()
{
    std::unique_lock lock(m_mutex);
    m_stopped.wait(lock, [this] { return m_stopping || m_released; });
    // True when released; false once stop() has begun, even after an earlier release.
    return !m_stopping;
}

int FaultServer::closedAfter(const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_closedAfter.find(path);
    return it == m_closedAfter.end() ? 0 : it->second;
}

bool FaultServer::sleepUnlessStopped(double seconds)
{
    std::unique_lock lock(m_mutex);
    // The predicate form returns true when m_stopping became true before the time ran out, so this
    // is true after a full sleep and false when stop() cut it short.
    return !m_stopped.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_stopping; });
}

void FaultServer::acceptLoop()
{
    for (;;) {
        // Blocks until a client connects or stop() shuts the listener down; the failure that
        // follows ends the loop.
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // the listener was shut down
        }
        // Headers and body go out in separate writes; without this, delayed ACKs cost 40 ms each.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        // The lock is held for the rest of the iteration, so the m_stopping check and the
        // registration cannot interleave with stop() setting the flag.
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            ::close(fd);
            return;
        }
        ++m_connections;
        m_open.push_back(connection);
        // Open: the client has not closed its end (whether or not this server's thread has read
        // that yet).
        int open = 0;
        // peerOpen locks each connection's mutex while m_mutex is held; handle() releases the
        // connection mutex in close() before taking m_mutex, so the two locks are never taken in
        // the opposite order.
        for (const auto& each : m_open)
            open += each->peerOpen();
        raisePeak(m_peakOpen, open);
        // The thread's own shared_ptr keeps the Connection alive for as long as handle runs.
        m_threads.emplace_back([this, connection] { handle(connection); });
    }
}

void FaultServer::raisePeak(std::atomic<int>& peak, int now)
{
    int seen = peak.load();
    // On failure, compare_exchange_weak reloads the current peak into seen; the loop ends when now
    // no longer exceeds it or the store succeeds, so a peak of 3 with now 5 becomes 5, and a peak
    // of 6 stays.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) { }
}

void FaultServer::handle(std::shared_ptr<Connection> connection)
{
    // A failed handshake closes the connection without touching closedAfter; clearing the error
    // queue keeps its entries out of later OpenSSL calls on this thread.
    if (m_sslContext) {
        connection->ssl = SSL_new(static_cast<SSL_CTX*>(m_sslContext));
        if (!connection->ssl || SSL_set_fd(connection->ssl, connection->fd) != 1
            || SSL_accept(connection->ssl) != 1) {
            ERR_clear_error();
            connection->close();
            return;
        }
    }
    for (;;) {
        size_t end;
        // Bytes after the blank line, such as a pipelined next request, stay in pending for the
        // next pass.
        while ((end = connection->pending.find("\r\n\r\n")) == std::string::npos) {
            // More than 64 KiB without a blank line, or end of stream, an error or an interrupt,
            // ends the connection.
            if (connection->pending.size() > 65536 || !connection->readMore()) {
                connection->close();
                std::lock_guard lock(m_mutex);
                // paths is a set, so each distinct path on the connection counts once; a client
                // that leaves before any request adds nothing.
                for (const std::string& path : connection->paths)
                    ++m_closedAfter[path];
                return;
            }
        }
        // The head keeps its last header's CRLF, so every header line in it ends with a terminator
        // for headerValue and headerIn; the blank line is removed from pending.
        std::string head = connection->pending.substr(0, end + 2);
        connection->pending.erase(0, end + 4);

        size_t lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        // The target lies between the first two spaces of "METHOD target VERSION"; a line without
        // two spaces closes the connection uncounted.
        size_t first = line.find(' ');
        size_t second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            connection->close();
            return;
        }
        std::string target = line.substr(first + 1, second - first - 1);
        // A request sent to a proxy names the whole address; the server answers it as the proxy
        // that passes it on, by its path.
        if (target.rfind("http://", 0) == 0) {
            const size_t slash = target.find('/', 7);
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
        // Dropping the query makes "/a?x=1" and "/a" share one route and one set of counts.
        std::string path = target.substr(0, target.find('?'));
        connection->paths.insert(path);
        // m_answering is atomic and counted outside the mutex; the peak is raised with the value
        // just incremented.
        raisePeak(m_peakAnswering, ++m_answering);
        const bool goOn = answer(*connection, path, head);
        --m_answering;
        if (!goOn) {
            connection->close();
            return;
        }
    }
}

// Returns whether the connection may carry another request. The mutex is held only while the reply
// is picked and the request recorded, so slow sends do not block other connections or the
// accessors.
bool FaultServer::answer(Connection& connection, const std::string& path, const std::string& head)
{
    Reply reply;
    {
        std::lock_guard lock(m_mutex);
        ++m_counts[path];
        m_requestHeads[path].push_back(head);
        auto it = m_routes.find(path);
        // An unknown path or an empty script gets a 404, which is still counted and recorded.
        if (it == m_routes.end() || it->second.replies.empty()) {
            reply = Reply::withStatus(404, "not found");
        } else {
            Route& route = it->second;
            // Past the end of the script the last reply repeats: with 3 replies and served at 4,
            // index is min(4, 2) = 2.
            size_t index = std::min<size_t>(size_t(route.served), route.replies.size() - 1);
            reply = route.replies[index];
            ++route.served;
        }
    }

    // headerValue lowers its result, so "Close" matches as well.
    const bool clientCloses = headerValue(head, "Connection") == "close";
    std::string body = std::move(reply.body);
    const std::string range = headerValue(head, "Range");
    // Only the open-ended "bytes=N-" form on a 200 with ranges set is honoured; any other Range
    // gets the whole body.
    if (reply.ranges && reply.status == 200 && range.rfind("bytes=", 0) == 0 && range.back() == '-') {
        // strtoull stops at the '-', so "bytes=4-" gives 4.
        const uint64_t from = std::strtoull(range.c_str() + 6, nullptr, 10);
        std::string etag;
        for (const auto& [name, value] : reply.headers) {
            if (lower(name) == "etag")
                etag = lower(value);
        }
        const std::string ifRange = headerValue(head, "If-Range");
        // For a 10-byte body and "bytes=4-": status 206, "Content-Range: bytes 4-9/10", and the 6
        // remaining bytes. When from is 10 or more, or If-Range names another tag, a 200 with the
        // whole body is sent.
        if (from < body.size() && (ifRange.empty() || ifRange == etag)) {
            reply.status = 206;
            reply.headers.emplace_back("Content-Range",
                "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/"
                    + std::to_string(body.size()));
            body.erase(0, size_t(from));
        }
    }
    std::string extra;
    // Compression comes after the range slice, so the encoded range is what is sent, and
    // Content-Length below uses the encoded size.
    if (reply.gzip && headerValue(head, "Accept-Encoding").find("gzip") != std::string::npos) {
        body = gzipEncode(body);
        extra += "Content-Encoding: gzip\r\n";
    }
    for (const auto& [name, value] : reply.headers)
        extra += name + ": " + value + "\r\n";
    const bool cut = reply.sendBytes.has_value();
    // Any of these ends the connection after this reply, and the response announces it with
    // Connection: close.
    const bool closeAfter = clientCloses || reply.endless || cut || reply.contentLength.has_value();

    std::string response
        = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    response += "Content-Type: application/octet-stream\r\n";
    if (!reply.endless)
        response += "Content-Length: " + std::to_string(reply.contentLength.value_or(body.size())) + "\r\n";
    response += extra;
    if (closeAfter)
        response += "Connection: close\r\n";
    response += "\r\n";
    if (!connection.writeAll(response))
        return false;

    if (reply.endless) {
        const std::string chunk(65536, 'x');
        // Sends 64 KiB chunks until a write fails, when the client leaves or stop() interrupts the
        // socket, or until stop is seen between chunks.
        while (connection.writeAll(chunk)) {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
        }
        return false;
    }

    // A held reply waits after the headers, before any body byte; a stop during the wait drops the
    // connection.
    if (reply.held && !waitForRelease())
        return false;
    // With sendBytes 5 the limit on a 10-byte body is 5; with sendBytes 20 it stays 10.
    const size_t limit = cut ? std::min(*reply.sendBytes, body.size()) : body.size();
    size_t pos = 0;
    if (reply.stallSeconds > 0 || reply.holdUntil) {
        // stallAfter is capped at the limit, so a cut reply never sends more before the pause than
        // it would in total.
        size_t before = std::min(reply.stallAfter, limit);
        if (!connection.writeAll(body.data(), before))
            return false;
        pos = before;
        if (reply.stallSeconds > 0 && !sleepUnlessStopped(reply.stallSeconds))
            return false;
        // holdUntil is asked every 5 ms, and stop() ends the wait.
        while (reply.holdUntil && !reply.holdUntil()) {
            if (!sleepUnlessStopped(0.005))
                return false;
        }
    }
    if (reply.slowChunk > 0) {
        while (pos < limit) {
            size_t n = std::min(reply.slowChunk, limit - pos);
            if (!connection.writeAll(body.data() + pos, n))
                return false;
            pos += n;
            // No pause follows the last chunk.
            if (pos < limit && !sleepUnlessStopped(reply.slowIntervalMs / 1000.0))
                return false;
        }
    } else if (!connection.writeAll(body.data() + pos, limit - pos)) {
        return false;
    }
    // The reset flag is set only after the cut body is out; cut also makes closeAfter true, so
    // handle() calls close() at once, and close() applies the zero linger.
    if (cut && reply.cut == Reply::Cut::Reset)
        connection.reset = true;
    // True keeps the connection open for the client's next request.
    return !closeAfter;
}

} // namespace tarvo2::test
