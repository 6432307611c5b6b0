#include "core/net/http.h"

#include "core/base/digest.h"
#include "core/base/env.h"
#include "core/base/large_memory.h"
#include "core/net/transfer_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tarvo2 {

namespace {

constexpr int kMaxRedirects = 10;
// A non-200 body is read and thrown away so that the connection stays usable; past this much the
// transfer is cut instead (the connection is lost, the outcome stays "HTTP %ld").
constexpr uint64_t kDiscardLimit = 1 << 20;
// Past this many new bytes of a file, its write-back to the disk is started.
constexpr uint64_t kWritebackChunk = uint64_t(8) << 20;
// Receive buffer for large file downloads: libcurl's default of 16 KiB costs a read, a write and a
// digest update for every 16 KiB of a large file. 512 KiB is the most libcurl accepts. Each
// transfer holds its buffer while it runs, and a hundred may run at once: only a few large
// files get the largest, other files of some size a middling one.
constexpr long kFileBufferBytes = 512 * 1024;
constexpr uint64_t kLargeFileBytes = uint64_t(4) << 20;
constexpr int kLargeBuffers = 8;
constexpr long kMiddleBufferBytes = 64 * 1024;
constexpr uint64_t kMiddleFileBytes = 256 * 1024;
std::atomic<int> g_largeBuffers { 0 };
// The smallest receive buffer libcurl takes.
constexpr uint64_t kMinBufferBytes = 1024;

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const char* line)
    {
        curl_slist* next = curl_slist_append(list, line);
        if (!next)
            return false;
        list = next;
        return true;
    }
};

} // namespace

namespace {

bool isRedirectStatus(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasPrefixIgnoringCase(const std::string& text, const char* prefix)
{
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size())
            return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// Everything a transfer's callbacks share with the code that runs it.
struct Transfer {
    CURL* curl = nullptr;
    const HttpOptions* options = nullptr;

    // Sink: memory, or a file that the caller opened and owns.
    std::string* memory = nullptr;
    int fd = -1;
    Sha256* digest = nullptr;
    // A file's body goes through here to the thread that runs the download.
    BodyQueue* body = nullptr;
    uint64_t written = 0; // bytes of the file written (on that thread)
    // A resumed download: the digest of the kept bytes, made before the request (a 206 goes on
    // with it), or why they could not be read.
    Sha256* keptDigest = nullptr;
    int keptError = 0;

    // Per response.
    Validators validators;
    std::string contentRange;
    std::string date;
    bool statusKnown = false;
    bool bodyWanted = false;
    long status = 0;
    uint64_t discarded = 0;
    bool discardCut = false;

    // Whole request.
    uint64_t bytes = 0;
    uint64_t writebackStarted = 0; // bytes of the file handed to the disk so far
    bool tooLong = false;
    bool notModified = false;
    bool resumed = false;
    bool rangeRefused = false;
    int diskErrno = 0;
    bool cancelled = false;
    bool idle = false;
    curl_off_t lastSeen = -1;
    std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
    bool largeBuffer = false; // holds one of the kLargeBuffers

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer()
    {
        if (largeBuffer)
            g_largeBuffers.fetch_sub(1, std::memory_order_relaxed);
    }

    bool takeLargeBuffer()
    {
        if (largeBuffer)
            return true;
        if (g_largeBuffers.fetch_add(1, std::memory_order_relaxed) < kLargeBuffers)
            return largeBuffer = true;
        g_largeBuffers.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }

    // The capacity for the body in memory when `more` bytes arrive that do not fit: the length
    // the response announced (within maxBytes) when that holds them, else twice the body so far,
    // each with the spare room behind it.
    size_t bodyRoom(size_t more) const
    {
        const uint64_t needed = uint64_t(memory->size()) + more;
        uint64_t want = std::max<uint64_t>(needed, uint64_t(memory->size()) * 2);
        curl_off_t announced = -1;
        if (memory->empty()
            && curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK
            && announced > 0 && uint64_t(announced) >= needed)
            want = uint64_t(announced);
        want = std::max(std::min(want, options->maxBytes), needed);
        return size_t(want) + options->spareBytes;
    }

    bool writeAll(const char* data, size_t size)
    {
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                diskErrno = errno;
                return false;
            }
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    void startResponse()
    {
        lastSeen = -1;
        lastMove = std::chrono::steady_clock::now();
        validators = {};
        contentRange.clear();
        date.clear();
        statusKnown = false;
        bodyWanted = false;
        status = 0;
        discarded = 0;
        discardCut = false;
    }
};

// Whether "bytes START-END/TOTAL" continues a file at `from` to its end at `total`.
bool continuesAt(const std::string& contentRange, uint64_t from, uint64_t total)
{
    unsigned long long start = 0, end = 0, length = 0;
    int consumed = 0;
    if (std::sscanf(contentRange.c_str(), "bytes %llu-%llu/%llu%n", &start, &end, &length, &consumed) != 3
        || size_t(consumed) != contentRange.size())
        return false;
    return start == from && length == total && end + 1 == length;
}

// Whether a validator the server sends now differs from the one it sent for the kept bytes.
bool changed(const std::string& kept, const std::string& now)
{
    return !kept.empty() && !now.empty() && kept != now;
}

// Adds the first `length` bytes of the file to the digest, on the calling thread (not the
// network thread, where every other transfer would wait for the disk); 0 or the errno.
int hashKeptBytes(int fd, Sha256& digest, uint64_t length)
{
    std::vector<char> buffer(1 << 20);
    for (uint64_t at = 0; at < length;) {
        const ssize_t n
            = ::pread(fd, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), length - at)), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO; // a kept file shorter than it was
        if (!digest.update(buffer.data(), size_t(n)))
            return ENOMEM;
        at += uint64_t(n);
    }
    return 0;
}

// The first body bytes of a download's response: decides where they go. False stops the transfer.
bool startFileBody(Transfer* t)
{
    const HttpOptions& options = *t->options;
    const uint64_t from = options.resumeFrom;
    if (t->status == 206) {
        if (!continuesAt(t->contentRange, from, options.maxBytes)
            || changed(options.keptValidators.etag, t->validators.etag)
            || changed(options.keptValidators.lastModified, t->validators.lastModified)) {
            t->rangeRefused = true;
            return false;
        }
        if (!t->keptDigest || t->keptError) {
            t->diskErrno = t->keptDigest ? t->keptError : ENOMEM;
            return false;
        }
        t->digest = t->keptDigest;
        t->resumed = true;
        t->bytes = from;
        t->written = from;
        t->writebackStarted = from;
        if (options.received)
            options.received->fetch_add(from, std::memory_order_relaxed);
    }
    // The file continues after the kept bytes, or starts over: nothing beyond stays. (A file
    // without kept bytes is empty already.)
    if (from > 0
        && (::ftruncate(t->fd, off_t(t->bytes)) != 0 || ::lseek(t->fd, off_t(t->bytes), SEEK_SET) < 0)) {
        t->diskErrno = errno;
        return false;
    }
    if (options.onBodyStart)
        options.onBodyStart(t->validators);
    return true;
}

size_t onWrite(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->statusKnown) {
        if (curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status) != CURLE_OK)
            t->status = 0;
        t->statusKnown = true;
        // A 206 only answers a request for the rest of a kept file.
        t->bodyWanted = t->status == 200 || (t->status == 206 && t->fd >= 0 && t->options->resumeFrom > 0);
        if (t->fd >= 0 && t->bodyWanted && !startFileBody(t))
            return 0;
    }
    if (!t->bodyWanted) {
        t->discarded += n;
        if (t->discarded > kDiscardLimit) {
            t->discardCut = true;
            return 0;
        }
        return n;
    }
    if (n > t->options->maxBytes - t->bytes) {
        t->tooLong = true;
        return 0;
    }
    // The thread that writes the file failed, or has not caught up yet.
    if (t->body && t->body->refused())
        return 0;
    if (t->body && t->body->full())
        return CURL_WRITEFUNC_PAUSE;
    // Holding the bytes back holds back the reading from the connection, so the sender slows
    // down to the cap too.
    if (t->options->limiter && !t->options->limiter->take(n, t->options->cancel)) {
        t->cancelled = true;
        return 0;
    }
    if (t->memory) {
        std::string& body = *t->memory;
        if (body.capacity() - body.size() < n + t->options->spareBytes) {
            body.reserve(t->bodyRoom(n));
            preferHugePages(body.data() + body.size(), body.capacity() - body.size());
        }
        body.append(data, n);
    } else {
        t->body->push(data, n);
    }
    t->bytes += n;
    return n;
}

// Bytes of a file's body, on the thread that runs the download: written, hashed and counted.
bool consumeFileBody(Transfer* t, const char* data, size_t n)
{
    if (!t->writeAll(data, n))
        return false;
    if (!t->digest->update(data, n)) {
        t->diskErrno = ENOMEM;
        return false;
    }
    t->written += n;
    if (t->options->received)
        t->options->received->fetch_add(n, std::memory_order_relaxed);
    // A large file goes to the disk while it arrives, so that its sync before it is placed finds
    // little left to write. Starting the write-back does not wait for it.
    if (t->written - t->writebackStarted >= kWritebackChunk) {
        ::sync_file_range(t->fd, off64_t(t->writebackStarted), off64_t(t->written - t->writebackStarted),
            SYNC_FILE_RANGE_WRITE);
        t->writebackStarted = t->written;
    }
    return true;
}

// The value of a header line "Name: value\r\n" when it has that name (given in lower case),
// without the white space around it.
std::optional<std::string> headerValue(std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() || line[name.size()] != ':')
        return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = line[i] >= 'A' && line[i] <= 'Z' ? char(line[i] - 'A' + 'a') : line[i];
        if (c != name[i])
            return std::nullopt;
    }
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty()
        && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return std::string(value);
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // A validator longer than this is no validator but an attack on the memory of the kept copy.
    constexpr size_t kMaxValidator = 1024;
    if (auto etag = headerValue(line, "etag"); etag && etag->size() <= kMaxValidator)
        t->validators.etag = std::move(*etag);
    else if (auto modified = headerValue(line, "last-modified");
             modified && modified->size() <= kMaxValidator)
        t->validators.lastModified = std::move(*modified);
    else if (auto range = headerValue(line, "content-range"); range && range->size() <= kMaxValidator)
        t->contentRange = std::move(*range);
    else if (auto date = headerValue(line, "date"); date && date->size() <= kMaxValidator)
        t->date = std::move(*date);
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    if (t->options->cancel && t->options->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    // libcurl's own low-speed check averages over a few seconds; this one aborts after exactly
    // idleTimeoutSeconds without a single new byte, however fast the transfer was before.
    auto now = std::chrono::steady_clock::now();
    if (dlnow != t->lastSeen) {
        t->lastSeen = dlnow;
        t->lastMove = now;
    } else if (now - t->lastMove >= std::chrono::seconds(t->options->idleTimeoutSeconds)) {
        t->idle = true;
        return 1;
    }
    return 0;
}

// Whether a failed transfer through `proxy` failed at the proxy: its name did not resolve, it
// could not be reached, it refused the tunnel or broke the proxy protocol. Through a proxy the
// only connection made is the one to the proxy.
bool proxyFailed(CURL* curl, CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return true;
    case CURLE_OPERATION_TIMEDOUT: {
        // Timed out before the connection to the proxy stood.
        curl_off_t connected = 0;
        return curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0;
    }
    default: {
        long tunnel = 0;
        return curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &tunnel) == CURLE_OK && tunnel >= 300;
    }
    }
}

// libcurl's failure, with the operating system's reason for a failed connection, and the proxy
// when it was the proxy that failed.
Failure failureOf(CURL* curl, CURLcode code, const std::string& proxy)
{
    long osErrno = 0;
    if (code != CURLE_COULDNT_CONNECT || curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK)
        osErrno = 0;
    Failure failure = transportFailure(code, int(osErrno));
    if (!proxy.empty() && proxyFailed(curl, code)) {
        failure.proxy = proxyDisplayName(proxy);
        long tunnel = 0;
        if (curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &tunnel) == CURLE_OK && tunnel >= 300)
            failure.httpStatus = tunnel;
    }
    return failure;
}

bool setup(CURL* curl, Transfer& t, const HttpOptions& options, const HeaderList& headers)
{
    const long idle = options.idleTimeoutSeconds > 0 ? options.idleTimeoutSeconds : 1;
    const long connect = options.connectTimeoutSeconds > 0 ? options.connectTimeoutSeconds : 1;
    bool ok = true;
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    // HTTP/2 where the server offers it (over TLS); the engine then has every request to that
    // server share one connection.
    set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS)));
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    // Redirects are followed by hand, one hop at a time, so that each hop's scheme is checked.
    set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, ""));
    set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect));
    // Idle time-out, never a total one: a large download that keeps moving may take as long as
    // it needs.
    set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idle));
    set(curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L));
    set(curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tarvo2Launcher"));
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t));
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t));
    set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    // Only an optimisation, so a refusal is not a failure: libcurl 7.88 refuses it on a handle
    // whose previous transfer failed early, and that transfer then runs with the default buffer.
    // Under a bandwidth cap the buffer holds about a tenth of a second's worth, so that the bytes
    // pass in small steps rather than in bursts of half a megabyte.
    long buffer = 0;
    if (t.fd >= 0 && options.maxBytes >= kLargeFileBytes && t.takeLargeBuffer())
        buffer = kFileBufferBytes;
    else if (t.fd >= 0 && options.maxBytes >= kMiddleFileBytes)
        buffer = kMiddleBufferBytes;
    if (options.limiter)
        buffer = long(std::clamp<uint64_t>(options.limiter->bytesPerSecond() / 10, kMinBufferBytes,
            uint64_t(buffer ? buffer : kFileBufferBytes)));
    if (buffer)
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, buffer);
    if (auto caFile = envValue("SSL_CERT_FILE"))
        set(curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str()));
    return ok;
}

// The request's own header lines: no cached answer, the validators of a conditional request,
// and for a ranged one the rest of a kept file, but only if it is still the same file (If-Range
// takes a strong ETag or a date). False when memory ran out.
bool addRequestHeaders(HeaderList& headers, const HttpOptions& options, bool ranged)
{
    if (options.ignoreCache && (!headers.add("Cache-Control: no-cache") || !headers.add("Pragma: no-cache")))
        return false;
    // A validator that would end the header line early is not sent.
    auto oneLine = [](const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; };
    const Validators& known = options.ifChanged;
    if (!known.etag.empty() && oneLine(known.etag) && !headers.add(("If-None-Match: " + known.etag).c_str()))
        return false;
    if (!known.lastModified.empty() && oneLine(known.lastModified)
        && !headers.add(("If-Modified-Since: " + known.lastModified).c_str()))
        return false;
    if (ranged) {
        const Validators& kept = options.keptValidators;
        std::string ifRange;
        if (!kept.etag.empty() && kept.etag.rfind("W/", 0) != 0)
            ifRange = kept.etag;
        else
            ifRange = kept.lastModified;
        if (!headers.add(("Range: bytes=" + std::to_string(options.resumeFrom) + "-").c_str())
            || (!ifRange.empty() && oneLine(ifRange) && !headers.add(("If-Range: " + ifRange).c_str())))
            return false;
    }
    return true;
}

// Why the transfer that just ended failed on its way, before its status is read: the launcher
// ending, silence, too many bytes, a refused range, the disk, or libcurl's own result.
std::optional<Failure> transferFailure(CURL* curl, const Transfer& t, CURLcode rc, const std::string& proxy)
{
    if (t.cancelled)
        return Failure::of(FailureKind::Cancelled);
    if (t.idle)
        return transportFailure(CURLE_OPERATION_TIMEDOUT);
    if (t.tooLong)
        return Failure::of(FailureKind::TooLong);
    if (t.rangeRefused)
        return transportFailure(CURLE_RANGE_ERROR);
    if (t.diskErrno)
        return Failure::disk(t.diskErrno);
    // Over HTTP/2 a server that cannot finish an answer it has begun (its origin broke off, say)
    // resets the stream: for the player that is a transfer cut off midway, as an early close is
    // over HTTP/1.1, and no fault of the protocol. A reset before any answer stays one.
    long status = 0;
    if (rc == CURLE_HTTP2_STREAM && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK
        && status > 0)
        return transportFailure(CURLE_PARTIAL_FILE);
    // Cutting off a long error page still leaves a complete status.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.discardCut))
        return failureOf(curl, rc, proxy);
    return std::nullopt;
}

// What a complete answer means: the body is there (neither a failure nor a next address), the
// request failed, or a redirect leads to `next`.
struct Answer {
    std::optional<Failure> failure;
    std::string next;
};

Answer judgeAnswer(CURL* curl, Transfer& t, const HttpOptions& options, bool ranged, const std::string& url,
    const std::string& proxy)
{
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        return { transportFailure(CURLE_WEIRD_SERVER_REPLY), {} };
    if (status == 200 || (status == 206 && t.resumed))
        return {};
    if (status == 206 && ranged) {
        // A 206 without a single body byte continues nothing.
        t.rangeRefused = true;
        return { transportFailure(CURLE_RANGE_ERROR), {} };
    }
    // "Not modified" answers only a question that was asked: a 304 to a plain request
    // (a confused server or cache) is a failure.
    if (status == 304 && !options.ifChanged.empty() && t.memory) {
        t.notModified = true;
        return {};
    }
    char* location = nullptr;
    if (!isRedirectStatus(status) || curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK
        || !location) {
        Failure failure = Failure::status(status);
        // 407 is the proxy's own answer: it wants a user name and password.
        if (status == 407 && !proxy.empty())
            failure.proxy = proxyDisplayName(proxy);
        return { failure, {} };
    }

    std::string next = location;
    Failure refused;
    refused.httpStatus = status;
    if (hasPrefixIgnoringCase(url, "https://") && hasPrefixIgnoringCase(next, "http://")) {
        refused.kind = FailureKind::InsecureRedirect;
        return { refused, {} };
    }
    if (!hasPrefixIgnoringCase(next, "https://") && !hasPrefixIgnoringCase(next, "http://")) {
        refused.kind = FailureKind::UnsupportedRedirect;
        return { refused, {} };
    }
    return { std::nullopt, std::move(next) };
}

// Runs the request, following redirects. Nothing on a complete 200 body.
std::optional<Failure> perform(const std::string& startUrl, const HttpOptions& options, Transfer& t)
{
    TransferEngine& engine = TransferEngine::shared();
    // A handle of its own: its buffer goes with it, while the connection stays with the engine
    // for the next request to the same server.
    const std::unique_ptr<CURL, void (*)(CURL*)> handle(engine.newHandle(), [](CURL* c) {
        if (c)
            curl_easy_cleanup(c);
    });
    CURL* curl = handle.get();
    if (!curl)
        return transportFailure(CURLE_FAILED_INIT);
    t.curl = curl;
    t.options = &options;

    const bool ranged = t.fd >= 0 && options.resumeFrom > 0;
    HeaderList headers;
    if (!addRequestHeaders(headers, options, ranged))
        return transportFailure(CURLE_OUT_OF_MEMORY);
    if (!setup(curl, t, options, headers))
        return transportFailure(CURLE_FAILED_INIT);
    // Room for a few receive buffers' worth of bytes that wait for the writing thread.
    if (t.body)
        t.body->setCapacity(t.largeBuffer              ? size_t(2 * kFileBufferBytes)
                : options.maxBytes >= kMiddleFileBytes ? size_t(2 * kMiddleBufferBytes)
                                                       : size_t(64 * 1024));
    // Byte ranges count the bytes as stored, so a ranged request asks for them unencoded.
    if (ranged && curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr) != CURLE_OK)
        return transportFailure(CURLE_FAILED_INIT);

    std::string url = startUrl;
    for (int hop = 0;; ++hop) {
        t.startResponse();
        if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK)
            return transportFailure(CURLE_URL_MALFORMAT);
        // Chosen for every hop, since a redirect may change the scheme or the host. An empty
        // proxy and an empty exception list keep libcurl from reading the environment itself.
        const std::string proxy = proxyFor(url, options.proxies);
        if (curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK
            || curl_easy_setopt(curl, CURLOPT_NOPROXY, "") != CURLE_OK)
            return transportFailure(CURLE_FAILED_INIT);
        const CURLcode rc = engine.run(curl, url, options.cancel, t.body);
        // Stopped by the engine while it waited for a connection or for bytes.
        if (rc == CURLE_ABORTED_BY_CALLBACK && options.cancel && options.cancel->load())
            t.cancelled = true;
        if (std::optional<Failure> failure = transferFailure(curl, t, rc, proxy))
            return failure;
        Answer answer = judgeAnswer(curl, t, options, ranged, url, proxy);
        if (answer.next.empty())
            return answer.failure;
        if (hop >= kMaxRedirects)
            return transportFailure(CURLE_TOO_MANY_REDIRECTS);
        url = std::move(answer.next);
    }
}

} // namespace

Outcome<HttpReply> httpFetch(const std::string& url, const HttpOptions& options)
{
    HttpReply reply;
    Transfer t;
    t.memory = &reply.body;
    if (std::optional<Failure> failure = perform(url, options, t))
        return std::move(*failure);
    reply.notModified = t.notModified;
    reply.validators = std::move(t.validators);
    reply.date = std::move(t.date);
    if (reply.notModified)
        reply.body.clear();
    if (reply.body.capacity() - reply.body.size() < options.spareBytes)
        reply.body.reserve(
            reply.body.size() + options.spareBytes); // an empty body: nothing arrived to size it
    return reply;
}

Outcome<std::string> httpGet(const std::string& url, const HttpOptions& options)
{
    HttpOptions plain = options;
    plain.ifChanged = {};
    Outcome<HttpReply> reply = httpFetch(url, plain);
    if (!reply)
        return reply.failure();
    return std::move(reply->body);
}

DownloadResult httpDownload(const std::string& url, int fd, const HttpOptions& options)
{
    DownloadResult result;
    Sha256 digest;
    if (!digest.ok()) {
        result.failure = Failure::of(FailureKind::Memory);
        return result;
    }
    Transfer t;
    t.fd = fd;
    t.digest = &digest;
    BodyQueue body([&t](const char* data, size_t size) { return consumeFileBody(&t, data, size); });
    t.body = &body;
    std::optional<Sha256> keptDigest;
    if (options.resumeFrom > 0) {
        keptDigest.emplace();
        t.keptDigest = &*keptDigest;
        t.keptError = keptDigest->ok() ? hashKeptBytes(fd, *keptDigest, options.resumeFrom) : ENOMEM;
    }
    result.failure = perform(url, options, t);
    result.bytes = t.written;
    result.resumed = t.resumed;
    result.rangeRefused = t.rangeRefused;
    result.validators = t.validators;
    if (result.failure)
        return result;
    std::optional<std::string> sha256 = t.digest->finishHex();
    if (!sha256) {
        result.failure = Failure::of(FailureKind::Memory);
        return result;
    }
    result.sha256 = std::move(*sha256);
    return result;
}

bool multiplexedServer(const std::string& url)
{
    return TransferEngine::shared().multiplexes(url);
}

void closeIdleConnections()
{
    TransferEngine::shared().closeConnections();
}

Failure transportFailure(int curlCode, int systemError)
{
    Failure failure;
    failure.kind = FailureKind::Network;
    failure.transportCode = curlCode;
    failure.systemError = systemError;
    failure.detail = curl_easy_strerror(CURLcode(curlCode));
    return failure;
}

} // namespace tarvo2
