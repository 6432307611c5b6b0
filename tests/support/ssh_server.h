#pragma once

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>

namespace tarvo2::test {

// A real OpenSSH server (/usr/sbin/sshd) on a free 127.0.0.1 port, for the current user, with its
// own host key, a client key it alone accepts, its configuration and its log in a private
// temporary folder. Started by the constructor, stopped by the destructor.
class SshServer {
public:
    SshServer();
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    bool running() const { return m_port > 0; }
    int port() const { return m_port; }
    // "user@127.0.0.1", to be followed by ":path" in an rsync target.
    std::string login() const;
    // The ssh command that reaches this server with the client key and checks its host key, and
    // nothing from the user's own ssh configuration: the value for RSYNC_RSH.
    std::string sshCommand() const;
    // An rclone remote that reaches this server over SFTP the same way, to be followed by a path;
    // `options` adds more of the backend's settings ("name=value,...").
    std::string rcloneRemote(const std::string& options = "") const;
    std::string log() const;

private:
    bool startOnce(int port, bool& portTaken);

    TempDir m_work;
    std::unique_ptr<ChildProcess> m_sshd;
    int m_port = 0;
    std::string m_user;
};

} // namespace tarvo2::test
