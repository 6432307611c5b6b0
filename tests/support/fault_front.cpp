#include "support/fault_front.h"

namespace tarvo2::test {

const char* wireName(Wire wire)
{
    return wire == Wire::Http2 ? "http2" : "http1";
}

void PrintTo(Wire wire, std::ostream* out)
{
    *out << wireName(wire);
}

FaultFront::FaultFront(FaultServer& server, Wire wire)
    : m_server(server)
    , m_wire(wire)
{
    if (wire != Wire::Http2)
        return;
    // proxy_buffering off: the bytes go on as the origin sends them, so that a slow, stalled or
    // endless body stays one. proxy_next_upstream off: a failed request is not sent again.
    const std::string location = "    location / {\n"
                                 "      proxy_pass http://127.0.0.1:"
        + std::to_string(server.port())
        + ";\n"
          "      proxy_http_version 1.1;\n"
          "      proxy_buffering off;\n"
          "      proxy_next_upstream off;\n"
          "      proxy_redirect off;\n"
          "    }\n";
    m_edge = std::make_unique<NginxServer>(std::string(), location, NginxServer::Scheme::Https);
}

std::string FaultFront::origin() const
{
    return m_edge ? m_edge->base() : m_server.origin();
}

std::string FaultFront::caFile() const
{
    return m_edge ? m_edge->caFile() : m_server.caFile();
}

bool FaultFront::running() const
{
    return !m_edge || m_edge->running();
}

void FaultFront::vanish()
{
    if (m_edge)
        m_edge->kill();
    else
        m_server.stop();
}

std::vector<std::string> FaultFront::protocols() const
{
    std::vector<std::string> protocols;
    if (m_edge)
        for (const NginxServer::Request& request : m_edge->requests())
            protocols.push_back(request.protocol);
    return protocols;
}

} // namespace tarvo2::test
