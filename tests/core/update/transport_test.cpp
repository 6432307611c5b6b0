#include "core/base/env.h"
#include "core/base/paths.h"
#include "core/disk/disk_space.h"
#include "core/launcher.h"
#include "core/update/part_file.h"

#include "support/fake_host.h"
#include "support/fault_front.h"
#include "support/fault_server.h"
#include "support/launcher_config.h"
#include "support/launcher_seam.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace tarvo2 {
namespace {

using test::FaultFront;
using test::FaultServer;
using test::Reply;
using test::Wire;

const char* const kCorrupt = "dosya bozuk indi";
const char* const kTimeout = "Sunucu yanıt vermedi (zaman aşımı)";

using test::content;
using test::packUrl;

FileEntry listed(const std::string& path, const std::string& url, const std::string& bytes, bool exec = false)
{
    return FileEntry(path, url, int64_t(bytes.size()), test::sha256Hex(bytes), exec);
}

// What the player would read about a failed download, or "" when it succeeded.
template <class T> std::string textOf(const Outcome<T>& outcome)
{
    return outcome ? std::string() : failureText(outcome.failure());
}

std::string textOf(const std::optional<Failure>& failure)
{
    return failure ? failureText(*failure) : std::string();
}

int modeOf(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Caps the size of every file this process writes, so that a download meets a full disk at a
// chosen point; writes past the cap fail (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old {};
    void (*m_handler)(int) = SIG_DFL;
};

// The descriptors this process holds open, as what each refers to.
std::vector<std::string> openDescriptors()
{
    std::vector<std::string> open;
    for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        open.push_back(std::filesystem::read_symlink(item.path(), ec).string());
    }
    return open;
}

// A launcher whose game directory is a fresh temporary folder and whose site and CDN are the
// fault server (one origin, as with VUREK2_LAUNCHER_BASE in the field), met over `wire`.
class TransportFixture : public ::testing::Test {
protected:
    explicit TransportFixture(FaultServer::Scheme scheme = FaultServer::Scheme::Http, Wire wire = Wire::Http1)
        : server(scheme)
        , front(server, wire)
        , ca("SSL_CERT_FILE", front.caFile().empty() ? nullptr : front.caFile().c_str())
    {
    }

    void SetUp() override { ASSERT_TRUE(front.running()); }

    // The address of `path` as the launcher reaches it.
    std::string url(const std::string& path) const { return front.url(path); }

    // The fault server as both origins, the temporary folder as the game folder, short time-outs.
    LauncherConfig config() const
    {
        LauncherConfig config = test::configFor(front.origin(), tmp.path());
        config.transport.fileIdleSeconds = 1;
        config.transport.connectTimeoutSeconds = 5;
        return config;
    }

    std::string inDir(const std::string& path) const { return tmp.file(path); }

    // A launcher like `launcher` with a clock of its own, for a row that counts its pauses.
    std::unique_ptr<Launcher> launcherWith(test::FakeClock& clock)
    {
        return std::make_unique<Launcher>(host, clock, config());
    }

    // No temporary anywhere below the game directory.
    bool partFilesLeft() const { return !test::leftoverTemporaries(tmp.path()).empty(); }

    FaultServer server;
    const FaultFront front;
    test::ScopedEnv ca;
    test::TempDir tmp;
    test::FakeHost host;
    test::FakeClock clock;
    Launcher launcher { host, clock, config() };
};

// Over HTTP/1.1 only: what does not depend on the wire, and the connections an HTTP/1.1 server
// gets.
class TransportTest : public TransportFixture { };

// The rows that mean the same over both wires run over each.
class WireTransportTest : public TransportFixture, public ::testing::WithParamInterface<Wire> {
protected:
    WireTransportTest()
        : TransportFixture(FaultServer::Scheme::Http, GetParam())
    {
    }
};

std::string wireTestName(const ::testing::TestParamInfo<Wire>& info)
{
    return test::wireName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Wires, WireTransportTest, ::testing::Values(Wire::Http1, Wire::Http2), wireTestName);

TEST(Sources, ContentAddressedFilesComeFromTheCdnFirst)
{
    test::FakeHost host;
    test::FakeClock clock;
    Launcher launcher(host, clock);
    const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
    struct Row {
        std::string url;
        bool cdnOff;
        bool fromCdn;
    };
    const std::vector<Row> rows = {
        { "/pack/" + hex32 + ".bin", false, true },
        { "/pack/" + std::string(32, 'F') + ".bin", false, true },
        { "/pack/" + hex32 + ".bin", true, false },
        { "/pack/" + hex32.substr(1) + ".bin", false, false }, // 31 digits
        { "/pack/" + hex32 + "0.bin", false, false }, // 33 digits
        { "/pack/" + hex32.substr(1) + "g.bin", false, false }, // not hexadecimal
        { "/pack/" + hex32 + ".bim", false, false }, // other ending
        { "/pack/" + hex32 + ".bin.gz", false, false },
        { "/files/" + hex32 + ".bin", false, false },
        { "/game/bin/run", false, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url + (row.cdnOff ? " with the CDN off" : ""));
        LauncherTestSeam::setCdnOff(launcher, row.cdnOff);
        const FileEntry e("f", row.url, 1, "");
        std::vector<std::string> expected;
        if (row.fromCdn)
            expected.push_back(defaultCdnBase() + row.url);
        expected.push_back(defaultSiteBase() + row.url);
        EXPECT_EQ(launcher.transport().sources(e), expected);
    }
}

TEST_P(WireTransportTest, FilesArriveVerifiedWithTheirModeAndRecord)
{
    struct Row {
        std::string path;
        std::string url;
        std::string bytes;
        bool exec;
        Reply (*reply)(std::string);
    };
    const std::string big = content(300000);
    const std::vector<Row> rows = {
        { "plain.bin", packUrl(content(1000)), content(1000), false, &Reply::ok },
        { "bin/game", "/files/bin/game", content(5000, 'k'), true, &Reply::ok },
        { "a/b/c.bin", "/files/a/b/c.bin", content(10, 'q'), false, &Reply::ok },
        { "empty.txt", "/files/empty.txt", "", false, &Reply::ok },
        { "big.dat", packUrl(big), big, false, &Reply::gzipped },
        { "moved.dat", "/files/moved", content(700, 'm'), false, nullptr },
    };
    server.serve("/files/moved", Reply::redirect("/files/moved-here"));
    server.serve("/files/moved-here", Reply::ok(content(700, 'm')));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        if (row.reply)
            server.serve(row.url, row.reply(row.bytes));
        FileEntry e = listed(row.path, row.url, row.bytes, row.exec);
        Outcome<StateEntry> record = launcher.transport().fetchFile(e);
        ASSERT_TRUE(record) << textOf(record);
        EXPECT_TRUE(test::readFile(inDir(row.path)) == row.bytes);
        EXPECT_EQ(record->size, int64_t(row.bytes.size()));
        EXPECT_EQ(record->sha256, test::sha256Hex(row.bytes));
        struct stat st { };
        ASSERT_EQ(::stat(inDir(row.path).c_str(), &st), 0);
        EXPECT_EQ(record->mod, int64_t(st.st_mtime));
        EXPECT_EQ(modeOf(inDir(row.path)), row.exec ? 0755 : 0644);
    }
    EXPECT_FALSE(partFilesLeft());
    EXPECT_FALSE(launcher.transport().cdnOff());
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(TransportTest, ListedDigestIsComparedWithoutCase)
{
    const std::string bytes = content(333);
    server.serve("/f", Reply::ok(bytes));
    std::string upper = test::sha256Hex(bytes);
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    const FileEntry e("f", "/f", int64_t(bytes.size()), upper);
    Outcome<StateEntry> record = launcher.transport().fetchOnce(e, url("/f"));
    ASSERT_TRUE(record) << textOf(record);
    EXPECT_EQ(record->sha256, test::sha256Hex(bytes)) << "the record keeps the digest as computed";
}

// A failed attempt leaves the old file as it was and no temporary behind.
TEST_P(WireTransportTest, FailedDownloadsLeaveTheOldFileAlone)
{
    const std::string bytes = content(4000);
    const std::string wrong = content(4000, 'A');
    struct Row {
        const char* name;
        Reply reply;
        std::string expected;
    };
    const std::vector<Row> rows = {
        { "wrong bytes of the right length", Reply::ok(wrong), kCorrupt },
        { "shorter body", Reply::ok(bytes.substr(0, 3999)), kCorrupt },
        { "longer body", Reply::ok(bytes + "x"), kCorrupt },
        { "endless body", Reply::endlessBody(), kCorrupt },
        { "truncated", Reply::truncated(bytes, 1000), "Aktarım yarıda kesildi" },
        // Over HTTP/2 the edge ends the stream it began with a reset of the stream, whether its
        // origin reset the connection or closed it early: both read as a cut transfer.
        { "reset", Reply::reset(bytes, 1000),
            GetParam() == Wire::Http2 ? "Aktarım yarıda kesildi"
                                      : "Sunucudan veri alınamadı; bağlantı koptu" },
        { "stall", Reply::stall(bytes, 30, 1000), kTimeout },
        { "not found", Reply::withStatus(404, "no such file"), "HTTP 404" },
        { "server error", Reply::withStatus(500, bytes), "HTTP 500" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::writeFile(inDir("data/file.bin"), "old contents");
        ::chmod(inDir("data/file.bin").c_str(), 0600);
        server.serve("/f", row.reply);
        FileEntry e = listed("data/file.bin", "/f", bytes, true);
        Outcome<StateEntry> record = launcher.transport().fetchOnce(e, url("/f"));
        ASSERT_FALSE(record);
        EXPECT_EQ(causeText(record.failure()), row.expected);
        EXPECT_EQ(test::readFile(inDir("data/file.bin")), "old contents");
        EXPECT_EQ(modeOf(inDir("data/file.bin")), 0600);
        EXPECT_FALSE(partFilesLeft());
    }
}

TEST_F(TransportTest, DestinationThatIsAFolderCannotBeReplaced)
{
    const std::string bytes = content(100);
    server.serve("/f", Reply::ok(bytes));
    test::writeFile(inDir("taken/inside.txt"), "keep");
    FileEntry e = listed("taken", "/f", bytes);
    Outcome<StateEntry> record = launcher.transport().fetchOnce(e, url("/f"));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.failure().kind, FailureKind::NotPlaced);
    EXPECT_EQ(causeText(record.failure()), "dosya yerine konamadı");
    EXPECT_EQ(test::readFile(inDir("taken/inside.txt")), "keep");
    EXPECT_FALSE(partFilesLeft());
}

// A transfer that keeps moving is not cut by the (shortened) idle time-out.
TEST_P(WireTransportTest, SlowButSteadyDownloadCompletes)
{
    const std::string bytes = content(36);
    server.serve("/slow", Reply::slow(bytes, 2, 100));
    Outcome<StateEntry> record
        = launcher.transport().fetchOnce(listed("slow.bin", "/slow", bytes), url("/slow"));
    EXPECT_TRUE(record) << textOf(record);
}

TEST_P(WireTransportTest, CdnNotFoundFallsBackToTheSiteAndStaysOn)
{
    const std::string bytes = content(2000);
    const std::string url = packUrl(bytes);
    server.script(url, { Reply::withStatus(404), Reply::ok(bytes) });
    Outcome<StateEntry> record = launcher.transport().fetchFile(listed("x.bin", url, bytes));
    ASSERT_TRUE(record) << textOf(record);
    EXPECT_EQ(server.requests(url), 2);
    EXPECT_FALSE(launcher.transport().cdnOff());
    EXPECT_TRUE(clock.sleeps().empty()) << "the site is tried in the same attempt";
}

TEST_P(WireTransportTest, CdnMisbehaviourSwitchesItOffForTheRun)
{
    const std::string bytes = content(2000);
    const std::string url = packUrl(bytes);
    struct Row {
        const char* name;
        Reply fault;
    };
    const std::vector<Row> rows = {
        { "server error", Reply::withStatus(500) },
        { "forbidden", Reply::withStatus(403) },
        { "stall", Reply::stall(bytes, 30) },
        { "wrong bytes", Reply::ok(content(2000, 'Z')) },
        { "truncated", Reply::truncated(bytes, 10) },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LauncherTestSeam::setCdnOff(launcher, false);
        server.script(url, { row.fault, Reply::ok(bytes) });
        Outcome<StateEntry> record = launcher.transport().fetchFile(listed("x.bin", url, bytes));
        ASSERT_TRUE(record) << textOf(record);
        EXPECT_TRUE(launcher.transport().cdnOff());
        EXPECT_EQ(launcher.transport().sources(listed("y.bin", url, bytes)),
            std::vector<std::string> { front.url(url) });
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_P(WireTransportTest, GivesUpAfterThreeAttemptsWithGrowingPauses)
{
    const std::string bytes = content(500);
    struct Row {
        const char* name;
        std::string url;
        Reply reply;
        int requests; // the CDN counts as well: both sources are this server
        bool cdnOff;
        std::string expected;
    };
    // With one origin for both, a failure from the site also counts as one from the CDN.
    const std::vector<Row> rows = {
        { "site only", "/files/a.bin", Reply::withStatus(500), 3, true, "dir/a.bin indirilemedi: HTTP 500" },
        // The CDN's 404 keeps it on, so every attempt asks both sources.
        { "missing everywhere", packUrl(bytes), Reply::withStatus(404), 6, false,
            "dir/a.bin indirilemedi: HTTP 404" },
        // A CDN failure drops it from the later attempts: 2 + 1 + 1 requests.
        { "cdn fails", packUrl(bytes), Reply::withStatus(502), 4, true, "dir/a.bin indirilemedi: HTTP 502" },
        { "corrupt everywhere", "/files/c.bin", Reply::ok(content(500, 'B')), 3, true,
            "dir/a.bin indirilemedi: dosya bozuk indi" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeClock rowClock;
        std::unique_ptr<Launcher> fresh = launcherWith(rowClock);
        const int before = server.requests(row.url);
        server.serve(row.url, row.reply);
        Outcome<StateEntry> record = fresh->transport().fetchFile(listed("dir/a.bin", row.url, bytes));
        EXPECT_EQ(textOf(record), row.expected);
        EXPECT_EQ(server.requests(row.url) - before, row.requests);
        EXPECT_EQ(fresh->transport().cdnOff(), row.cdnOff);
        EXPECT_EQ(rowClock.sleeps(), (std::vector<double> { 1, 2, 3 }));
        EXPECT_FALSE(test::exists(inDir("dir/a.bin")));
        EXPECT_FALSE(partFilesLeft());
    }
}

// A disk that cannot take the file is no fault of the CDN: the attempt ends there, without
// asking the site for the same bytes, and the CDN stays on for the other files.
TEST_P(WireTransportTest, LocalFailuresEndTheAttemptAndLeaveTheCdnOn)
{
    const std::string bytes = content(300000);
    const std::string url = packUrl(bytes);
    server.serve(url, Reply::ok(bytes));
    test::writeFile(inDir("blocked"), "a file where a folder must be");
    struct Row {
        const char* name;
        std::string path;
        rlim_t fileSizeLimit; // 0: none
        std::string expected;
        int requests;
    };
    const std::vector<Row> rows = {
        { "full disk mid-file", "x.bin", 100000, "x.bin indirilemedi: Dosya çok büyük", 3 },
        { "no folder for the file", "blocked/x.bin", 0,
            "blocked/x.bin indirilemedi: Yoldaki bir öğe klasör değil", 0 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeClock rowClock;
        std::unique_ptr<Launcher> fresh = launcherWith(rowClock);
        const int before = server.requests(url);
        std::optional<FileSizeLimit> limit;
        if (row.fileSizeLimit)
            limit.emplace(row.fileSizeLimit);
        Outcome<StateEntry> record = fresh->transport().fetchFile(listed(row.path, url, bytes));
        limit.reset();
        EXPECT_EQ(textOf(record), row.expected);
        EXPECT_EQ(server.requests(url) - before, row.requests) << "one request per attempt, to the CDN only";
        EXPECT_FALSE(fresh->transport().cdnOff());
        EXPECT_EQ(rowClock.sleeps(), (std::vector<double> { 1, 2, 3 }));
        EXPECT_FALSE(partFilesLeft());
    }
}

// However a download fails, it closes what it opened: after failed downloads the process holds
// the descriptors it held before, and none of a deleted temporary (whose space a full disk would
// never get back).
TEST_P(WireTransportTest, FailedDownloadsCloseEveryDescriptor)
{
    const std::string bytes = content(400000);
    std::vector<Reply> faults = {
        Reply::reset(bytes, 200000), Reply::truncated(bytes, 150000), Reply::ok(content(400000, 'W')),
        Reply::withStatus(500, "oops"), Reply::endlessBody(),
        Reply::stall(bytes, 2, 100000), // past the 1-second idle time-out
    };
    std::vector<FileEntry> entries;
    for (size_t i = 0; i < faults.size(); ++i) {
        const std::string url = "/fault/" + std::to_string(i);
        server.serve(url, faults[i]);
        entries.push_back(listed("f/" + std::to_string(i), url, bytes));
        server.serve("/ok/" + std::to_string(i), Reply::ok(bytes));
    }
    // Connections kept open for the next request are not the downloads' own.
    closeIdleConnections();
    const std::vector<std::string> before = openDescriptors();

    auto downloadAll = [&](const std::vector<FileEntry>& files) {
        std::vector<const FileEntry*> changed;
        for (const FileEntry& e : files)
            changed.push_back(&e);
        StateStore store;
        return downloadFiles(launcher.transport(), host, changed, double(files.size() * bytes.size()), store);
    };
    EXPECT_TRUE(downloadAll(entries)) << "every file fails";
    {
        // The same files from a good server, onto a disk that is full halfway through each.
        std::vector<FileEntry> good;
        for (size_t i = 0; i < faults.size(); ++i)
            good.push_back(listed("g/" + std::to_string(i), "/ok/" + std::to_string(i), bytes));
        FileSizeLimit full(200000);
        const std::optional<Failure> failure = downloadAll(good);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, FailureKind::Disk);
        EXPECT_TRUE(textOf(failure).ends_with(" indirilemedi: Dosya çok büyük")) << textOf(failure);
    }

    // The server's side of each connection closes once it sees the client go; give it that time.
    std::vector<std::string> after = openDescriptors();
    for (int i = 0; i < 500 && after.size() != before.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = openDescriptors();
    }
    EXPECT_EQ(after.size(), before.size()) << "descriptors leaked: " << ::testing::PrintToString(after);
    for (const std::string& target : after)
        EXPECT_EQ(target.find(" (deleted)"), std::string::npos) << target;
    EXPECT_FALSE(partFilesLeft());
}

TEST_P(WireTransportTest, SucceedsOnTheThirdAttempt)
{
    const std::string bytes = content(500);
    server.script("/files/a.bin", { Reply::withStatus(503), Reply::truncated(bytes, 100), Reply::ok(bytes) });
    Outcome<StateEntry> record = launcher.transport().fetchFile(listed("a.bin", "/files/a.bin", bytes));
    EXPECT_TRUE(record) << textOf(record);
    EXPECT_EQ(clock.sleeps(), (std::vector<double> { 1, 2 }));
}

TEST_P(WireTransportTest, CancelStopsWithoutRetrying)
{
    const std::string bytes = content(400);
    server.serve("/files/a.bin", Reply::slow(bytes, 4, 50));
    launcher.cancel();
    Outcome<StateEntry> record = launcher.transport().fetchFile(listed("a.bin", "/files/a.bin", bytes));
    EXPECT_EQ(textOf(record), "a.bin indirilemedi: Aktarım iptal edildi");
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_FALSE(partFilesLeft());
}

TEST_F(TransportTest, ManySmallFilesShareOneConnection)
{
    std::vector<FileEntry> entries;
    for (int i = 0; i < 200; ++i) {
        std::string bytes = content(size_t(50 + i), char('a' + i % 20));
        std::string url = "/files/f" + std::to_string(i);
        server.serve(url, Reply::ok(bytes));
        entries.push_back(listed("many/f" + std::to_string(i), url, bytes));
    }
    for (const FileEntry& e : entries) {
        Outcome<StateEntry> record = launcher.transport().fetchFile(e);
        ASSERT_TRUE(record) << textOf(record);
    }
    EXPECT_EQ(server.totalRequests(), 200);
    EXPECT_EQ(server.connections(), 1);
}

// Many workers at once, as in an update run, at a server that speaks only HTTP/1.1: it gets at
// most six connections, each serving request after request.
TEST_F(TransportTest, ParallelWorkersShareAtMostSixConnections)
{
    constexpr int kWorkers = 12;
    constexpr int kPerWorker = 30;
    std::vector<std::vector<FileEntry>> work(kWorkers);
    for (int i = 0; i < kWorkers * kPerWorker; ++i) {
        std::string bytes = content(size_t(2000 + i), char('a' + i % 20));
        std::string url = packUrl(bytes);
        server.serve(url, Reply::ok(bytes));
        work[size_t(i % kWorkers)].push_back(listed("par/f" + std::to_string(i), url, bytes));
    }
    std::atomic<int> failures { 0 };
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (const FileEntry& e : work[size_t(w)])
                if (!launcher.transport().fetchFile(e))
                    ++failures;
        });
    }
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(server.totalRequests(), kWorkers * kPerWorker);
    EXPECT_LE(server.connections(), 6);
    EXPECT_FALSE(partFilesLeft());
}

// A cancel while bytes flow (over HTTP/2: on a stream of a connection that stays up) ends the
// transfer within a second, as a cancel and not as a time-out: the body is held back after its
// first bytes for as long as the server runs, and the idle time-out is long.
TEST_P(WireTransportTest, CancelEndsATransferUnderWayWithinASecond)
{
    const std::string bytes = content(400000);
    Reply held = Reply::heldUntil(bytes, [] { return false; });
    held.stallAfter = 1000;
    server.serve("/files/held.bin", held);
    LauncherConfig patient = config();
    patient.transport.fileIdleSeconds = 30;
    Launcher waiting(host, clock, patient);
    std::atomic<uint64_t> arrived { 0 };
    std::atomic<bool> ended { false };
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
        while (arrived.load() == 0 && !ended.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        cancelledAt = std::chrono::steady_clock::now();
        waiting.cancel();
    });
    const Outcome<StateEntry> record
        = waiting.transport().fetchFile(listed("held.bin", "/files/held.bin", bytes), &arrived);
    const auto endedAt = std::chrono::steady_clock::now();
    ended = true;
    canceller.join();
    EXPECT_EQ(textOf(record), "held.bin indirilemedi: Aktarım iptal edildi");
    EXPECT_LT(endedAt - cancelledAt, std::chrono::seconds(1));
    EXPECT_EQ(server.requests("/files/held.bin"), 1);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_FALSE(partFilesLeft());
}

TEST_P(WireTransportTest, FetchToIsOneVerifiedDownloadFromTheSite)
{
    const std::string bytes = content(3000);
    const std::string url = packUrl(bytes); // content-addressed, yet never from the CDN
    struct Row {
        const char* name;
        Reply reply;
        int64_t size;
        std::string expected; // empty: success
    };
    const std::vector<Row> rows = {
        { "complete", Reply::ok(bytes), 3000, "" },
        { "gzip", Reply::gzipped(bytes), 3000, "" },
        { "listed size larger", Reply::ok(bytes), 3001, kCorrupt },
        { "listed size smaller", Reply::ok(bytes), 2999, kCorrupt },
        { "wrong bytes", Reply::ok(content(3000, 'Q')), 3000, kCorrupt },
        { "not found", Reply::withStatus(404, "nothing"), 3000, "HTTP 404" },
        { "truncated", Reply::truncated(bytes, 5), 3000, "Aktarım yarıda kesildi" },
    };
    const std::string target = inDir("work/Tarvo2.zip");
    std::filesystem::create_directories(inDir("work"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::writeFile(target, "previous");
        server.serve(url, row.reply);
        const int before = server.requests(url);
        const FileEntry e("ignored", url, row.size, test::sha256Hex(bytes));
        const std::optional<Failure> failure = launcher.transport().fetchTo(target, e);
        EXPECT_EQ(failure ? causeText(*failure) : std::string(), row.expected);
        EXPECT_EQ(server.requests(url) - before, 1) << "no retries, no second source";
        if (!failure)
            EXPECT_TRUE(test::readFile(target) == bytes);
        else
            EXPECT_FALSE(test::exists(target));
    }
    server.serve(url, Reply::ok(bytes));
    const std::optional<Failure> failure
        = launcher.transport().fetchTo(inDir("no/such/f.zip"), listed("x", url, bytes));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, FailureKind::Disk);
    EXPECT_EQ(causeText(*failure), "Dosya ya da klasör bulunamadı");
    EXPECT_FALSE(test::exists(inDir("no"))) << "no folders are made";
    EXPECT_EQ(test::headerIn(server.lastRequest(url), "Cache-Control"), "no-cache");
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_P(WireTransportTest, GameFilesMayComeFromCaches)
{
    const std::string bytes = content(10);
    server.serve("/f", Reply::ok(bytes));
    ASSERT_TRUE(launcher.transport().fetchOnce(listed("f", "/f", bytes), url("/f")));
    EXPECT_EQ(server.lastRequest("/f").find("no-cache"), std::string::npos);
}

class HttpsTransportTest : public TransportFixture {
protected:
    HttpsTransportTest()
        : TransportFixture(FaultServer::Scheme::Https)
    {
    }
};

TEST_F(HttpsTransportTest, DownloadsOverHttpsWithTheTestAuthority)
{
    const std::string bytes = content(50000);
    const std::string url = packUrl(bytes);
    server.serve(url, Reply::ok(bytes));
    Outcome<StateEntry> record = launcher.transport().fetchFile(listed("secure.bin", url, bytes));
    ASSERT_TRUE(record) << textOf(record);
    EXPECT_TRUE(test::readFile(inDir("secure.bin")) == bytes);
    EXPECT_EQ(textOf(launcher.transport().fetchTo(inDir("copy.bin"), listed("x", url, bytes))), "");
}

} // namespace
} // namespace tarvo2

namespace tarvo2 {
namespace {

// Large files go through a part kept for resuming.
class ResumeTest : public WireTransportTest {
protected:
    ResumeTest()
        : bytes(content(3 << 20, 'R'))
        , entry(listed("data/big.pak", "/files/big.pak", bytes))
    {
    }

    // A transfer that breaks off after `sent` bytes (of the whole body or of the asked range).
    static Reply breaksOff(const std::string& body, size_t sent)
    {
        Reply reply = Reply::resumable(body);
        reply.sendBytes = sent;
        return reply;
    }
    std::string range(int request) const
    {
        const std::string head = server.requestHeads("/files/big.pak").at(size_t(request));
        const std::string asked = test::headerIn(head, "Range").value_or(std::string());
        return asked.rfind("bytes=", 0) == 0 ? asked.substr(6) : asked;
    }
    std::string part() const { return partPathFor(inDir("data/big.pak")); }

    const std::string bytes;
    const FileEntry entry;
    test::TempDir outside; // a folder beside the game folder, on the same file system
};

INSTANTIATE_TEST_SUITE_P(Wires, ResumeTest, ::testing::Values(Wire::Http1, Wire::Http2), wireTestName);

TEST_P(ResumeTest, AnAttemptContinuesWhereTheLastBrokeOff)
{
    server.script(
        "/files/big.pak", { breaksOff(bytes, 1800000), breaksOff(bytes, 700000), Reply::resumable(bytes) });
    std::atomic<uint64_t> arrived { 0 };
    Outcome<StateEntry> record = launcher.transport().fetchFile(entry, &arrived);
    ASSERT_TRUE(record) << textOf(record);
    EXPECT_EQ(test::readFile(inDir("data/big.pak")), bytes);
    EXPECT_EQ(range(0), "");
    EXPECT_EQ(range(1), "1800000-");
    EXPECT_EQ(range(2), "2500000-");
    EXPECT_EQ(test::headerIn(server.lastRequest("/files/big.pak"), "If-Range"), "\"v1\"");
    EXPECT_EQ(arrived.load(), bytes.size());
    EXPECT_FALSE(test::exists(part()));
    EXPECT_FALSE(test::exists(inDir("launcher-parts.json")));
}

TEST_P(ResumeTest, ALaterRunResumesTheKeptPart)
{
    server.script("/files/big.pak", { breaksOff(bytes, 2000000), Reply::withStatus(503) });
    ASSERT_FALSE(launcher.transport().fetchFile(entry));
    EXPECT_EQ(test::readFile(part()).size(), 2000000u);
    EXPECT_TRUE(test::exists(partRecordPathFor(inDir("data/big.pak"))));

    // The next run: another launcher, the same game folder.
    server.serve("/files/big.pak", Reply::resumable(bytes));
    test::FakeClock later;
    std::unique_ptr<Launcher> next = launcherWith(later);
    Outcome<StateEntry> record = next->transport().fetchFile(entry);
    ASSERT_TRUE(record) << textOf(record);
    EXPECT_EQ(range(3), "2000000-");
    EXPECT_EQ(test::readFile(inDir("data/big.pak")), bytes);
}

// Whatever makes the kept bytes useless starts the file over, cleanly.
TEST_P(ResumeTest, RestartCases)
{
    const struct {
        const char* name;
        std::function<void()> meanwhile; // after the first attempt broke off
        Reply next;
        int requests; // for the whole fetch
    } cases[] = {
        // The server ignores ranges: the 200 rewrites the part from its first byte.
        { "200 instead of 206", [] {}, Reply::ok(content(3 << 20, 'R')), 1 },
        // The file behind the address changed: If-Range gets the whole new body.
        { "changed validator", [] {}, Reply::resumable(content(3 << 20, 'R'), "\"v2\""), 1 },
        // A kept byte went bad: the continuation fails its digest, the next attempt starts over.
        { "final digest mismatch",
            [this] {
                std::fstream file(part(), std::ios::in | std::ios::out | std::ios::binary);
                file.seekp(100);
                file.put('!');
            },
            Reply::resumable(content(3 << 20, 'R')), 2 },
        // The record describes another file (a release changed it meanwhile).
        { "record of another release",
            [this] {
                PartRecord other = *loadPartRecord(inDir("data/big.pak"));
                other.sha256 = std::string(64, '0');
                savePartRecord(inDir("data/big.pak"), other);
            },
            Reply::resumable(content(3 << 20, 'R')), 1 },
        // The part is another name of a file outside the game folder (a hard link), or a link to
        // one: it is discarded, and nothing is written into that file.
        { "part hard-linked to a file elsewhere",
            [this] {
                test::writeFile(outside.file("other.bin"), test::readFile(part()));
                std::filesystem::remove(part());
                ASSERT_EQ(::link(outside.file("other.bin").c_str(), part().c_str()), 0);
            },
            Reply::resumable(content(3 << 20, 'R')), 1 },
        { "part a symbolic link to a file elsewhere",
            [this] {
                test::writeFile(outside.file("other.bin"), test::readFile(part()));
                std::filesystem::remove(part());
                std::filesystem::create_symlink(outside.file("other.bin"), part());
            },
            Reply::resumable(content(3 << 20, 'R')), 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(outside.file("other.bin"));
        std::filesystem::remove(inDir("data/big.pak"));
        test::FakeClock rowClock;
        std::unique_ptr<Launcher> fresh = launcherWith(rowClock);
        const size_t before = server.requestHeads("/files/big.pak").size();
        server.script("/files/big.pak", { breaksOff(bytes, 1500000), Reply::withStatus(503) });
        ASSERT_FALSE(fresh->transport().fetchFile(entry));
        c.meanwhile();
        server.script("/files/big.pak", { c.next });
        Outcome<StateEntry> record = launcherWith(rowClock)->transport().fetchFile(entry);
        ASSERT_TRUE(record) << textOf(record);
        EXPECT_EQ(test::readFile(inDir("data/big.pak")), bytes);
        EXPECT_EQ(int(server.requestHeads("/files/big.pak").size() - before), 3 + c.requests);
        EXPECT_FALSE(test::exists(part()));
        if (test::exists(outside.file("other.bin"))) {
            EXPECT_TRUE(test::readFile(outside.file("other.bin")) == bytes.substr(0, 1500000))
                << "a file outside the game folder was written";
            struct stat st { };
            ASSERT_EQ(::stat(outside.file("other.bin").c_str(), &st), 0);
            EXPECT_EQ(st.st_nlink, 1u);
        }
    }
}

// A download that meets a full disk takes back what it wrote, so that the failed run leaves the
// disk as free as it found it: a part begun by it goes, a part kept from an earlier run is cut
// back to what that run left, and the part of another file stays as it was. On a real small file
// system, which only root can mount here.
TEST_P(ResumeTest, AFullDiskTakesBackWhatTheDownloadWrote)
{
    test::TempDir disk;
    if (::mount("tarvo2-test", disk.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs to fill (needs root): " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount { disk.path() };
    LauncherConfig onDisk = config();
    onDisk.gameDir = disk.path();
    auto fetch = [&](const FileEntry& file) {
        test::FakeClock rowClock;
        return Launcher(host, rowClock, onDisk).transport().fetchFile(file);
    };

    // An earlier run kept the start of another file.
    const FileEntry other = listed("data/other.pak", "/files/other.pak", bytes);
    server.script("/files/other.pak", { breaksOff(bytes, 1500000), Reply::withStatus(503) });
    ASSERT_FALSE(fetch(other));
    const std::string otherPart = partPathFor(disk.file("data/other.pak"));
    ASSERT_EQ(test::readFile(otherPart).size(), 1500000u);

    const std::string large = content(10 << 20, 'F'); // more than the disk has
    const FileEntry largeEntry = listed("data/large.pak", "/files/large.pak", large);
    const std::string largePart = partPathFor(disk.file("data/large.pak"));
    const struct {
        const char* name;
        size_t kept; // bytes of the large file that an earlier run kept
    } cases[] = { { "a part begun by the run", 0 }, { "a part kept from an earlier run", 1000000 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kept) {
            server.script("/files/large.pak", { breaksOff(large, c.kept), Reply::withStatus(503) });
            ASSERT_FALSE(fetch(largeEntry));
            ASSERT_EQ(test::readFile(largePart).size(), c.kept);
        }
        const std::optional<uint64_t> freeBefore = freeBytes(disk.path());
        ASSERT_TRUE(freeBefore);
        ASSERT_LT(*freeBefore, large.size());

        server.serve("/files/large.pak", Reply::resumable(large));
        const Outcome<StateEntry> record = fetch(largeEntry);
        ASSERT_FALSE(record);
        EXPECT_TRUE(isDiskFull(record.failure())) << textOf(record);
        EXPECT_EQ(freeBytes(disk.path()), freeBefore) << "the disk is left fuller than it was";
        EXPECT_FALSE(test::exists(disk.file("data/large.pak")));
        if (c.kept)
            EXPECT_TRUE(test::readFile(largePart) == large.substr(0, c.kept));
        else
            EXPECT_FALSE(test::exists(largePart));
        EXPECT_TRUE(test::readFile(otherPart) == bytes.substr(0, 1500000));
        EXPECT_TRUE(loadPartRecord(disk.file("data/other.pak")));
        std::filesystem::remove(largePart);
        std::filesystem::remove(partRecordPathFor(disk.file("data/large.pak")));
    }
}

// A part that is already whole (the launcher ended just before placing it) costs no request.
TEST_P(ResumeTest, AWholeKeptPartIsPlacedWithoutARequest)
{
    server.script("/files/big.pak", { breaksOff(bytes, 1000), Reply::withStatus(503) });
    ASSERT_FALSE(launcher.transport().fetchFile(entry));
    test::writeFile(part(), bytes);
    const size_t before = server.requestHeads("/files/big.pak").size();
    Outcome<StateEntry> record = launcherWith(clock)->transport().fetchFile(entry);
    ASSERT_TRUE(record) << textOf(record);
    EXPECT_EQ(server.requestHeads("/files/big.pak").size(), before);
    EXPECT_EQ(test::readFile(inDir("data/big.pak")), bytes);
}

// The list comes from a site that speaks only HTTP/1.1 and the files from a CDN over HTTP/2: once
// the CDN has answered, more files are in flight at once than the 24 an HTTP/1.1 server is given.
// The CDN holds each reply after its first bytes until it has seen that many requests at once (or,
// should the window never grow, until a limit only a failing run reaches). The first bytes are
// sent so that the edge passes the answer's head on: nginx sends an HTTP/2 answer's head with its
// first data, and the engine learns what a server speaks from the head of its first answer.
TEST(DownloadWindow, GrowsWhenTheCdnAnswersOverHttp2)
{
    FaultServer site;
    FaultServer cdnOrigin;
    const FaultFront cdn(cdnOrigin, Wire::Http2);
    ASSERT_TRUE(cdn.running());
    test::ScopedEnv ca("SSL_CERT_FILE", cdn.caFile().c_str());
    test::TempDir tmp;
    LauncherConfig config = test::configFor(site.origin(), tmp.path());
    config.origins.cdn = cdn.origin();
    test::FakeHost host;
    test::FakeClock clock;
    Launcher launcher(host, clock, config);

    constexpr int kFiles = 64;
    constexpr int kAnsweredAtOnce = 4; // the first files: the CDN tells what it speaks
    constexpr int kWanted = 40;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto enough = [&] {
        return cdnOrigin.peakRequestsAtOnce() >= kWanted || std::chrono::steady_clock::now() > limit;
    };
    std::vector<FileEntry> entries;
    for (int i = 0; i < kFiles; ++i) {
        const std::string bytes = content(size_t(1000 + i), char('a' + i % 20));
        const std::string url = packUrl(bytes);
        Reply reply = Reply::heldUntil(bytes, enough);
        reply.stallAfter = 100;
        cdnOrigin.serve(url, i < kAnsweredAtOnce ? Reply::ok(bytes) : reply);
        entries.push_back(listed("w/f" + std::to_string(i), url, bytes));
    }
    std::vector<const FileEntry*> changed;
    for (const FileEntry& e : entries)
        changed.push_back(&e);
    StateStore store;
    const std::optional<Failure> failure = downloadFiles(launcher.transport(), host, changed, 0, store);
    EXPECT_FALSE(failure) << textOf(failure);
    EXPECT_GE(cdnOrigin.peakRequestsAtOnce(), kWanted);
    EXPECT_EQ(site.totalRequests(), 0);
    for (const std::string& protocol : cdn.protocols())
        EXPECT_EQ(protocol, "HTTP/2.0");
}

} // namespace
} // namespace tarvo2
