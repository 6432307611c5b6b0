// The download transport on loopback against the in-process test server:
//  - a large file streamed to disk and hashed in the same pass, against the same download
//    followed by a second pass that reads the file back to hash it;
//  - many small game files fetched one after another (verify, chmod, rename included), over one
//    kept-alive connection and with a new connection for every file, by HTTP and by HTTPS.
//
//   transport_bench [--benchmark_filter=...]

#include "core/base/digest.h"
#include "core/launcher.h"
#include "core/net/http.h"

#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/launcher_config.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using namespace tarvo2;
using test::FaultServer;
using test::Reply;

constexpr size_t kLarge = size_t(128) << 20;
constexpr size_t kSmall = 4096;

// A download into a file emptied first, as the launcher downloads into its temporaries.
DownloadResult downloadTo(const std::string& url, const std::string& path, const HttpOptions& options)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return {};
    DownloadResult result = httpDownload(url, fd, options);
    ::close(fd);
    return result;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return s;
}

FaultServer& largeServer()
{
    static FaultServer* server = [] {
        auto* s = new FaultServer;
        s->serve("/big", Reply::ok(pattern(kLarge)));
        return s;
    }();
    return *server;
}

void BM_LargeDownloadHashedInOnePass(benchmark::State& state)
{
    FaultServer& server = largeServer();
    test::TempDir tmp;
    HttpOptions options;
    for (auto _ : state) {
        DownloadResult result = downloadTo(server.url("/big"), tmp.file("big"), options);
        if (!result.transferred())
            state.SkipWithError(causeText(*result.failure).c_str());
        benchmark::DoNotOptimize(result.sha256);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLarge));
}
BENCHMARK(BM_LargeDownloadHashedInOnePass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeDownloadThenReadBack(benchmark::State& state)
{
    FaultServer& server = largeServer();
    test::TempDir tmp;
    HttpOptions options;
    for (auto _ : state) {
        DownloadResult result = downloadTo(server.url("/big"), tmp.file("big"), options);
        std::optional<std::string> digest = fileSha256Hex(tmp.file("big"));
        if (!result.transferred() || !digest)
            state.SkipWithError("download failed");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLarge));
}
BENCHMARK(BM_LargeDownloadThenReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): 1 for HTTPS; range(1): 1 to keep the connection, 0 for a new one per file.
void BM_SmallFiles(benchmark::State& state)
{
    const bool https = state.range(0) != 0;
    const bool keepAlive = state.range(1) != 0;
    FaultServer server(https ? FaultServer::Scheme::Https : FaultServer::Scheme::Http);
    const std::string bytes = pattern(kSmall);
    Reply reply = Reply::ok(bytes);
    if (!keepAlive)
        reply.headers.emplace_back("Connection", "close");
    server.serve("/f", reply);
    if (https)
        ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);

    test::TempDir tmp;
    test::FakeHost host;
    test::FakeClock clock;
    Launcher launcher(host, clock, test::configFor(server.origin(), tmp.path()));
    const FileEntry entry("small.bin", "/f", int64_t(kSmall), test::sha256Hex(bytes));
    for (auto _ : state) {
        Outcome<StateEntry> record = launcher.transport().fetchOnce(entry, server.url("/f"));
        if (!record)
            state.SkipWithError(causeText(record.failure()).c_str());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["connections"] = server.connections();
    ::unsetenv("SSL_CERT_FILE");
}
BENCHMARK(BM_SmallFiles)
    ->ArgNames({ "https", "keepalive" })
    ->Args({ 0, 1 })
    ->Args({ 0, 0 })
    ->Args({ 1, 1 })
    ->Args({ 1, 0 })
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
