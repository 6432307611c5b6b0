/*
 * Tests the launcher's download path against a local fault server that can return good bodies,
 * gzip, redirects, error statuses, cut-off or reset transfers, stalls and slow bodies. sources
 * picks the CDN and site bases for a listed entry. fetchOnce makes one verified download from one
 * URL, and fetchFile retries over the sources, with pauses taken through a fake clock. After a CDN
 * fault, fetchFile stops using the CDN for the rest of the run. fetchTo downloads once from the
 * site to a given path. The fixture points the base variable, and the CA file for HTTPS, at the
 * server and shortens the idle time-out so stalls fail quickly.
 */
#include "core/env.h"
#include "core/launcher.h"
#include "core/paths.h"

#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

namespace tarvo2 {
namespace {

using test::FaultServer;
using test::Reply;

// Error texts are compared exactly. kCorrupt is expected whenever the body's length or digest
// fails verification, and kTimeout when a stalled transfer hits the idle limit.
const char* const kCorrupt = "dosya bozuk indi";
const char* const kTimeout = "Sunucu yanıt vermedi (zaman aşımı)";

using test::content;
using test::packUrl;

// Size and digest are taken from the bytes the server will send. exec asks for the file to be
// installed executable.
FileEntry listed(const std::string& path, const std::string& url, const std::string& bytes, bool exec = false)
{
    return FileEntry(path, url, int64_t(bytes.size()), test::sha256Hex(bytes), exec);
}

// Masks with 07777 so the comparison sees only the permission, setuid, setgid and sticky bits, not
// the file type. -1 for a missing file can never equal an expected mode.
int modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A launcher whose game directory is a fresh temporary folder and whose site and CDN are the
// fault server (one origin, as with VUREK2_LAUNCHER_BASE in the field).
class TransportTest : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so server exists before base and ca read its
    // origin and CA file.
    explicit TransportTest(FaultServer::Scheme scheme = FaultServer::Scheme::Http)
        : server(scheme)
        , base("VUREK2_LAUNCHER_BASE", server.origin().c_str())
        , ca("SSL_CERT_FILE", scheme == FaultServer::Scheme::Https ? server.caFile().c_str() : nullptr)
    {
        launcher.setDir(tmp.path());
        TransportSettings settings;
        // A one-second idle limit makes the stall replies fail fast, while the slow reply still
        // gets through because its bytes keep arriving.
        settings.fileIdleSeconds = 1;
        settings.connectTimeoutSeconds = 5;
        launcher.setTransportSettings(settings);
    }

    std::string inDir(const std::string& path) const { return tmp.file(path); }

    // No part file anywhere below the game directory.
    bool partFilesLeft() const
    {
        // Walks the whole game directory recursively, so a .part file left in any subfolder is
        // found.
        for (auto& item : std::filesystem::recursive_directory_iterator(tmp.path()))
            if (item.path().extension() == ".part")
                return true;
        return false;
    }

    FaultServer server;
    test::ScopedEnv base;
    test::ScopedEnv ca;
    test::TempDir tmp;
    test::FakeHost host;
    test::FakeClock clock;
    // Declared last, so host and clock are constructed before the launcher that is given them.
    Launcher launcher {host, clock};
};

// Without the base override, the CDN goes first only for /pack/ URLs made of exactly 32 hex digits
// in either case, followed by .bin. The site is always in the list, and always last.
TEST(Sources, ContentAddressedFilesComeFromTheCdnFirst)
{
    test::ScopedEnv noBase("VUREK2_LAUNCHER_BASE", nullptr);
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
        {"/pack/" + hex32 + ".bin", false, true},
        {"/pack/" + std::string(32, 'F') + ".bin", false, true},
        {"/pack/" + hex32 + ".bin", true, false},
        {"/pack/" + hex32.substr(1) + ".bin", false, false},         // 31 digits
        {"/pack/" + hex32 + "0.bin", false, false},                  // 33 digits
        {"/pack/" + hex32.substr(1) + "g.bin", false, false},        // not hexadecimal
        {"/pack/" + hex32 + ".bim", false, false},                   // other ending
        {"/pack/" + hex32 + ".bin.gz", false, false},
        {"/files/" + hex32 + ".bin", false, false},
        {"/game/bin/run", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url + (row.cdnOff ? " with the CDN off" : ""));
        launcher.setCdnOff(row.cdnOff);
        // Size and digest do not affect source selection, so a 1-byte entry with an empty digest
        // is enough here.
        const FileEntry e("f", row.url, 1, "");
        std::vector<std::string> expected;
        if (row.fromCdn)
            expected.push_back(defaultCdnBase() + row.url);
        expected.push_back(defaultSiteBase() + row.url);
        EXPECT_EQ(launcher.sources(e), expected);
    }
}

TEST_F(TransportTest, FilesArriveVerifiedWithTheirModeAndRecord)
{
    struct Row {
        std::string path;
        std::string url;
        std::string bytes;
        bool exec;
        Reply (*reply)(std::string);
    };
    const std::string big = content(300000);
    // The rows cover a content-addressed URL, an executable, nested folders that must be created,
    // an empty file, a gzip body and a redirect.
    const std::vector<Row> rows = {
        {"plain.bin", packUrl(content(1000)), content(1000), false, &Reply::ok},
        {"bin/game", "/files/bin/game", content(5000, 'k'), true, &Reply::ok},
        {"a/b/c.bin", "/files/a/b/c.bin", content(10, 'q'), false, &Reply::ok},
        {"empty.txt", "/files/empty.txt", "", false, &Reply::ok},
        {"big.dat", packUrl(big), big, false, &Reply::gzipped},
        {"moved.dat", "/files/moved", content(700, 'm'), false, nullptr},
    };
    // The redirect row has no reply of its own, so the loop below does not overwrite these two
    // routes.
    server.serve("/files/moved", Reply::redirect("/files/moved-here"));
    server.serve("/files/moved-here", Reply::ok(content(700, 'm')));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        if (row.reply)
            server.serve(row.url, row.reply(row.bytes));
        FileEntry e = listed(row.path, row.url, row.bytes, row.exec);
        std::string error = "unset";
        std::optional<StateEntry> record = launcher.fetchFile(e, &error);
        ASSERT_TRUE(record) << error;
        // Compared with EXPECT_TRUE so that a mismatch does not print bodies of up to 300000
        // bytes.
        EXPECT_TRUE(test::readFile(inDir(row.path)) == row.bytes);
        EXPECT_EQ(record->size, int64_t(row.bytes.size()));
        EXPECT_EQ(record->sha256, test::sha256Hex(row.bytes));
        struct stat st {};
        ASSERT_EQ(::stat(inDir(row.path).c_str(), &st), 0);
        // The record's time is the installed file's time in whole seconds, so a later upToDate can
        // trust it.
        EXPECT_EQ(record->mod, int64_t(st.st_mtime));
        EXPECT_EQ(modeOf(inDir(row.path)), row.exec ? 0755 : 0644);
    }
    EXPECT_FALSE(partFilesLeft());
    EXPECT_FALSE(launcher.cdnOff());
    // Every row succeeds on its first attempt, so there are no pauses, and the CDN stays on.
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
    std::string error;
    // fetchOnce uses the full server URL given to it and bypasses source selection and retries.
    std::optional<StateEntry> record = launcher.fetchOnce(e, server.url("/f"), &error);
    ASSERT_TRUE(record) << error;
    EXPECT_EQ(record->sha256, test::sha256Hex(bytes)) << "the record keeps the digest as computed";
}

// A failed attempt leaves the old file as it was and no part file behind.
TEST_F(TransportTest, FailedDownloadsLeaveTheOldFileAlone)
{
    const std::string bytes = content(4000);
    const std::string wrong = content(4000, 'A');
    struct Row {
        const char* name;
        Reply reply;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"wrong bytes of the right length", Reply::ok(wrong), kCorrupt},
        {"shorter body", Reply::ok(bytes.substr(0, 3999)), kCorrupt},
        {"longer body", Reply::ok(bytes + "x"), kCorrupt},
        {"endless body", Reply::endlessBody(), kCorrupt},
        {"truncated", Reply::truncated(bytes, 1000), "Aktarım yarıda kesildi"},
        {"reset", Reply::reset(bytes, 1000), "Sunucudan veri alınamadı; bağlantı koptu"},
        {"stall", Reply::stall(bytes, 30, 1000), kTimeout},
        {"not found", Reply::withStatus(404, "no such file"), "HTTP 404"},
        {"server error", Reply::withStatus(500, bytes), "HTTP 500"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The old file is restored with mode 0600 before each row, so the checks below can tell
        // whether it was replaced or re-permissioned.
        test::writeFile(inDir("data/file.bin"), "old contents");
        ::chmod(inDir("data/file.bin").c_str(), 0600);
        server.serve("/f", row.reply);
        FileEntry e = listed("data/file.bin", "/f", bytes, true);
        std::string error;
        // Each row is a single attempt, and it must fail with the row's own error text.
        EXPECT_EQ(launcher.fetchOnce(e, server.url("/f"), &error), std::nullopt);
        EXPECT_EQ(error, row.expected);
        EXPECT_EQ(test::readFile(inDir("data/file.bin")), "old contents");
        EXPECT_EQ(modeOf(inDir("data/file.bin")), 0600);
        EXPECT_FALSE(partFilesLeft());
    }
}

TEST_F(TransportTest, DestinationThatIsAFolderCannotBeReplaced)
{
    const std::string bytes = content(100);
    server.serve("/f", Reply::ok(bytes));
    // Creating a file inside taken makes taken a non-empty folder at the destination path.
    test::writeFile(inDir("taken/inside.txt"), "keep");
    FileEntry e = listed("taken", "/f", bytes);
    std::string error;
    EXPECT_EQ(launcher.fetchOnce(e, server.url("/f"), &error), std::nullopt);
    EXPECT_EQ(error, "dosya yerine konamadı");
    EXPECT_EQ(test::readFile(inDir("taken/inside.txt")), "keep");
    EXPECT_FALSE(partFilesLeft());
}

// A transfer that keeps moving is not cut by the (shortened) idle time-out.
TEST_F(TransportTest, SlowButSteadyDownloadCompletes)
{
    const std::string bytes = content(36);
    server.serve("/slow", Reply::slow(bytes, 2, 100));
    std::string error;
    EXPECT_TRUE(launcher.fetchOnce(listed("slow.bin", "/slow", bytes), server.url("/slow"), &error)) << error;
}

// The scripted replies come in request order: the first request, to the CDN, gets a 404 and the
// second, to the site, gets the body. Both go to the same URL on this one server.
TEST_F(TransportTest, CdnNotFoundFallsBackToTheSiteAndStaysOn)
{
    const std::string bytes = content(2000);
    const std::string url = packUrl(bytes);
    server.script(url, {Reply::withStatus(404), Reply::ok(bytes)});
    std::string error;
    ASSERT_TRUE(launcher.fetchFile(listed("x.bin", url, bytes), &error)) << error;
    EXPECT_EQ(server.requests(url), 2);
    // A 404 from the CDN only means it lacks the file, so the CDN stays on for later files.
    EXPECT_FALSE(launcher.cdnOff());
    EXPECT_TRUE(clock.sleeps().empty()) << "the site is tried in the same attempt";
}

TEST_F(TransportTest, CdnMisbehaviourSwitchesItOffForTheRun)
{
    const std::string bytes = content(2000);
    const std::string url = packUrl(bytes);
    struct Row {
        const char* name;
        Reply fault;
    };
    const std::vector<Row> rows = {
        {"server error", Reply::withStatus(500)},
        {"forbidden", Reply::withStatus(403)},
        {"stall", Reply::stall(bytes, 30)},
        {"wrong bytes", Reply::ok(content(2000, 'Z'))},
        {"truncated", Reply::truncated(bytes, 10)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The CDN is turned back on before each row, so every fault is tested from the same
        // starting state.
        launcher.setCdnOff(false);
        server.script(url, {row.fault, Reply::ok(bytes)});
        std::string error;
        ASSERT_TRUE(launcher.fetchFile(listed("x.bin", url, bytes), &error)) << error;
        EXPECT_TRUE(launcher.cdnOff());
        // After the fault, sources for another content-addressed file lists only the site.
        EXPECT_EQ(launcher.sources(listed("y.bin", url, bytes)), std::vector<std::string> {server.url(url)});
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(TransportTest, GivesUpAfterThreeAttemptsWithGrowingPauses)
{
    const std::string bytes = content(500);
    struct Row {
        const char* name;
        std::string url;
        Reply reply;
        int requests;  // the CDN counts as well: both sources are this server
        bool cdnOff;
        std::string expected;
    };
    // With one origin for both, a failure from the site also counts as one from the CDN.
    const std::vector<Row> rows = {
        {"site only", "/files/a.bin", Reply::withStatus(500), 3, true, "dir/a.bin indirilemedi: HTTP 500"},
        // The CDN's 404 keeps it on, so every attempt asks both sources.
        {"missing everywhere", packUrl(bytes), Reply::withStatus(404), 6, false, "dir/a.bin indirilemedi: HTTP 404"},
        // A CDN failure drops it from the later attempts: 2 + 1 + 1 requests.
        {"cdn fails", packUrl(bytes), Reply::withStatus(502), 4, true, "dir/a.bin indirilemedi: HTTP 502"},
        {"corrupt everywhere", "/files/c.bin", Reply::ok(content(500, 'B')), 3, true,
            "dir/a.bin indirilemedi: dosya bozuk indi"},
    };
    // Each row gets its own launcher and clock, so cdnOff and the recorded pauses start clean. The
    // transport settings are copied from the fixture.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeClock rowClock;
        Launcher fresh(host, rowClock);
        fresh.setDir(tmp.path());
        fresh.setTransportSettings(launcher.transportSettings());
        // The server is shared across rows, so requests are counted as a difference from before
        // this row.
        const int before = server.requests(row.url);
        server.serve(row.url, row.reply);
        std::string error;
        EXPECT_EQ(fresh.fetchFile(listed("dir/a.bin", row.url, bytes), &error), std::nullopt);
        EXPECT_EQ(error, row.expected);
        EXPECT_EQ(server.requests(row.url) - before, row.requests);
        EXPECT_EQ(fresh.cdnOff(), row.cdnOff);
        // Every row records the same pauses, 1, 2 and 3, on the fake clock.
        EXPECT_EQ(rowClock.sleeps(), (std::vector<double> {1, 2, 3}));
        // After the final failure no file is left at the destination.
        EXPECT_FALSE(test::exists(inDir("dir/a.bin")));
        EXPECT_FALSE(partFilesLeft());
    }
}

TEST_F(TransportTest, SucceedsOnTheThirdAttempt)
{
    const std::string bytes = content(500);
    // The replies are used in turn by the three attempts, so only the last one succeeds, after two
    // pauses.
    server.script("/files/a.bin", {Reply::withStatus(503), Reply::truncated(bytes, 100), Reply::ok(bytes)});
    std::string error;
    EXPECT_TRUE(launcher.fetchFile(listed("a.bin", "/files/a.bin", bytes), &error)) << error;
    EXPECT_EQ(clock.sleeps(), (std::vector<double> {1, 2}));
}

TEST_F(TransportTest, CancelStopsWithoutRetrying)
{
    const std::string bytes = content(400);
    server.serve("/files/a.bin", Reply::slow(bytes, 4, 50));
    // The cancel comes before the fetch starts, so the first attempt ends as cancelled, there is
    // no retry, and no pause is taken.
    launcher.cancel();
    std::string error;
    EXPECT_EQ(launcher.fetchFile(listed("a.bin", "/files/a.bin", bytes), &error), std::nullopt);
    EXPECT_EQ(error, "a.bin indirilemedi: Aktarım iptal edildi");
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
        std::string error;
        ASSERT_TRUE(launcher.fetchFile(e, &error)) << error;
    }
    // 200 requests over a single connection means the launcher reuses its connection from one file
    // to the next.
    EXPECT_EQ(server.totalRequests(), 200);
    EXPECT_EQ(server.connections(), 1);
}

// Six workers at once, as in an update run: each keeps its own connection.
TEST_F(TransportTest, ParallelWorkersEachKeepOneConnection)
{
    constexpr int kWorkers = 6;
    constexpr int kPerWorker = 30;
    std::vector<std::vector<FileEntry>> work(kWorkers);
    for (int i = 0; i < kWorkers * kPerWorker; ++i) {
        std::string bytes = content(size_t(2000 + i), char('a' + i % 20));
        std::string url = packUrl(bytes);
        server.serve(url, Reply::ok(bytes));
        // Files are dealt out round-robin, so each worker gets kPerWorker of them.
        work[size_t(i % kWorkers)].push_back(listed("par/f" + std::to_string(i), url, bytes));
    }
    std::atomic<int> failures {0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // w is captured by value, because the loop variable changes before the threads run.
        workers.emplace_back([&, w] {
            for (const FileEntry& e : work[size_t(w)])
                if (!launcher.fetchFile(e, nullptr))
                    ++failures;
        });
    }
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(server.totalRequests(), kWorkers * kPerWorker);
    // As many connections as workers: each thread reuses its own connection and none are shared.
    EXPECT_EQ(server.connections(), kWorkers);
    EXPECT_FALSE(partFilesLeft());
}

TEST_F(TransportTest, FetchToIsOneVerifiedDownloadFromTheSite)
{
    const std::string bytes = content(3000);
    // The URL is content-addressed, and yet it must still be fetched from the site.
    const std::string url = packUrl(bytes);  // content-addressed, yet never from the CDN
    struct Row {
        const char* name;
        Reply reply;
        int64_t size;
        std::string expected;  // empty: success
    };
    const std::vector<Row> rows = {
        {"complete", Reply::ok(bytes), 3000, ""},
        {"gzip", Reply::gzipped(bytes), 3000, ""},
        {"listed size larger", Reply::ok(bytes), 3001, kCorrupt},
        {"listed size smaller", Reply::ok(bytes), 2999, kCorrupt},
        {"wrong bytes", Reply::ok(content(3000, 'Q')), 3000, kCorrupt},
        {"not found", Reply::withStatus(404, "nothing"), 3000, "HTTP 404"},
        {"truncated", Reply::truncated(bytes, 5), 3000, "Aktarım yarıda kesildi"},
    };
    const std::string target = inDir("work/Tarvo2.zip");
    std::filesystem::create_directories(inDir("work"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::writeFile(target, "previous");
        server.serve(url, row.reply);
        const int before = server.requests(url);
        // The path in the entry plays no part, since fetchTo writes to target. The listed size is
        // taken from the row, so a size mismatch alone makes the download count as corrupt.
        const FileEntry e("ignored", url, row.size, test::sha256Hex(bytes));
        std::string error = "unset";
        const bool ok = launcher.fetchTo(target, e, &error);
        EXPECT_EQ(ok, row.expected.empty());
        // Exactly one request per call: fetchTo neither retries nor falls back to the CDN.
        EXPECT_EQ(server.requests(url) - before, 1) << "no retries, no second source";
        if (ok) {
            EXPECT_EQ(error, "unset") << "success leaves the error alone";
            EXPECT_TRUE(test::readFile(target) == bytes);
        } else {
            EXPECT_EQ(error, row.expected);
            // On failure the previous file at the target is removed, not kept.
            EXPECT_FALSE(test::exists(target));
        }
    }
    server.serve(url, Reply::ok(bytes));
    std::string error;
    // If the target's folder is missing, fetchTo fails with an error and does not create the
    // folder.
    EXPECT_FALSE(launcher.fetchTo(inDir("no/such/f.zip"), listed("x", url, bytes), &error));
    EXPECT_EQ(error, "Dosyanın klasörü bulunamadı");
    EXPECT_FALSE(test::exists(inDir("no"))) << "no folders are made";
    // fetchTo sends Cache-Control: no-cache, whereas the game-file test below checks that
    // fetchOnce does not.
    EXPECT_NE(server.lastRequest(url).find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(TransportTest, GameFilesMayComeFromCaches)
{
    const std::string bytes = content(10);
    server.serve("/f", Reply::ok(bytes));
    ASSERT_TRUE(launcher.fetchOnce(listed("f", "/f", bytes), server.url("/f"), nullptr));
    EXPECT_EQ(server.lastRequest("/f").find("no-cache"), std::string::npos);
}

// Runs the fixture with an HTTPS server, whose CA file the constructor passes to the launcher
// through SSL_CERT_FILE.
class HttpsTransportTest : public TransportTest {
protected:
    HttpsTransportTest()
        : TransportTest(FaultServer::Scheme::Https)
    {
    }
};

TEST_F(HttpsTransportTest, DownloadsOverHttpsWithTheTestAuthority)
{
    const std::string bytes = content(50000);
    const std::string url = packUrl(bytes);
    server.serve(url, Reply::ok(bytes));
    std::string error;
    // The same download paths as over HTTP, with fetchFile and fetchTo, must succeed when the
    // certificate is checked against the test CA.
    ASSERT_TRUE(launcher.fetchFile(listed("secure.bin", url, bytes), &error)) << error;
    EXPECT_TRUE(test::readFile(inDir("secure.bin")) == bytes);
    EXPECT_TRUE(launcher.fetchTo(inDir("copy.bin"), listed("x", url, bytes), &error)) << error;
}

}  // namespace
}  // namespace tarvo2
