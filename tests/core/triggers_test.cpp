#include "core/launcher.h"
#include "core/release/manifest.h"
#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/launcher_config.h"
#include "support/launcher_seam.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <unistd.h>

namespace tarvo2 {
namespace {

const char* const kListPath = "/mac/files.json";

// A release of one file, "game", that the game folder already holds, so that every run ends ready
// without downloading.
std::string releaseJson(const std::string& version)
{
    return "{\"version\":\"" + version
        + "\",\"run\":\"game\",\"files\":[{\"path\":\"game\",\"url\":\"/game\","
          "\"size\":4,\"sha256\":\""
        + test::sha256Hex("game") + "\"}]}";
}

class Triggers : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.serve(kListPath, test::Reply::ok(releaseJson("1")));
        test::writeFile(game.file("game"), "game");
        remake(test::configFor(server.origin(), game.path()));
    }

    // Makes the launcher anew with `config`, with the test's game probe.
    void remake(const LauncherConfig& config)
    {
        launcher = std::make_unique<Launcher>(host, clock, config);
        launcher->setGameRunningProbe([this] {
            ++probeCalls;
            return gameOpen.load();
        });
    }

    // The state after a finished run of release "1": ready, with that release in `list`.
    void becomeReady()
    {
        const int before = server.requests(kListPath);
        launcher->startRun();
        settle();
        ASSERT_TRUE(launcher->ready());
        ASSERT_EQ(server.requests(kListPath) - before, 1);
        host.takeEvents();
    }

    // Serves the main thread until no check and no run is under way any more.
    void settle()
    {
        ASSERT_TRUE(
            host.drainUntil([this] { return !launcher->triggers().checking() && !launcher->busy(); }));
        launcher->waitForBackgroundWork();
        host.drain();
    }

    // One timer tick (or activation) after `elapsed` seconds since the last check; whether it
    // began a check. Lets the check finish.
    bool checksAfter(double elapsed, bool activated = false)
    {
        LauncherTestSeam::setLastCheck(*launcher, clock.now() - elapsed);
        int before = server.requests(kListPath);
        activated ? launcher->triggers().applicationDidBecomeActive() : launcher->triggers().pollTick();
        bool began = launcher->triggers().checking();
        settle();
        EXPECT_EQ(server.requests(kListPath) - before, began ? 1 : 0);
        return began;
    }

    // What keeps a ready launcher from checking: a run, the game start, the hand-over to a new
    // launcher build, a check under way. Each puts it there (true) and back (false).
    std::vector<std::function<void(bool)>> blocks()
    {
        auto phase = [this](Phase phase) {
            return
                [this, phase](bool on) { LauncherTestSeam::setPhase(*launcher, on ? phase : Phase::Ready); };
        };
        return { phase(Phase::Updating), phase(Phase::StartingGame), phase(Phase::HandingOver),
            [this](bool on) { LauncherTestSeam::setChecking(*launcher, on); } };
    }

    // The first status line shown since the events were last taken ("" when none).
    std::string firstStatus() const
    {
        for (const Event& event : host.reported())
            if (std::optional<std::string> line = statusLine(event))
                return *line;
        return std::string();
    }

    test::FaultServer server;
    test::TempDir game;
    test::FakeHost host;
    test::FakeClock clock;
    std::atomic<int> probeCalls { 0 };
    std::atomic<bool> gameOpen { false };
    std::unique_ptr<Launcher> launcher;
};

TEST_F(Triggers, UpdatePreparesTheDisplayAndStartsOneRun)
{
    launcher->startRun();
    EXPECT_EQ(host.events(), (std::vector<std::string> { "run-started" })) << "the start is shown at once";
    EXPECT_TRUE(launcher->busy());
    EXPECT_FALSE(launcher->ready());
    EXPECT_EQ(launcher->triggers().lastCheck(), clock.now());

    launcher->startRun(); // retry pressed again while the run goes on
    launcher->startRun(parseManifest(releaseJson("1")));
    settle();

    EXPECT_EQ(server.requests(kListPath), 1);
    std::vector<std::string> events = host.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "run-started");
    EXPECT_EQ(events[1], "checking-files");
    EXPECT_EQ(host.eventsStartingWith("run-started").size(), 1u);
    EXPECT_EQ(host.statusLine(), "Oyun hazır.");
    EXPECT_EQ(events.back().rfind("ready ", 0), 0u) << events.back();
    EXPECT_TRUE(launcher->ready());
}

TEST_F(Triggers, UpdateWithAManifestNeedsNoFetchAndKeepsTheLastCheck)
{
    LauncherTestSeam::setLastCheck(*launcher, 123.0);
    LauncherTestSeam::setPhase(*launcher, Phase::StartingGame);
    launcher->startRun(parseManifest(releaseJson("5")));
    EXPECT_FALSE(launcher->busy()) << "nothing starts while the game is being started";
    EXPECT_TRUE(host.events().empty());

    LauncherTestSeam::setPhase(*launcher, Phase::Idle);
    launcher->startRun(parseManifest(releaseJson("5")));
    settle();
    EXPECT_EQ(launcher->triggers().lastCheck(), 123.0);
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_EQ(firstStatus(), "Yeni güncelleme bulundu.");
    EXPECT_TRUE(launcher->ready());
}

TEST_F(Triggers, PollIntervalComesFromTheEnvironment)
{
    struct Row {
        const char* value; // nullptr: unset
        double interval;
    };
    const std::vector<Row> rows = {
        { "60", 60 },
        { nullptr, 180 },
        { "", 180 },
        { "0", 180 },
        { "-5", 180 },
        { "abc", 180 },
        { "  90s", 90 },
        { "2", 2 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? std::string("\"") + row.value + "\"" : std::string("unset"));
        test::ScopedEnv interval("VUREK2_LAUNCHER_POLL", row.value);
        LauncherConfig config = test::configFor(server.origin(), game.path());
        config.pollSeconds = pollSecondsFromEnvironment();
        EXPECT_EQ(config.pollSeconds, long(row.interval));
        remake(config);
        becomeReady();
        EXPECT_FALSE(checksAfter(row.interval - 1));
        EXPECT_TRUE(checksAfter(row.interval));
        EXPECT_EQ(launcher->triggers().lastCheck(), clock.now());
    }
    EXPECT_TRUE(host.events().empty()) << "checks that find nothing new are invisible";
    EXPECT_TRUE(launcher->ready());
}

TEST_F(Triggers, ActivationChecksAfterThirtySeconds)
{
    becomeReady();
    EXPECT_FALSE(checksAfter(20, true));
    EXPECT_TRUE(checksAfter(40, true));
    EXPECT_FALSE(checksAfter(40, false)) << "a timer tick waits for the full interval";
}

TEST_F(Triggers, NoCheckWhileTheGameRunsAndOneRightAfterItStops)
{
    becomeReady();
    gameOpen = true;
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_FALSE(checksAfter(1000));
        EXPECT_TRUE(launcher->triggers().sawGame());
    }
    EXPECT_EQ(probeCalls, 3);

    gameOpen = false;
    EXPECT_TRUE(checksAfter(0)) << "the first tick after the game stopped checks, whatever the interval";
    EXPECT_FALSE(launcher->triggers().sawGame());
    EXPECT_FALSE(checksAfter(5));
}

TEST_F(Triggers, WithoutAListTheGameIsNotAskedAbout)
{
    gameOpen = true;
    EXPECT_TRUE(checksAfter(1000));
    EXPECT_EQ(probeCalls, 0);
}

TEST_F(Triggers, BlockedPollChangesNothing)
{
    becomeReady();
    LauncherTestSeam::setSawGame(*launcher, true);
    for (const auto& block : blocks()) {
        block(true);
        LauncherTestSeam::setLastCheck(*launcher, std::nullopt);
        launcher->triggers().pollTick();
        launcher->triggers().applicationDidBecomeActive();
        block(false);
        EXPECT_TRUE(launcher->triggers().sawGame());
        EXPECT_EQ(launcher->triggers().lastCheck(), std::nullopt);
    }
    EXPECT_EQ(probeCalls, 0);
    EXPECT_EQ(server.requests(kListPath), 1);
}

// While another launcher updates the game folder (it holds the folder's lock), a tick skips its
// turn without counting as a check; the next tick after it lets go checks.
TEST_F(Triggers, CheckSkipsItsTurnWhileAnotherLauncherUpdatesTheFolder)
{
    becomeReady();
    // flock locks belong to an open file: this descriptor is another holder than the launcher.
    const int other = ::open(game.file(kFolderLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(checksAfter(1000));
    EXPECT_EQ(launcher->triggers().lastCheck(), clock.now() - 1000) << "a skipped turn is no check";
    ::close(other);
    EXPECT_TRUE(checksAfter(1000));
}

TEST_F(Triggers, NewReleaseStartsARunWithoutASecondFetch)
{
    becomeReady();
    server.serve(kListPath, test::Reply::ok(releaseJson("2")));
    EXPECT_TRUE(checksAfter(500));
    EXPECT_EQ(server.requests(kListPath), 2) << "one for the first run, one for the check";
    EXPECT_EQ(firstStatus(), "Yeni güncelleme bulundu.");
    EXPECT_EQ(host.statusLine(), "Oyun hazır.");
    ASSERT_TRUE(launcher->list());
    EXPECT_EQ(launcher->list()->version->asString(), "2");
}

TEST_F(Triggers, UnchangedReleaseStartsARunWhenNotReadyOrWhenTheLauncherWaits)
{
    // A release with a file that the server cannot give yet: the first run fails.
    const std::string json
        = "{\"version\":\"1\",\"run\":\"game\",\"files\":[{\"path\":\"data\",\"url\":\"/data\","
          "\"size\":4,\"sha256\":\""
        + test::sha256Hex("data") + "\"}]}";
    server.serve(kListPath, test::Reply::ok(json));
    server.serve("/data", test::Reply::withStatus(500));
    launcher->startRun();
    settle();
    ASSERT_FALSE(launcher->ready());
    ASSERT_EQ(host.statusLine(), "data indirilemedi: HTTP 500");
    ASSERT_EQ(host.events().back(), "failed http-status: data indirilemedi: HTTP 500");

    server.serve("/data", test::Reply::ok("data"));
    host.takeEvents();
    EXPECT_TRUE(checksAfter(500));
    EXPECT_EQ(firstStatus(), "Yeni güncelleme bulundu.");
    EXPECT_TRUE(launcher->ready());
    EXPECT_FALSE(host.last(EventKind::Failed)) << "the run ends without a failure";
    EXPECT_EQ(host.events().back().rfind("ready ", 0), 0u) << host.events().back();

    LauncherTestSeam::setLauncherWaiting(*launcher, true);
    host.takeEvents();
    EXPECT_TRUE(checksAfter(500));
    EXPECT_EQ(firstStatus(), "Yeni güncelleme bulundu.");

    LauncherTestSeam::setLauncherWaiting(*launcher, false);
    host.takeEvents();
    EXPECT_TRUE(checksAfter(500));
    EXPECT_TRUE(host.events().empty());
}

TEST_F(Triggers, CheckThatFailsIsSilentAndWaitsAFullInterval)
{
    becomeReady();
    ManifestPtr before = launcher->list();
    for (auto reply : { test::Reply::withStatus(500), test::Reply::ok("not json") }) {
        server.serve(kListPath, reply);
        EXPECT_TRUE(checksAfter(500));
        EXPECT_TRUE(host.events().empty());
        EXPECT_FALSE(launcher->triggers().checking());
        EXPECT_TRUE(launcher->ready());
        EXPECT_EQ(launcher->list(), before);
        EXPECT_EQ(launcher->triggers().lastCheck(), clock.now());
        launcher->triggers().pollTick();
        EXPECT_FALSE(launcher->triggers().checking());
    }
}

TEST_F(Triggers, CheckNow)
{
    becomeReady();
    for (const auto& block : blocks()) {
        LauncherTestSeam::setLastCheck(*launcher, 5.0);
        block(true);
        launcher->triggers().checkNow();
        block(false);
        EXPECT_EQ(launcher->triggers().lastCheck(), 5.0);
    }

    LauncherTestSeam::setLastCheck(*launcher, clock.now());
    launcher->triggers().checkNow();
    EXPECT_TRUE(launcher->triggers().checking()) << "a manual check does not wait for the interval";
    settle();
    EXPECT_EQ(server.requests(kListPath), 2);

    // While the game runs the manual check only clears the time; the check follows the game's end.
    gameOpen = true;
    launcher->triggers().checkNow();
    EXPECT_FALSE(launcher->triggers().checking());
    EXPECT_EQ(launcher->triggers().lastCheck(), std::nullopt);
    EXPECT_TRUE(launcher->triggers().sawGame());
    gameOpen = false;
    launcher->triggers().pollTick();
    EXPECT_TRUE(launcher->triggers().checking());
    settle();
    EXPECT_EQ(server.requests(kListPath), 3);
}

// "Dosyaları Doğrula" acts exactly when "Güncellemeleri Denetle" could: never during a run, a start
// of the game or a check. It then fetches the list of the moment and reads every file.
TEST_F(Triggers, VerifyFilesActsWhenCheckNowCould)
{
    becomeReady();
    for (const auto& block : blocks()) {
        block(true);
        launcher->verifyFiles();
        block(false);
        EXPECT_TRUE(host.events().empty());
        EXPECT_EQ(server.requests(kListPath), 1);
    }

    launcher->verifyFiles();
    EXPECT_TRUE(launcher->busy());
    EXPECT_FALSE(launcher->ready());
    settle();
    EXPECT_TRUE(launcher->ready());
    EXPECT_EQ(server.requests(kListPath), 2);
    const std::vector<std::string> events = host.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "run-started");
    EXPECT_EQ(events[1], "verifying-files");
    EXPECT_EQ(events.back().rfind("ready ", 0), 0u) << events.back();
}

} // namespace
} // namespace tarvo2
