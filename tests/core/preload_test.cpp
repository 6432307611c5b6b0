// The next release in an open launcher: the detail line while it is pre-loaded and once it is
// ready, the check at its opening time, and the opening that places the pre-loaded file.
#include "core/base/display_text.h"
#include "core/launcher.h"
#include "core/preload.h"
#include "core/release/release_check.h"
#include "core/update/part_file.h"
#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/launcher_config.h"
#include "support/launcher_seam.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace tarvo2 {
namespace {

// Tuesday 20 December 2026, 13:00 UTC.
constexpr double kOpens = 1797771600;

std::string listJson(const std::string& version, const std::string& data, const std::string& dataUrl,
    const std::string& extra = {})
{
    return "{\"version\":\"" + version + "\"" + extra
        + ",\"run\":\"game\",\"files\":[{\"path\":\"game\",\"url\":\"/game\",\"size\":4,\"sha256\":\""
        + test::sha256Hex("game") + "\"},{\"path\":\"data\",\"url\":\"" + dataUrl
        + "\",\"size\":" + std::to_string(data.size()) + ",\"sha256\":\"" + test::sha256Hex(data) + "\"}]}";
}

TEST(OpensTime, ReadsTheOpeningTimeInUtc)
{
    struct Row {
        const char* extra;
        std::optional<int64_t> opens;
    };
    const Row rows[] = {
        { ",\"opens\":\"2026-12-20T13:00:00Z\"", int64_t(kOpens) },
        { "", std::nullopt },
        { ",\"opens\":\"20 Aralık 13:00\"", std::nullopt },
        { ",\"opens\":1797771600", std::nullopt },
    };
    for (const Row& row : rows) {
        const ManifestPtr list = parseManifest(listJson("2", "x", "/x", row.extra));
        ASSERT_TRUE(list) << row.extra;
        EXPECT_EQ(opensTime(*list), row.opens) << row.extra;
    }
}

class NextRelease : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Istanbul's time, without depending on the zone database.
        setenv("TZ", "TRT-3", 1);
        tzset();
        server.serve("/mac/files.json", test::Reply::ok(listJson("1", "old", "/data1")));
        server.serve("/mac/next.json",
            test::Reply::ok(
                listJson("2", "new data", "/data2", ",\"opens\":\"" + formatUtcTime(kOpens) + "\"")));
        server.serve("/data2", test::Reply::ok("new data"));
        test::writeFile(game.file("game"), "game");
        test::writeFile(game.file("data"), "old");
        LauncherConfig config = test::configFor(server.origin(), game.path());
        config.launcherVersion = "2.0.1";
        launcher = std::make_unique<Launcher>(host, clock, config);
    }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }

    void settle()
    {
        ASSERT_TRUE(
            host.drainUntil([this] { return !launcher->triggers().checking() && !launcher->busy(); }));
        launcher->waitForBackgroundWork();
        host.drain();
    }

    // A timer tick `elapsed` seconds after the last check; whether it checked.
    bool checksAfter(double elapsed)
    {
        LauncherTestSeam::setLastCheck(*launcher, clock.now() - elapsed);
        const int before = server.requests("/mac/files.json");
        launcher->triggers().pollTick();
        settle();
        return server.requests("/mac/files.json") > before;
    }

    test::FaultServer server;
    test::TempDir game;
    test::FakeHost host;
    test::FakeClock clock { kOpens - 7 * 24 * 3600 };
    std::unique_ptr<Launcher> launcher;
};

TEST_F(NextRelease, IsShownReadyChecksAtItsOpeningAndOpensWithoutDownloading)
{
    launcher->startRun();
    settle();
    ASSERT_TRUE(launcher->ready());
    const std::string readyLine = host.detailLine();

    // A check finds the next release and brings its changed file into a part; the game's own
    // file stays.
    ASSERT_TRUE(checksAfter(200));
    EXPECT_EQ(server.requests("/mac/next.json"), 1);
    EXPECT_EQ(server.requests("/data2"), 1);
    EXPECT_EQ(test::readFile(game.file("data")), "old");
    EXPECT_FALSE(host.eventsStartingWith("preload " + readyLine + "  ·  Ön yükleme %").empty());
    EXPECT_EQ(host.detailLine(), readyLine + "  ·  Sonraki sürüm hazır (20 Aralık 16:00)");
    // A check that finds the same next release brings nothing again.
    ASSERT_TRUE(checksAfter(200));
    EXPECT_EQ(server.requests("/data2"), 1);

    // Before the opening the interval holds; once it has come (and the random pause of up to 30
    // seconds has passed), a check follows at once, and only one.
    clock.set(kOpens - 1);
    EXPECT_FALSE(checksAfter(1));
    server.serve("/mac/files.json", test::Reply::ok(listJson("2", "new data", "/data2")));
    server.serve("/mac/next.json", test::Reply::withStatus(404));
    clock.set(kOpens + Preloader::kOpeningSpreadSeconds);
    EXPECT_TRUE(checksAfter(1));

    // That check found the opened release: the run placed the part, with no request for the file.
    ASSERT_TRUE(launcher->ready());
    EXPECT_EQ(test::readFile(game.file("data")), "new data");
    EXPECT_EQ(server.requests("/data2"), 1);
    EXPECT_EQ(host.statusLine(), "Oyun hazır.");
    EXPECT_EQ(host.detailLine().find("Sonraki"), std::string::npos) << host.detailLine();
    EXPECT_FALSE(checksAfter(1));
}

// A run stops a pre-load under way at once (here one whose file the server holds back), runs to
// its end, and the pre-load goes on at the next check.
TEST_F(NextRelease, ARunStopsThePreloadAtOnce)
{
    launcher->startRun();
    settle();
    ASSERT_TRUE(launcher->ready());
    server.serve("/data2", test::Reply::heldUntilRelease("new data"));

    LauncherTestSeam::setLastCheck(*launcher, clock.now() - 200);
    launcher->triggers().pollTick();
    // The part's record is written before its transfer begins.
    const std::string record = partRecordPathFor(game.file("data"));
    // Nothing is posted to the main thread once the transfer waits: look at the disk meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(test::exists(record) && !launcher->triggers().checking())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        host.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    launcher->verifyFiles();
    settle();
    EXPECT_TRUE(launcher->ready());
    EXPECT_EQ(test::readFile(game.file("data")), "old");
    EXPECT_EQ(host.statusLine(), "Oyun hazır.");

    server.release();
    ASSERT_TRUE(checksAfter(200));
    EXPECT_EQ(host.detailLine().find("Sonraki sürüm hazır"),
        host.detailLine().size() - strlen("Sonraki sürüm hazır (20 Aralık 16:00)"))
        << host.detailLine();
}

} // namespace
} // namespace tarvo2
