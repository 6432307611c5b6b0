// How a whole install meets the server: tarvo2-update installing a release of many small files
// from nginx, over HTTPS with HTTP/2 and over plain HTTP/1.1, as nginx's access log records the
// protocol and the connection of every request.
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;
using test::TempDir;

constexpr int kFiles = 300;

class ConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_temp.file("site"));
        for (int i = 0; i < kFiles; ++i)
            test::writeFile(m_temp.file("build/data/f" + std::to_string(i) + ".bin"),
                std::string(size_t(3000 + 7 * i), char('a' + i % 26)));
        auto published = test::runProgram({ test::toolPath("tarvo2-publish"), m_temp.file("build"),
            m_temp.file("site"), "--release", "1", "--run", "data/f0.bin" });
        ASSERT_EQ(published.exitCode, 0) << published.output;
    }

    test::ProgramResult install(const NginxServer& server)
    {
        std::vector<std::string> environment = { "VUREK2_LAUNCHER_BASE=" + server.base(),
            "VUREK2_LAUNCHER_DIR=" + m_temp.file("game"), "VUREK2_LAUNCHER_POLL=1" };
        if (!server.caFile().empty())
            environment.push_back("SSL_CERT_FILE=" + server.caFile());
        return test::runProgram({ test::toolPath("tarvo2-update") }, environment);
    }

    // Every file of the build lies in the game folder with its bytes.
    void expectInstalled()
    {
        for (int i = 0; i < kFiles; ++i) {
            const std::string relative = "data/f" + std::to_string(i) + ".bin";
            ASSERT_EQ(test::readFile(m_temp.file("game/" + relative)),
                test::readFile(m_temp.file("build/" + relative)))
                << relative;
        }
    }

    TempDir m_temp;
};

// The list and every file over one protocol, on few connections: HTTP/2 multiplexes them on one
// (two at most: nginx ends a connection after its thousandth request), and an HTTP/1.1 server
// gets at most six.
TEST_F(ConnectionsTest, AnInstallUsesFewConnections)
{
    struct Row {
        const char* name;
        NginxServer::Scheme scheme;
        const char* protocol;
        size_t maxConnections;
    };
    const Row rows[] = {
        { "https", NginxServer::Scheme::Https, "HTTP/2.0", 2 },
        { "plain http", NginxServer::Scheme::Http, "HTTP/1.1", 6 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_temp.file("game"));
        NginxServer server(m_temp.file("site"), {}, row.scheme);
        ASSERT_TRUE(server.running());
        const test::ProgramResult result = install(server);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        expectInstalled();
        std::set<uint64_t> connections;
        size_t files = 0;
        for (const NginxServer::Request& request : server.requests()) {
            EXPECT_EQ(request.protocol, row.protocol) << request.uri;
            connections.insert(request.connection);
            files += request.uri.starts_with("/pack/") ? 1 : 0;
        }
        EXPECT_EQ(files, size_t(kFiles));
        EXPECT_EQ(server.countRequests("/mac/files.json"), 1u);
        EXPECT_LE(connections.size(), row.maxConnections);
    }
}

// A server that ends its connections in the middle of the install, with many requests on them
// still unanswered: over HTTP/2 a GOAWAY after 40 streams (of the hundred the launcher asks for
// at once), over HTTP/1.1 a close after 15
// requests. The requests it did not answer go again on a new connection, every file arrives
// whole and the run ends ready.
TEST_F(ConnectionsTest, AServerThatEndsItsConnectionsMidwayLosesNoFile)
{
    struct Row {
        const char* name;
        NginxServer::Scheme scheme;
        const char* config;
    };
    const Row rows[] = {
        { "http/2 goaway", NginxServer::Scheme::Https, "    keepalive_requests 40;" },
        { "http/1.1 close", NginxServer::Scheme::Http, "    keepalive_requests 15;" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_temp.file("game"));
        NginxServer server(m_temp.file("site"), row.config, row.scheme);
        ASSERT_TRUE(server.running());
        const test::ProgramResult result = install(server);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("status: Oyun hazır.\n"), std::string::npos) << result.output;
        expectInstalled();
        std::set<uint64_t> connections;
        for (const NginxServer::Request& request : server.requests())
            connections.insert(request.connection);
        EXPECT_GE(connections.size(), size_t(kFiles / 40)) << "the server ended its connections";
    }
}

} // namespace
} // namespace tarvo2
