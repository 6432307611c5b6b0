#pragma once

#include "support/fault_server.h"
#include "support/nginx_server.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tarvo2::test {

// The two ways a download meets its server: HTTP/1.1, one request at a time on each connection,
// and HTTP/2 over TLS, many streams on one connection.
enum class Wire { Http1, Http2 };

// "http1" or "http2", for the names of parametrised tests.
const char* wireName(Wire wire);
// Shows the wire by its name in a test's messages.
void PrintTo(Wire wire, std::ostream* out);

// A fault server as the launcher meets it over `wire`. Over HTTP/1.1 it is the fault server
// itself. Over HTTP/2 a real nginx stands in front of it as a CDN's edge stands in front of its
// origin: TLS with HTTP/2 towards the launcher, HTTP/1.1 towards the fault server, each answer
// passed on as it arrives (no buffering), with no retries of its own and redirects as sent. So
// every fault of the fault server reaches the launcher on an HTTP/2 stream, in the form a real
// edge gives it (a body cut off at the origin becomes a reset stream, for one). The fault
// server still counts the requests and holds the replies.
class FaultFront {
public:
    FaultFront(FaultServer& server, Wire wire);
    FaultFront(const FaultFront&) = delete;
    FaultFront& operator=(const FaultFront&) = delete;

    Wire wire() const { return m_wire; }
    // The origin that the launcher is given.
    std::string origin() const;
    std::string url(const std::string& path) const { return origin() + path; }
    // The CA for SSL_CERT_FILE: the edge's, or an https fault server's own; empty for plain http.
    std::string caFile() const;
    // Whether the edge started (always true over HTTP/1.1).
    bool running() const;
    // The server goes away at once, as a machine that fails: over HTTP/2 the edge is killed (its
    // connections close without a GOAWAY), over HTTP/1.1 the fault server stops (its connections
    // close). Its port refuses from then on.
    void vanish();
    // The protocol of each request that the edge answered (none over HTTP/1.1), e.g. "HTTP/2.0".
    std::vector<std::string> protocols() const;

private:
    FaultServer& m_server;
    Wire m_wire;
    std::unique_ptr<NginxServer> m_edge;
};

} // namespace tarvo2::test
