#pragma once

#include "core/base/failure.h"
#include "core/net/network_settings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvo2 {

// What identifies one version of a resource: the server's ETag and Last-Modified headers, as
// sent. Empty fields: not given.
struct Validators {
    std::string etag;
    std::string lastModified;

    bool empty() const { return etag.empty() && lastModified.empty(); }
    bool operator==(const Validators&) const = default;
};

// Request settings. The time-outs are idle time-outs: a transfer that keeps moving at least one
// byte per second never times out, however long it takes.
struct HttpOptions {
    int idleTimeoutSeconds = 30;
    int connectTimeoutSeconds = 30;
    bool ignoreCache = true; // sends no-cache request headers
    uint64_t maxBytes = uint64_t(256) << 20; // a longer body fails the request
    // httpGet only: room to leave behind the body in its buffer (a parser's padding). The buffer
    // is sized once from the response's Content-Length (capped by maxBytes) with this room, so
    // that the body is neither moved while it arrives nor copied for the parser.
    size_t spareBytes = 0;
    const std::atomic<bool>* cancel = nullptr; // set to abort the transfer
    // Downloads only: body bytes of the wanted response are added here as they reach the file,
    // so that progress can follow a large file. They stay counted when the transfer fails.
    std::atomic<uint64_t>* received = nullptr;
    // The bandwidth cap that the body bytes take from (shared with other transfers); none: no cap.
    std::shared_ptr<RateLimiter> limiter;
    // Downloads only: resume. The file already holds this many bytes of the body (its first
    // bytes, from an earlier transfer); the request asks for the rest ("Range"), with "If-Range"
    // when `keptValidators` has a usable one. A 206 whose Content-Range continues exactly there and
    // ends at maxBytes (the file's whole length), and whose validators did not change, appends to
    // the file after its kept bytes have been read back into the digest; a 200 starts the file
    // over from its first byte. See DownloadResult::rangeRefused.
    uint64_t resumeFrom = 0;
    Validators keptValidators;
    // Downloads only: called once the response whose body goes to the file has begun, with its
    // validators, before its first byte is written (so that they can be recorded beside the file).
    std::function<void(const Validators&)> onBodyStart;
    // GET into memory only: a conditional request. With validators it sends If-None-Match and
    // If-Modified-Since, and a 304 answers "not modified"; without, a 304 is a failure like any
    // status other than 200.
    Validators ifChanged;
    // The proxies to go through. libcurl's own reading of the environment is not used: what is
    // not given here is reached directly.
    ProxySettings proxies;
};

// Every request below blocks the calling thread while it runs on the process's transfer engine
// (transfer_engine.h), whichever thread makes it: requests to one server share its connections.

// GET into memory. Status 200 gives the body; anything else the failure (an HttpStatus failure for
// another status).
Outcome<std::string> httpGet(const std::string& url, const HttpOptions& options);

struct HttpReply {
    bool notModified = false; // a 304 to a conditional request: no body
    std::string body; // the body of a 200
    Validators validators; // of the 200, or those the 304 repeated
    std::string date; // the response's Date header, as sent
};
// GET into memory, also conditional (HttpOptions::ifChanged).
Outcome<HttpReply> httpFetch(const std::string& url, const HttpOptions& options);

struct DownloadResult {
    // None when the status was 200 and the whole body was written to the file. A body that grew
    // past maxBytes and was cut off fails with TooLong; a failure to write the file, or a cancelled
    // transfer, with a kind that isLocal().
    std::optional<Failure> failure;
    uint64_t bytes = 0; // body bytes in the file, the kept ones of a resumed download included
    std::string sha256; // lowercase hex digest of those bytes (when transferred)
    bool resumed = false; // the kept bytes were continued (a 206); otherwise the file was
                          // started over
    // A resumed request answered with a 206 that does not continue the kept bytes as asked (another
    // range, another length, changed validators, no body): the kept bytes must not be used again.
    bool rangeRefused = false;
    Validators validators; // of the response whose body went to the file

    bool transferred() const { return !failure; }
};

// GET streamed into the open, empty file `fd`, hashed in the same pass. The caller owns the
// descriptor (it is neither closed nor rewound) and discards the file on any failure. A body
// longer than options.maxBytes stops the transfer.
DownloadResult httpDownload(const std::string& url, int fd, const HttpOptions& options);

// Whether the server of `url` answered over HTTP/2, so that requests to it share one connection.
bool multiplexedServer(const std::string& url);

// Closes the connections kept open for the next request, once no request runs.
void closeIdleConnections();

// A transfer failure from libcurl's result code (and the system's reason for a failed connection).
Failure transportFailure(int curlCode, int systemError = 0);

} // namespace tarvo2
