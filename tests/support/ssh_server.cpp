/*
 * Runs a real sshd for a test, reachable only with a client key made for it. The constructor makes
 * a host key and a client key, authorizes the client key, then tries free ports until startOnce()
 * sees sshd listening. startOnce() also writes known_hosts for that port, which sshCommand() and
 * rcloneRemote() depend on for host-key checking. running() is true only once a port is recorded.
 */
#include "support/ssh_server.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarvo2::test {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr int kAttempts = 8;

// An ed25519 key with an empty passphrase, so neither sshd nor the client asks for one; ssh-keygen
// writes `path` and `path`.pub.
bool makeKey(const std::string& path)
{
    ProgramResult made = runProgram(
        { "/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tarvo2-test", "-f", path });
    if (made.exitCode != 0)
        ADD_FAILURE() << "ssh-keygen: " << made.output;
    return made.exitCode == 0;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

SshServer::SshServer()
{
    const passwd* account = ::getpwuid(::getuid());
    // Falls back to "root" when the account has no passwd entry.
    m_user = account ? account->pw_name : "root";
    // sshd started by root wants its privilege separation folder, which the system makes at boot
    // only where sshd runs as a service.
    if (::getuid() == 0)
        ::mkdir("/run/sshd", 0755);
    // Without both keys the constructor gives up with m_port 0, so running() is false; makeKey has
    // already reported the failure.
    if (!makeKey(m_work.file("host_key")) || !makeKey(m_work.file("client_key")))
        return;
    // The client key is the only authorized key; 0600 keeps it private.
    writeFile(m_work.file("authorized_keys"), readFile(m_work.file("client_key.pub")));
    ::chmod(m_work.file("authorized_keys").c_str(), 0600);

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool portTaken = false;
        int port = freePort();
        if (port > 0 && startOnce(port, portTaken))
            return;
        // Only a bind clash is worth a new port; any other failure would repeat.
        if (!portTaken)
            break;
    }
    ADD_FAILURE() << "sshd did not start.\n" << log();
}

SshServer::~SshServer()
{
    // m_sshd is null when no attempt got as far as a running process.
    if (m_sshd && m_sshd->started()) {
        m_sshd->signal(SIGTERM);
        m_sshd->wait();
    }
}

bool SshServer::startOnce(int port, bool& portTaken)
{
    std::ostringstream config;
    config << "ListenAddress 127.0.0.1:" << port << "\n"
           << "HostKey " << m_work.file("host_key") << "\n"
           << "PidFile " << m_work.file("sshd.pid") << "\n"
           << "AuthorizedKeysFile " << m_work.file("authorized_keys") << "\n"
           << "AllowUsers " << m_user << "\n"
           << "PubkeyAuthentication yes\n"
           << "PasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\n"
           << "PermitRootLogin prohibit-password\n"
           << "UsePAM no\n"
           // The temporary folder is not the user's home, whose modes sshd would check.
           << "StrictModes no\n"
           << "LogLevel VERBOSE\n"
           // For clients that reach the files over SFTP, as rclone does.
           << "Subsystem sftp internal-sftp\n";
    writeFile(m_work.file("sshd_config"), config.str());
    writeFile(m_work.file("sshd.log"), "");

    // -D keeps sshd in the foreground, so the child's pid is sshd itself and waiting on it works;
    // -E sends its log to sshd.log.
    m_sshd = std::make_unique<ChildProcess>(std::vector<std::string> {
        kSshd, "-D", "-f", m_work.file("sshd_config"), "-E", m_work.file("sshd.log") });
    if (!m_sshd->started())
        return false;
    // Ready once the port answers; a safety limit, not a timing the test depends on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 only checks that the process still exists; a bind error or any fatal line also
        // ends the attempt.
        if (::kill(m_sshd->pid(), 0) != 0 || log().find("Bind to port") != std::string::npos
            || log().find("fatal") != std::string::npos) {
            portTaken = log().find("Address already in use") != std::string::npos;
            m_sshd->signal(SIGTERM);
            m_sshd->wait();
            m_sshd.reset();
            return false;
        }
        // Both the log line for this exact port and an accepted connection are needed before the
        // port counts as ours.
        if (log().find("Server listening on 127.0.0.1 port " + std::to_string(port)) != std::string::npos
            && accepts(port)) {
            m_port = port;
            // The bracketed "[host]:port" form is how known_hosts names a non-default port; the
            // trailing newline of the public key is trimmed first.
            writeFile(m_work.file("known_hosts"),
                "[127.0.0.1]:" + std::to_string(port) + " " + trimmed(readFile(m_work.file("host_key.pub")))
                    + "\n");
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the process stays in m_sshd and the destructor ends it.
    return false;
}

std::string SshServer::login() const
{
    return m_user + "@127.0.0.1";
}

std::string SshServer::sshCommand() const
{
    // -F /dev/null ignores the user's ssh configuration, and BatchMode turns any prompt into a
    // failure.
    return "ssh -F /dev/null -p " + std::to_string(m_port) + " -i " + m_work.file("client_key")
        + " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="
        + m_work.file("known_hosts");
}

std::string SshServer::rcloneRemote(const std::string& options) const
{
    // With options "a=b" the result ends in ",known_hosts_file=…/known_hosts,a=b:", so a path can
    // follow.
    return ":sftp,host=127.0.0.1,port=" + std::to_string(m_port) + ",user=" + m_user
        + ",key_file=" + m_work.file("client_key") + ",known_hosts_file=" + m_work.file("known_hosts")
        + (options.empty() ? "" : "," + options) + ":";
}

std::string SshServer::log() const
{
    return readFile(m_work.file("sshd.log"));
}

} // namespace tarvo2::test
