/*
 * Runs a real nginx as a child process for a test, from a configuration written into the object's
 * own temporary folder. The constructors call start() or startOnce(): each attempt writes
 * nginx.conf, clears the error log and pid file, spawns nginx and polls until this process owns
 * the port. start() moves to a new free port only when an attempt failed because the port was
 * taken. stop() and kill() reap the child and set m_pid to -1, so either can run first and a later
 * call or the destructor does nothing. requests() reads back the access log in the format config()
 * declares.
 */
#include "support/nginx_server.h"

#include "support/fault_server.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// posix_spawn takes the environment explicitly; passing this gives nginx the test's own
// environment.
extern char** environ;

namespace tarvo2::test {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
// At most eight ports are tried, and only while each failure is a bind clash.
constexpr int kAttempts = 8;

std::string config(
    const std::string& work, const std::string& root, const std::string& serverConfig, int port, bool tls)
{
    // One process without a master: nothing changes user, so the same file works for root and for
    // anyone else, and stopping it is one signal. Every path nginx would write is inside `work`.
    std::ostringstream c;
    // The "requests" log_format writes six space-separated fields in the order requests() reads
    // them back, so a change to one must match the other.
    c << "daemon off;\n"
      << "master_process off;\n"
      << "worker_processes 1;\n"
      << "pid " << work << "/nginx.pid;\n"
      << "error_log " << work << "/error.log info;\n"
      << "events { worker_connections 128; }\n"
      << "http {\n"
      << "  types { application/json json; application/octet-stream bin; text/html html; }\n"
      << "  default_type application/octet-stream;\n"
      << "  log_format requests '$request_method $uri $status $body_bytes_sent $server_protocol "
         "$connection';\n"
      << "  access_log " << work << "/access.log requests;\n"
      << "  client_body_temp_path " << work << "/client_body;\n"
      << "  proxy_temp_path " << work << "/proxy;\n"
      << "  fastcgi_temp_path " << work << "/fastcgi;\n"
      << "  uwsgi_temp_path " << work << "/uwsgi;\n"
      << "  scgi_temp_path " << work << "/scgi;\n"
      << "  sendfile on;\n"
      << "  keepalive_timeout 30s;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << (tls ? " ssl http2" : "") << ";\n";
    // The certificate paths point into the work folder, where the Https constructor writes them
    // before starting.
    if (tls)
        c << "    ssl_certificate " << work << "/server.pem;\n"
          << "    ssl_certificate_key " << work << "/server.key;\n";
    // Without a root the server serves what its own configuration says (a proxy's location).
    if (!root.empty())
        c << "    root " << root << ";\n"
          << "    location / { }\n";
    // The extra directives come last in the server block, after the root and its "location /", so
    // they can add locations of their own.
    c << serverConfig << "\n"
      << "  }\n"
      << "}\n";
    return c.str();
}

} // namespace

NginxServer::NginxServer(std::string root, std::string serverConfig)
    : m_root(std::move(root))
    , m_serverConfig(std::move(serverConfig))
{
    start();
}

NginxServer::NginxServer(std::string root, std::string serverConfig, Scheme scheme)
    : m_root(std::move(root))
    , m_serverConfig(std::move(serverConfig))
    , m_scheme(scheme)
{
    // The certificates must exist before start(), since nginx reads them when it starts and exits
    // without them.
    if (m_scheme == Scheme::Https)
        writeTestCertificates(m_work.path());
    start();
}

void NginxServer::start()
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool portTaken = false;
        int port = freePort();
        if (port > 0 && startOnce(port, portTaken))
            return;
        // A failure other than a taken port (spawn error, nginx exiting for another reason,
        // timeout) would happen again on any port, so trying more is pointless.
        if (!portTaken)
            break;
    }
    // ADD_FAILURE does not stop the test; the constructor returns with m_pid still -1, so
    // running() is false.
    ADD_FAILURE() << "nginx did not start.\nerror.log:\n"
                  << errorLog() << "\nstderr:\n"
                  << readFile(m_work.file("stderr.log"));
}

NginxServer::NginxServer(std::string root, std::string serverConfig, int port)
    : m_root(std::move(root))
    , m_serverConfig(std::move(serverConfig))
{
    bool portTaken = false;
    // The port is fixed here, so portTaken has no use beyond the single attempt.
    if (!startOnce(port, portTaken))
        ADD_FAILURE() << "nginx did not start on port " << port << ".\nerror.log:\n"
                      << errorLog() << "\nstderr:\n"
                      << readFile(m_work.file("stderr.log"));
}

NginxServer::~NginxServer()
{
    stop();
}

bool NginxServer::startOnce(int port, bool& portTaken)
{
    writeFile(m_work.file("nginx.conf"),
        config(m_work.path(), m_root, m_serverConfig, port, m_scheme == Scheme::Https));
    // The error log is emptied so the "Address already in use" search sees only this attempt, and
    // the old pid file is removed so a previous attempt's pid cannot match.
    writeFile(m_work.file("error.log"), "");
    ::unlink(m_work.file("nginx.pid").c_str());

    // -p makes the work folder nginx's prefix, so paths it resolves relative to the prefix stay
    // inside it.
    const std::string prefix = m_work.path() + "/";
    const std::string conf = m_work.file("nginx.conf");
    const std::string errorLogPath = m_work.file("error.log");
    const std::string stderrPath = m_work.file("stderr.log");
    // -e replaces the built-in error log, which nginx opens before it reads the configuration.
    std::vector<std::string> args = { kNginx, "-p", prefix, "-c", conf, "-e", errorLogPath };
    // The argv pointers point into `args`, which must stay alive and unchanged until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, hence strerror(rc).
    int rc = posix_spawn(&pid, kNginx, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        writeFile(stderrPath, std::string("posix_spawn: ") + std::strerror(rc));
        return false;
    }

    // Ready once the port answers; a safety limit, not a timing the test depends on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG makes this a check, not a wait: a match means nginx has already exited, and this
        // call also reaps it.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            portTaken = errorLog().find("Address already in use") != std::string::npos;
            return false;
        }
        // Another test's nginx may have taken the same port a moment earlier and answer there
        // while this one still retries its bind; nginx writes its pid file only once it has bound.
        if (readFile(m_work.file("nginx.pid")) == std::to_string(pid) + "\n" && accepts(port)) {
            m_pid = pid;
            m_port = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // After the deadline nginx has been killed and reaped, and portTaken stays false, so start()
    // stops trying.
    return false;
}

void NginxServer::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the child is always reaped before m_pid
    // is cleared.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_pid = -1;
}

void NginxServer::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
    m_pid = -1;
}

std::string NginxServer::base() const
{
    return (m_scheme == Scheme::Https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port);
}

std::string NginxServer::caFile() const
{
    return m_scheme == Scheme::Https ? m_work.file("ca.pem") : std::string();
}

std::vector<NginxServer::Request> NginxServer::requests() const
{
    std::vector<Request> result;
    std::istringstream log(readFile(m_work.file("access.log")));
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        Request request;
        // A line with fewer than six fields, or a field that is not a number where one is
        // expected, is skipped; a missing log reads as "<missing>", one field, so the result is
        // empty.
        if (fields >> request.method >> request.uri >> request.status >> request.bytes >> request.protocol
            >> request.connection)
            result.push_back(std::move(request));
    }
    return result;
}

size_t NginxServer::countRequests(std::string_view prefix) const
{
    size_t count = 0;
    for (const Request& request : requests()) {
        // A plain prefix match on the path: "/pack/" counts every request under that folder,
        // including repeats.
        if (std::string_view(request.uri).starts_with(prefix))
            ++count;
    }
    return count;
}

std::string NginxServer::errorLog() const
{
    return readFile(m_work.file("error.log"));
}

} // namespace tarvo2::test
