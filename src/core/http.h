#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo2 {

// Request settings. The time-outs are idle time-outs: a transfer that keeps moving at least one
// byte per second never times out, however long it takes.
struct HttpOptions {
    int idleTimeoutSeconds = 30;
    int connectTimeoutSeconds = 30;
    bool ignoreCache = true;              // sends no-cache request headers
    uint64_t maxBytes = uint64_t(256) << 20;  // a longer body fails the request
    const std::atomic<bool>* cancel = nullptr;  // set to abort the transfer
    // Downloads only: body bytes of the wanted response are added here as they reach the file,
    // so that progress can follow a large file. They stay counted when the transfer fails.
    std::atomic<uint64_t>* received = nullptr;
};

// GET into memory. Status 200 gives the body; another status gives nullopt with "HTTP %ld";
// a transport failure gives nullopt with a Turkish description.
std::optional<std::string> httpGet(const std::string& url, const HttpOptions& options, std::string* error);

struct DownloadResult {
    bool transferred = false;   // status 200 and the whole body written to the file
    std::string error;          // set when !transferred: "HTTP %ld" or a Turkish transport text
    uint64_t bytes = 0;         // body bytes written
    std::string sha256;         // lowercase hex digest of the bytes written (when transferred)
    bool tooLong = false;       // the body grew past maxBytes and was cut off
    // The failure lies on this machine, not with the server or the network: the file could not
    // be written, or the transfer was cancelled.
    bool localFailure = false;
};

// GET streamed into the open, empty file `fd`, hashed in the same pass. The caller owns the
// descriptor (it is neither closed nor rewound) and discards the file on any failure. A body
// longer than options.maxBytes stops the transfer with tooLong.
DownloadResult httpDownload(const std::string& url, int fd, const HttpOptions& options);

// Turkish text for a failure to write a downloaded file (an errno value).
std::string diskErrorText(int err);

// Turkish text for a libcurl result code.
std::string curlErrorText(int curlCode);

}  // namespace tarvo2
