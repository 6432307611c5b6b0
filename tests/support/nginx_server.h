#pragma once

#include "support/temp_dir.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarvo2::test {

// A real nginx (/usr/sbin/nginx) serving a folder as static files on a free 127.0.0.1 port, run as
// the current user (also root) with its configuration, logs, pid file and temporary folders in a
// private temporary folder. Started by the constructor, stopped by the destructor.
class NginxServer {
public:
    // One request from the access log.
    struct Request {
        std::string method;
        std::string uri; // the path without the query
        int status = 0;
        uint64_t bytes = 0; // body bytes sent
        std::string protocol; // "HTTP/1.1", "HTTP/2.0"
        uint64_t connection = 0; // the serial number of the connection it came on
    };
    // Plain HTTP, or HTTPS offering HTTP/2 (by ALPN) with a certificate of a throwaway CA.
    enum class Scheme { Http, Https };

    // Starts serving `root`, with `serverConfig` (nginx directives, e.g. a location with a
    // limit_rate) added to the server block. On failure the test gets a failure with nginx's
    // error log and running() is false.
    explicit NginxServer(std::string root, std::string serverConfig = {});
    // Serves `root` on `port`, which the test chose beforehand (for an address that must refuse
    // connections until the server starts); one attempt.
    NginxServer(std::string root, std::string serverConfig, int port);
    // Serves `root` with `scheme`. An empty `root` serves nothing of its own: `serverConfig` then
    // holds the server's "location /" (e.g. a proxy_pass).
    NginxServer(std::string root, std::string serverConfig, Scheme scheme);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool running() const { return m_pid > 0; }
    // Ends nginx at once (SIGKILL), as a machine that fails: its connections close without a
    // word (no GOAWAY), and its port refuses from then on.
    void kill();
    int port() const { return m_port; }
    // "http://127.0.0.1:PORT" (https for Scheme::Https), the origin for VUREK2_LAUNCHER_BASE.
    std::string base() const;
    // The CA's PEM for SSL_CERT_FILE (Scheme::Https only; empty otherwise).
    std::string caFile() const;

    // The requests logged so far, in the order they finished. nginx writes a request's line as
    // soon as it has handed the last byte to the system, before a client can act on the answer.
    std::vector<Request> requests() const;
    // How many logged requests have a path that starts with `prefix`.
    size_t countRequests(std::string_view prefix) const;
    std::string errorLog() const;

private:
    bool startOnce(int port, bool& portTaken);
    void start();
    void stop();

    std::string m_root;
    std::string m_serverConfig;
    Scheme m_scheme = Scheme::Http;
    TempDir m_work;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace tarvo2::test
