/*
 * Drives the launcher's self-update from start to finish against a local fault-injecting server, a
 * fake host queue and a temporary tree holding an installed bundle, a game folder and a work
 * folder. The SelfUpdate fixture builds, seals and zips an offered bundle for each offer, serves
 * it, and returns a manifest that names it. run() then takes the self-update turn on a worker
 * thread while the test thread drains the host's main queue. The hooks in SelfUpdateEnv (copy,
 * verify, rename, exchange, relaunch, canReplace) are wrapped or replaced to watch or fail single
 * steps. Tests judge the outcome by the installed program, the record, link and status events,
 * logged decisions and request counts, and TearDown checks that no work files are left.
 */
#include "selfupdate/self_update.h"

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/disk/diagnostic_log.h"
#include "core/launcher.h"
#include "selfupdate/archive.h"
#include "selfupdate/bundle.h"
#include "selfupdate/bundle_maker.h"
#include "selfupdate/seal.h"
#include "selfupdate/self_record.h"
#include "support/demo_game.h"
#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/launcher_config.h"
#include "support/launcher_seam.h"
#include "support/plist_bytes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace tarvo2 {
namespace {

using test::exists;
using test::readFile;
using test::writeFile;

// Two scripts that differ only in their text, so the installed executable's content shows which
// build is in place and their digests differ.
const std::string kOldProgram = "#!/bin/sh\necho eski\n";
const std::string kNewProgram = "#!/bin/sh\necho yeni\n";
// The names describeEvent gives the two status events for fetching and installing.
const std::string kDownloading = "downloading-launcher";
const std::string kInstalling = "installing-launcher";

// Returns the sorted names in a folder, or an empty list when the folder cannot be read; errors
// end the loop instead of throwing, so TearDown may call it on any folder.
std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// How a test wants the offered build made.
struct Build {
    std::string program = kNewProgram;
    std::string bundleName = "Tarvo2.app";
    // Runs on the bundle before sealing, so its changes are covered by the seal.
    std::function<void(const std::string& bundle)> beforeSeal;
    // Runs after sealing, so its changes lie outside what the seal covers.
    std::function<void(const std::string& bundle)> afterSeal;
    const SealKeys* signer = nullptr; // the fixture's key when null
    // Extra entries written into the archive after the bundle (for hostile archives).
    std::function<void(ZipWriter&)> extra;
};

class SelfUpdate : public ::testing::Test {
public:
    void SetUp() override
    {
        // Puts the fake server's origin into the process environment; the install tests check that
        // this variable is handed to the relaunched build.
        base = std::make_unique<test::ScopedEnv>("VUREK2_LAUNCHER_BASE", server.origin().c_str());
        installed = root.file("apps/Tarvo2.app");
        // The installed build starts with the old program, so finding the new program there proves
        // an install happened.
        test::makeBundle(installed, kOldProgram);
        game = root.file("game");
        tmp = root.file("tmp");
        ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);

        // env describes the running launcher: where its bundle and executable are, which key seals
        // must match, and where work folders go.
        env.bundlePath = installed;
        env.executablePath = installed + "/Contents/MacOS/Tarvo2";
        env.trustedKey = keys.publicPem;
        env.tempDir = tmp;
        // The default relaunch only records what would be started and answers success at once, so
        // no process is spawned; the real-relaunch test swaps the real one back in.
        env.relaunch = [this](const std::string& executable, std::vector<std::string> environment,
                           std::function<void(bool)> done) {
            relaunchedExecutable = executable;
            relaunchedEnvironment = std::move(environment);
            done(true);
        };

        // The launcher's own self-updater, with the test's environment.
        launcher.setSelfUpdater([this](const ManifestPtr& manifest) {
            return updateSelf(selfUpdateContextOf(launcher), manifest, env);
        });
        // The probe records whether it was asked on the main thread, which the game-running test
        // asserts.
        launcher.setGameRunningProbe([this] {
            probedOnMain = std::this_thread::get_id() == mainThread;
            return gameOpen.load();
        });
    }

    void TearDown() override
    {
        // Whatever happened, the work folder is gone and nothing is left beside the bundle.
        EXPECT_EQ(entries(tmp), std::vector<std::string> {});
        EXPECT_EQ(entries(root.file("apps")), std::vector<std::string> { "Tarvo2.app" });
    }

    // Builds, seals and packs a launcher build, serves the archive, and returns a manifest that
    // offers it.
    ManifestPtr offer(const Build& build = {})
    {
        // A new build folder for each call keeps earlier archives intact and gives the
        // unusable-archive test the folder name it expects and deletes.
        std::string folder = root.file("build" + std::to_string(++builds));
        std::string bundle = folder + "/" + build.bundleName;
        test::makeBundle(bundle, build.program);
        if (build.beforeSeal)
            build.beforeSeal(bundle);
        test::sealWith(bundle, build.signer ? *build.signer : keys);
        if (build.afterSeal)
            build.afterSeal(bundle);
        std::string zip = folder + "/Tarvo2-mac.zip";
        if (build.extra)
            test::packWithExtra(bundle, zip, build.extra);
        else
            test::packInto(bundle, zip);
        std::string bytes = readFile(zip);
        // The archive's digest is both the offered sha256 and part of the url, so each distinct
        // build gets its own path and its own request count.
        offeredSha = test::sha256Hex(bytes);
        offeredUrl = "/launcher/" + offeredSha.substr(0, 32) + ".zip";
        server.serve(offeredUrl, test::Reply::ok(bytes));
        // size is the archive's real length; the refused-offer table shows it must be a positive
        // integer.
        return offerJson("{\"url\":\"" + offeredUrl + "\",\"size\":" + std::to_string(bytes.size())
            + ",\"sha256\":\"" + offeredSha + "\"}");
    }

    // Wraps raw launcher JSON in a manifest that also names a run entry, so tests can send offers
    // that offer() could never build.
    static ManifestPtr offerJson(const std::string& launcherJson)
    {
        auto manifest = std::make_shared<Manifest>();
        manifest->run = "Tarvo2 Game.app";
        manifest->launcher = JsonValue::parse(launcherJson);
        EXPECT_TRUE(manifest->launcher) << launcherJson;
        return manifest;
    }

    // Gives the self-update its turn on a background thread, as the update run does, while this
    // thread serves the main queue; whether the launcher hands over to a new build.
    bool run(const ManifestPtr& manifest)
    {
        std::atomic<bool> finished { false };
        bool result = false;
        // result is written on the worker and read only after join, which orders the two accesses.
        std::thread worker([&] {
            result = LauncherTestSeam::takeSelfUpdateTurn(launcher, manifest);
            finished = true;
            host.post([] {}); // wakes the drain below
        });
        // The worker's turn may need main-queue work such as the game-running probe, so this
        // thread must serve the queue while the worker is busy.
        EXPECT_TRUE(host.drainUntil([&] { return finished.load(); }));
        worker.join();
        // A last drain runs anything the turn posted just before it finished.
        host.drain();
        return result;
    }

    // Zero before any offer was served; after that, how many times the server saw the offered url.
    int downloads() const { return offeredUrl.empty() ? 0 : server.requests(offeredUrl); }
    std::string installedProgram() const { return readFile(installed + "/Contents/MacOS/Tarvo2"); }
    std::string digestOf(const std::string& program) const { return test::sha256Hex(program); }
    bool recordExists() const { return exists(game + "/" + kSelfRecordName); }
    std::vector<std::string> linkEvents() const { return host.eventsStartingWith("launcher-offer"); }
    // The self-update's decisions as the log has them, in order.
    std::vector<std::string> decisions() const
    {
        std::vector<std::string> out;
        std::istringstream in(test::exists(log.path()) ? readFile(log.path()) : std::string());
        for (std::string line; std::getline(in, line);)
            if (size_t at = line.find("] self-update "); at != std::string::npos)
                out.push_back(line.substr(at + 2));
        return out;
    }

    // The events that change the status line, in order.
    std::vector<std::string> statusEvents() const
    {
        std::vector<std::string> out;
        for (const Event& event : host.reported())
            if (statusLine(event))
                out.push_back(describeEvent(event));
        return out;
    }

    // Members are built in declaration order: root and server come before the launcher that uses
    // the origin and game folder, and log before the launcher that writes to it.
    test::TempDir root;
    test::FaultServer server;
    std::unique_ptr<test::ScopedEnv> base;
    test::FakeHost host;
    test::FakeClock clock;
    test::TempDir logs;
    DiagnosticLog log { logs.file("launcher.log"), "launcher" };
    // The process environment carries the origin too: a relaunched launcher is handed it.
    Launcher launcher { host, clock, test::configFor(server.origin(), root.file("game")), &log };
    // A fresh key pair for each test; its public part is the trusted key, and offer() seals with
    // the pair.
    SealKeys keys = test::freshKeys();
    SelfUpdateEnv env;

    std::string installed;
    std::string game;
    std::string tmp;
    int builds = 0;
    std::string offeredSha;
    std::string offeredUrl;

    // Taken when the fixture is built, on the test thread that later drains the host queue.
    std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<bool> gameOpen { false };
    std::atomic<bool> probedOnMain { false };
    std::string relaunchedExecutable;
    std::vector<std::string> relaunchedEnvironment;
};

TEST_F(SelfUpdate, RefusedOffersAreIgnoredQuietly)
{
    const std::string sha(64, 'c');
    // Each offer breaks exactly one rule: the digest must be a 64-character string, size a
    // positive integer, url a single-slash path without an at sign or backslash, and the entry an
    // object.
    const std::vector<std::pair<const char*, std::string>> cases = {
        { "digest of 63", "{\"url\":\"/l.zip\",\"size\":10,\"sha256\":\"" + sha.substr(1) + "\"}" },
        { "digest of 65", "{\"url\":\"/l.zip\",\"size\":10,\"sha256\":\"" + sha + "c\"}" },
        { "digest missing", "{\"url\":\"/l.zip\",\"size\":10}" },
        { "digest not a string", "{\"url\":\"/l.zip\",\"size\":10,\"sha256\":5}" },
        { "size 0", "{\"url\":\"/l.zip\",\"size\":0,\"sha256\":\"" + sha + "\"}" },
        { "negative size", "{\"url\":\"/l.zip\",\"size\":-4,\"sha256\":\"" + sha + "\"}" },
        { "size missing", "{\"url\":\"/l.zip\",\"sha256\":\"" + sha + "\"}" },
        { "size as text", "{\"url\":\"/l.zip\",\"size\":\"10\",\"sha256\":\"" + sha + "\"}" },
        { "url without a leading slash", "{\"url\":\"l.zip\",\"size\":10,\"sha256\":\"" + sha + "\"}" },
        { "url with two slashes", "{\"url\":\"//evil.test/l.zip\",\"size\":10,\"sha256\":\"" + sha + "\"}" },
        { "url with an at sign", "{\"url\":\"/l@evil.zip\",\"size\":10,\"sha256\":\"" + sha + "\"}" },
        { "url with a backslash", "{\"url\":\"/l\\\\x.zip\",\"size\":10,\"sha256\":\"" + sha + "\"}" },
        { "url missing", "{\"size\":10,\"sha256\":\"" + sha + "\"}" },
        { "entry not an object", "[\"/l.zip\"]" },
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        // Waiting is set before every run and must still be set afterwards, so a refused offer
        // leaves that state alone.
        LauncherTestSeam::setLauncherWaiting(launcher, true);
        EXPECT_FALSE(run(offerJson(json)));
        EXPECT_TRUE(launcher.launcherWaiting());
    }
    // A manifest without a launcher entry and a null manifest are refused the same way.
    EXPECT_FALSE(run(std::make_shared<Manifest>()));
    EXPECT_FALSE(run(nullptr));
    // No request at all: every refusal happens before any download.
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_TRUE(host.events().empty());
    EXPECT_FALSE(recordExists());
}

TEST_F(SelfUpdate, LauncherOutsideABundleOrWithoutReadableExecutableStaysOff)
{
    ManifestPtr manifest = offer();
    writeFile(root.file("bin/tarvo2"), kOldProgram);
    const std::vector<std::pair<std::string, std::string>> cases = {
        { root.file("bin"), root.file("bin/tarvo2") }, // a bare executable
        { installed, installed + "/Contents/MacOS/missing" },
    };
    for (const auto& [bundle, executable] : cases) {
        SCOPED_TRACE(executable);
        env.bundlePath = bundle;
        env.executablePath = executable;
        // Unlike a refused offer, this case must clear the waiting flag.
        LauncherTestSeam::setLauncherWaiting(launcher, true);
        EXPECT_FALSE(run(manifest));
        EXPECT_FALSE(launcher.launcherWaiting());
    }
    EXPECT_EQ(downloads(), 0);
    EXPECT_TRUE(host.events().empty());
    EXPECT_FALSE(recordExists());
}

TEST_F(SelfUpdate, LauncherThatASystemPackageInstalledShowsTheLinkAndDownloadsNothing)
{
    ManifestPtr manifest = offer();
    writeFile(root.file("usr/bin/tarvo2-launcher"), kOldProgram);
    env.bundlePath = root.file("usr/bin");
    env.executablePath = root.file("usr/bin/tarvo2-launcher");
    // packageManaged leaves the update to the package system: the link is shown and nothing is
    // fetched.
    env.packageManaged = true;
    EXPECT_FALSE(run(manifest));
    EXPECT_EQ(linkEvents(), std::vector<std::string> { "launcher-offer shown" });
    // Nothing is recorded, so the second run reaches the same decision again and logs it a second
    // time.
    EXPECT_FALSE(run(manifest));
    EXPECT_EQ(downloads(), 0);
    EXPECT_FALSE(recordExists());
    EXPECT_EQ(installedProgram(), kOldProgram);
    EXPECT_EQ(decisions(),
        std::vector<std::string>(2, "self-update by hand: a system package installed the launcher"));
}

TEST_F(SelfUpdate, GameRunningPutsTheUpdateOffWithoutDownloading)
{
    ManifestPtr manifest = offer();
    // The probe set in SetUp reports the game as open, so the turn waits and the offer stays
    // pending.
    gameOpen = true;
    EXPECT_FALSE(run(manifest));
    EXPECT_TRUE(launcher.launcherWaiting());
    EXPECT_TRUE(probedOnMain);
    EXPECT_EQ(downloads(), 0);
    EXPECT_TRUE(host.events().empty());
    EXPECT_FALSE(recordExists());
    EXPECT_EQ(decisions(), std::vector<std::string> { "self-update waiting: the game runs" });
}

TEST_F(SelfUpdate, SameBuildIsRecordedAndHidesTheLink)
{
    // The offer carries the installed program, so after download and unpacking its executable's
    // digest matches the running one and nothing is installed.
    ManifestPtr manifest = offer({ .program = kOldProgram });
    EXPECT_FALSE(run(manifest));
    EXPECT_EQ(statusEvents(), std::vector<std::string> { kDownloading });
    const std::optional<Event> downloading = host.last(EventKind::DownloadingLauncher);
    ASSERT_TRUE(downloading);
    EXPECT_EQ(statusLine(*downloading), "Launcher'ın yeni sürümü indiriliyor…");
    EXPECT_EQ(detailLine(*downloading), "");
    EXPECT_EQ(barValue(*downloading), 0.0);
    EXPECT_EQ(linkEvents(), std::vector<std::string> { "launcher-offer hidden" });
    SelfRecord record = loadSelf(game);
    // zip holds the archive's digest and exe the digest of the executable inside it, here the
    // running one's; tries stays 0 because no install was tried.
    EXPECT_EQ(record.zip, offeredSha);
    EXPECT_EQ(record.exe, digestOf(kOldProgram));
    EXPECT_EQ(record.tries, 0);
    // tries is written even when it is zero.
    EXPECT_TRUE(readFile(game + "/" + kSelfRecordName).find("\"tries\":0") != std::string::npos);

    // Known now: no second download, and the offer's digest counts in any letter case.
    host.takeEvents();
    // The record already names this digest in another letter case, so the run ends before
    // downloading and the wrong size of 9 is never checked against any bytes.
    std::string upper = offeredSha;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_FALSE(run(offerJson("{\"url\":\"" + offeredUrl + "\",\"size\":9,\"sha256\":\"" + upper + "\"}")));
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(host.takeEvents(), (std::vector<std::string> { "launcher-offer hidden" }));
    EXPECT_EQ(installedProgram(), kOldProgram);
}

TEST_F(SelfUpdate, BundleThatMayNotBeReplacedShowsTheLinkAndIsNotFetchedAgain)
{
    // canReplace refuses the bundle's location: the build is still fetched and checked, recorded
    // with tries 0, and the link is shown.
    env.canReplace = [](const std::string&) { return false; };
    ManifestPtr manifest = offer();
    EXPECT_FALSE(run(manifest));
    EXPECT_EQ(linkEvents(), std::vector<std::string> { "launcher-offer shown" });
    SelfRecord record = loadSelf(game);
    EXPECT_EQ(record.zip, offeredSha);
    EXPECT_EQ(record.exe, digestOf(kNewProgram));
    EXPECT_EQ(record.tries, 0);

    host.takeEvents();
    // While canReplace still refuses, the record stops a second download.
    EXPECT_FALSE(run(manifest));
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(host.takeEvents(), (std::vector<std::string> { "launcher-offer shown" }));
    EXPECT_EQ(installedProgram(), kOldProgram);

    // Once the player has moved the launcher somewhere writable, the offer is installed.
    env.canReplace = [](const std::string&) { return true; };
    // Once replacement is allowed, the same record no longer blocks: the offer is fetched a second
    // time, installed, and tries becomes 1.
    EXPECT_TRUE(run(manifest));
    EXPECT_EQ(downloads(), 2);
    EXPECT_EQ(installedProgram(), kNewProgram);
    EXPECT_EQ(loadSelf(game).tries, 1);
}

TEST_F(SelfUpdate, InstallsCountsTheAttemptFirstAndRelaunchesTheNewBuild)
{
    ManifestPtr manifest = offer();
    // What the copy step sees: the attempt is already counted and the installed build untouched.
    std::optional<SelfRecord> recordAtCopy;
    std::string programAtCopy;
    // The wrapper records what the copy step sees, then hands on to the original copy hook, which
    // it holds by value.
    env.copy = [&, real = env.copy](const std::string& from, const std::string& to) {
        recordAtCopy = loadSelf(game);
        programAtCopy = installedProgram();
        return real(from, to);
    };

    EXPECT_TRUE(run(manifest));
    ASSERT_TRUE(recordAtCopy);
    // The attempt and the new exe digest are saved before the copy, so an install that dies
    // mid-copy still counts and, as the failed-install test shows, is not retried.
    EXPECT_EQ(recordAtCopy->tries, 1);
    EXPECT_EQ(recordAtCopy->exe, digestOf(kNewProgram));
    EXPECT_EQ(programAtCopy, kOldProgram);

    EXPECT_EQ(installedProgram(), kNewProgram);
    // The whole bundle is replaced, resources included, not only the executable.
    EXPECT_EQ(readFile(installed + "/Contents/Resources/feature.txt"), "özellikler\n");
    EXPECT_EQ(statusEvents(), (std::vector<std::string> { kDownloading, kInstalling }));
    EXPECT_EQ(decisions(), std::vector<std::string> { "self-update replaced: the new build runs" });
    EXPECT_TRUE(launcher.playing());
    EXPECT_EQ(host.events().back(), "launcher-replaced");
    EXPECT_EQ(linkEvents(), std::vector<std::string> {});
    // The relaunch targets the executable inside the installed bundle's path, which now holds the
    // new build.
    EXPECT_EQ(relaunchedExecutable, installed + "/Contents/MacOS/Tarvo2");
    std::string expectedBase = "VUREK2_LAUNCHER_BASE=" + server.origin();
    EXPECT_NE(std::find(relaunchedEnvironment.begin(), relaunchedEnvironment.end(), expectedBase),
        relaunchedEnvironment.end());

    // The new build's first run recognises itself and hides the link without downloading.
    host.takeEvents();
    // Resetting the phase stands in for the new build's start; its executable digest now equals
    // the record's exe, so the offer is recognised without a download.
    LauncherTestSeam::setPhase(launcher, Phase::Idle);
    EXPECT_FALSE(run(manifest));
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(host.takeEvents(), (std::vector<std::string> { "launcher-offer hidden" }));
}

TEST_F(SelfUpdate, RecordWithTheSameOfferButNoAttemptYetIsCountedOn)
{
    ManifestPtr manifest = offer();
    // A record that names this offer with no attempt and no exe, as the same-build and no-replace
    // paths can leave, does not block the install; it goes on to attempt one.
    writeFile(game + "/" + kSelfRecordName, "{\"zip\":\"" + offeredSha + "\",\"tries\":0}");
    EXPECT_TRUE(run(manifest));
    EXPECT_EQ(loadSelf(game).tries, 1);
    EXPECT_EQ(installedProgram(), kNewProgram);
}

TEST_F(SelfUpdate, RelaunchStartsTheInstalledProgramForRealAndClean)
{
    // The new build is a program that reports how it was started.
    std::string report = root.file("relaunched.txt");
    test::ScopedEnv mark("VUREK2_DEMO_REPORT", report.c_str());
    // The real relaunch from a default SelfUpdateEnv, so a process actually starts.
    env.relaunch = SelfUpdateEnv().relaunch;
    // The offered program is the demo game, which writes a report of how it was started to the
    // path in VUREK2_DEMO_REPORT.
    ManifestPtr manifest = offer({ .program = readFile(test::demoGamePath()) });

    // What a running launcher carries and must not hand on: an ignored SIGPIPE, a blocked
    // signal and a descriptor without close-on-exec.
    struct sigaction ignore {
    }, previous {};
    ignore.sa_handler = SIG_IGN;
    // Each of these changes is undone right after the run and before the ASSERT below, so a
    // failure cannot leave the test process changed.
    sigaction(SIGPIPE, &ignore, &previous);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    int leaked = ::open("/dev/null", O_RDONLY);
    bool installed = run(manifest);
    ::close(leaked);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(installed);

    auto started = test::waitForDemoReport(report);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->env["VUREK2_LAUNCHER_BASE"], server.origin());
    // A session id equal to the process id means the new build leads its own session.
    EXPECT_EQ(started->sid, started->pid);
    EXPECT_EQ(started->stdinPath, "/dev/null");
    // No descriptor beyond the ones the report expects, so the open /dev/null above was not passed
    // on.
    EXPECT_TRUE(started->extraFds.empty());
    EXPECT_EQ(std::strtoull(started->ignoredSignals.c_str(), nullptr, 16) & 0x7fffffffu, 0u)
        << started->ignoredSignals;
    // An empty blocked mask shows the SIGUSR1 block was not inherited.
    EXPECT_EQ(started->blockedSignals, "0000000000000000");
    EXPECT_EQ(started->cwd, std::filesystem::current_path().string());
    // The started process outlives the launcher's call, so the test stops it itself.
    test::stopProcess(started->pid);
}

TEST_F(SelfUpdate, FailedInstallIsNotRetriedWithTheSameOffer)
{
    ManifestPtr manifest = offer();
    // The copy fails after tries has already been raised to 1.
    env.copy = [](const std::string&, const std::string&) { return false; };
    EXPECT_FALSE(run(manifest));
    EXPECT_EQ(linkEvents(), std::vector<std::string> { "launcher-offer shown" });
    EXPECT_EQ(statusEvents(), (std::vector<std::string> { kDownloading, kInstalling }));
    EXPECT_EQ(installedProgram(), kOldProgram);
    EXPECT_EQ(loadSelf(game).tries, 1);
    EXPECT_FALSE(launcher.playing());

    host.takeEvents();
    // A working copy hook does not help: the record names this offer with one try, so the run only
    // shows the link and downloads nothing.
    env.copy = SelfUpdateEnv().copy;
    EXPECT_FALSE(run(manifest));
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(host.takeEvents(), (std::vector<std::string> { "launcher-offer shown" }));
    EXPECT_EQ(installedProgram(), kOldProgram);
}

TEST_F(SelfUpdate, UnusableArchivesShowTheLinkAndWriteNoRecord)
{
    SealKeys stranger = test::freshKeys();
    // Returns a beforeSeal step that names the given executable in Info.plist and writes that
    // file, so both are covered by the seal.
    auto plistWith = [](const std::string& executable) {
        return [executable](const std::string& bundle) {
            writeFile(bundle + "/Contents/Info.plist", test::infoPlistXml(&executable));
            // The named file exists, so only the name rule can refuse it.
            writeFile(bundle + "/Contents/MacOS/" + executable, kNewProgram);
        };
    };
    struct Case {
        const char* name;
        Build build;
        // The word "signer" stands for the fixture's own public key; any other text is used as the
        // trusted key as it is.
        std::string trustedKey = "signer";
        bool fetched = true; // nothing is downloaded when nothing could be verified
    };
    std::vector<Case> cases = {
        { "executable with a parent step", { .beforeSeal = plistWith("../Tarvo2") } },
        { "executable with a colon", { .beforeSeal = plistWith("Tarvo2:x") } },
        { "executable with a backslash", { .beforeSeal = plistWith("Tarvo2\\x") } },
        { "executable with a leading slash", { .beforeSeal = plistWith("/Tarvo2") } },
        { "executable with a NUL byte",
            { .beforeSeal =
                    [](const std::string& b) {
                        // A binary property list, because XML text cannot carry a NUL byte; the
                        // length 8 keeps the NUL inside the string.
                        writeFile(b + "/Contents/Info.plist",
                            test::binaryPlistOfStrings(
                                { { "CFBundleExecutable", std::string("Tarvo2\0x", 8) } }));
                    } } },
        { "no executable named",
            { .beforeSeal =
                    [](const std::string& b) {
                        writeFile(b + "/Contents/Info.plist", test::infoPlistXml(nullptr));
                    } } },
        { "named executable missing",
            { .beforeSeal =
                    [](const std::string& b) {
                        std::string name = "Yok";
                        writeFile(b + "/Contents/Info.plist", test::infoPlistXml(&name));
                    } } },
        { "no bundle of the installed name", { .bundleName = "Other.app" } },
        { "sealed by another key", { .signer = &stranger } },
        { "no trusted key in this build", {}, "", false },
        { "a trusted key that is no key", {},
            "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n", false },
        { "a file added after sealing",
            { .afterSeal = [](const std::string& b) { writeFile(b + "/Contents/MacOS/payload", "kötü"); } } },
        { "an entry that climbs out",
            { .extra = [](ZipWriter& z) { z.addFile("Tarvo2.app/../../escaped", "kötü"); } } },
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns the "signer" word into the fixture's key for this case.
        env.trustedKey = c.trustedKey == "signer" ? keys.publicPem : c.trustedKey;
        // Each case starts without a record, so its first run downloads.
        std::filesystem::remove(game + "/" + kSelfRecordName);
        host.takeEvents();
        int before = server.totalRequests();
        ManifestPtr manifest = offer(c.build);
        EXPECT_FALSE(run(manifest));
        // No record is written for an unusable archive, so the second run fetches again; that is
        // why a fetched case costs two requests.
        EXPECT_FALSE(run(manifest)) << "a second run changes nothing";
        // With no usable trusted key nothing could be verified, so no request is made at all.
        EXPECT_EQ(server.totalRequests(), before + (c.fetched ? 2 : 0));
        EXPECT_EQ(
            linkEvents(), (std::vector<std::string> { "launcher-offer shown", "launcher-offer shown" }));
        const std::vector<std::string> statuses = c.fetched
            ? std::vector<std::string> { kDownloading, kDownloading }
            : std::vector<std::string> {};
        EXPECT_EQ(statusEvents(), statuses);
        EXPECT_FALSE(recordExists());
        EXPECT_EQ(installedProgram(), kOldProgram);
        // Only the current build folder may sit beside the fixture's folders; an entry unpacked
        // outside the work folder would show up in this listing.
        EXPECT_EQ(entries(root.path()),
            (std::vector<std::string> { "apps", "build" + std::to_string(builds), "game", "tmp" }))
            << "something escaped the work folder";
        // Removing the build folder keeps the next case's expected listing exact.
        std::filesystem::remove_all(root.file("build" + std::to_string(builds)));
    }
}

TEST_F(SelfUpdate, PropertyListIsReadOnlyOnceTheSealIsVerified)
{
    // The offered bundle also holds the running program under another name. Right after the
    // seal check the Info.plist is made to name that one: only a reader that comes after the
    // check sees it, takes the offer for the running build and installs nothing.
    ManifestPtr manifest = offer(
        { .beforeSeal = [](const std::string& b) { writeFile(b + "/Contents/MacOS/Same", kOldProgram); } });
    // Verifies first and only then rewrites Info.plist, so the rewrite can only affect a reader
    // that runs after the check.
    env.verify = [real = env.verify](const std::string& bundle, const std::string& key) {
        bool sealed = real(bundle, key);
        std::string same = "Same";
        writeFile(bundle + "/Contents/Info.plist", test::infoPlistXml(&same));
        return sealed;
    };
    EXPECT_FALSE(run(manifest));
    EXPECT_EQ(installedProgram(), kOldProgram);
    EXPECT_EQ(linkEvents(), std::vector<std::string> { "launcher-offer hidden" });
    // exe is the digest of Same, whose content equals kOldProgram, which shows which file was
    // hashed.
    EXPECT_EQ(loadSelf(game).exe, digestOf(kOldProgram));
}

TEST_F(SelfUpdate, DownloadThatFailsShowsTheLinkAndWritesNoRecord)
{
    ManifestPtr good = offer();
    // A 404 reply and a body whose digest does not match the offer; both count as failed
    // downloads.
    const std::vector<std::pair<const char*, test::Reply>> replies = {
        { "not found", test::Reply::withStatus(404) },
        { "other bytes", test::Reply::ok(std::string(100, 'x')) },
    };
    for (const auto& [name, reply] : replies) {
        SCOPED_TRACE(name);
        host.takeEvents();
        // Replaces the reply served for the same url.
        server.serve(offeredUrl, reply);
        EXPECT_FALSE(run(good));
        EXPECT_EQ(linkEvents(), std::vector<std::string> { "launcher-offer shown" });
        EXPECT_FALSE(recordExists());
        EXPECT_EQ(installedProgram(), kOldProgram);
    }
}

TEST_F(SelfUpdate, SwapFallsBackToTwoRenamesWhenExchangeIsRefused)
{
    std::vector<std::pair<std::string, std::string>> renames;
    // exchange refusing forces the path with two renames.
    env.exchange = [](const std::string&, const std::string&) { return false; };
    env.rename = [&, real = env.rename](const std::string& from, const std::string& to) {
        renames.emplace_back(from, to);
        return real(from, to);
    };
    EXPECT_TRUE(run(offer()));
    EXPECT_EQ(installedProgram(), kNewProgram);
    // The installed bundle moves to .old first, then the staged .new takes its place; TearDown's
    // listing also requires .old to be gone afterwards.
    EXPECT_EQ(renames,
        (std::vector<std::pair<std::string, std::string>> {
            { installed, installed + ".old" }, { installed + ".new", installed } }));
    EXPECT_TRUE(launcher.playing());
}

TEST_F(SelfUpdate, FailedSwapKeepsThePreviousBuild)
{
    struct Case {
        const char* name;
        std::string failingFrom; // the rename that fails, by its source
    };
    const std::vector<Case> cases = {
        { "moving the installed build aside fails", "Tarvo2.app" },
        { "moving the new build in fails", "Tarvo2.app.new" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(game + "/" + kSelfRecordName);
        host.takeEvents();
        env.exchange = [](const std::string&, const std::string&) { return false; };
        // Wraps a fresh default rename rather than env.rename, so this case's wrapper does not
        // wrap the wrapper from the case before.
        env.rename = [&, real = SelfUpdateEnv().rename](const std::string& from, const std::string& to) {
            if (from == root.file("apps/" + c.failingFrom))
                return false;
            return real(from, to);
        };
        EXPECT_FALSE(run(offer()));
        EXPECT_EQ(installedProgram(), kOldProgram);
        EXPECT_EQ(linkEvents(), std::vector<std::string> { "launcher-offer shown" });
        // The attempt was counted before the swap was tried.
        EXPECT_EQ(loadSelf(game).tries, 1);
        EXPECT_FALSE(launcher.playing());
        // Neither .old nor .new is left behind after either rename fails.
        EXPECT_EQ(entries(root.file("apps")), std::vector<std::string> { "Tarvo2.app" });
    }
}

TEST_F(SelfUpdate, StagedCopyThatFailsVerificationIsRemoved)
{
    // verify fails only for paths ending in .new, so the downloaded bundle passes and only the
    // staged copy beside the installed one fails.
    env.verify = [real = env.verify](const std::string& bundle, const std::string& key) {
        return bundle.size() < 4 || bundle.substr(bundle.size() - 4) != ".new" ? real(bundle, key) : false;
    };
    // TearDown's listing of apps then shows that the failed .new copy was deleted.
    EXPECT_FALSE(run(offer()));
    EXPECT_EQ(installedProgram(), kOldProgram);
    EXPECT_EQ(linkEvents(), std::vector<std::string> { "launcher-offer shown" });
    EXPECT_EQ(loadSelf(game).tries, 1);
}

TEST_F(SelfUpdate, RelaunchThatNeverAnswersOrFailsShowsTheLinkWithTheNewBuildInPlace)
{
    // Shared, so the stored callback outlives the lambda and the test can call it after the run.
    auto late = std::make_shared<std::function<void(bool)>>();
    // A 50 ms wait makes the relaunch that never answers time out quickly.
    env.relaunchWait = std::chrono::milliseconds(50);
    env.relaunch = [late](const std::string&, std::vector<std::string>, std::function<void(bool)> done) {
        *late = std::move(done);
    };
    // The swap has already happened, so the new build stays installed while the link is shown and
    // the launcher does not enter play.
    EXPECT_FALSE(run(offer()));
    EXPECT_EQ(installedProgram(), kNewProgram);
    EXPECT_EQ(linkEvents(), std::vector<std::string> { "launcher-offer shown" });
    EXPECT_FALSE(launcher.playing());
    EXPECT_EQ(host.eventsStartingWith("launcher-replaced"), std::vector<std::string> {});
    ASSERT_TRUE(*late);
    (*late)(true); // an answer after the wait is ignored and harms nothing

    host.takeEvents();
    std::filesystem::remove(game + "/" + kSelfRecordName);
    env.relaunch
        = [](const std::string&, std::vector<std::string>, std::function<void(bool)> done) { done(false); };
    EXPECT_FALSE(run(offer({ .program = "#!/bin/sh\necho üçüncü\n" })));
    EXPECT_EQ(installedProgram(), "#!/bin/sh\necho üçüncü\n");
    EXPECT_EQ(linkEvents(), std::vector<std::string> { "launcher-offer shown" });
    EXPECT_FALSE(launcher.playing());
}

TEST_F(SelfUpdate, WorkFoldersThatAKilledInstallLeftAreRemovedAfterAnHour)
{
    const time_t now = time(nullptr);
    // Sets both access and modification time on the entry itself; AT_SYMLINK_NOFOLLOW keeps a
    // link's target untouched.
    auto age = [](const std::string& path, time_t when) {
        struct timespec times[2] = { { when, 0 }, { when, 0 } };
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    struct Case {
        const char* name;
        std::string entry; // in the temporary folder
        std::function<void(const std::string& path)> make;
        bool removed;
    };
    // In these cases a work folder is removed when it and the entries directly inside it are over
    // an hour old, even with read-only content deeper down; a fresh archive inside, a link, a
    // folder with another suffix, or a folder owned by another user stays.
    const std::vector<Case> cases = {
        { "an unpacked bomb, two hours old", "tarvo2-launcher.a1B2c3",
            [&](const std::string& p) {
                writeFile(p + "/x/Tarvo2.app/bomb", std::string(1 << 20, '\0'));
                writeFile(p + "/Tarvo2-mac.zip", "PK");
                age(p + "/x/Tarvo2.app/bomb", now - 7200);
                age(p + "/x/Tarvo2.app", now - 7200);
                age(p + "/x", now - 7200);
                age(p + "/Tarvo2-mac.zip", now - 7200);
                age(p, now - 7200);
            },
            true },
        { "a read-only folder, two hours old", "tarvo2-launcher.d4E5f6",
            [&](const std::string& p) {
                writeFile(p + "/x/Tarvo2.app/Contents/file", "x");
                // Deleting a file needs write permission on the folder holding it, so removal must
                // manage despite this 0555 folder.
                ASSERT_EQ(chmod((p + "/x/Tarvo2.app/Contents").c_str(), 0555), 0);
                age(p + "/x", now - 7200);
                age(p, now - 7200);
            },
            true },
        { "an attempt of ten minutes ago", "tarvo2-launcher.g7H8i9",
            [&](const std::string& p) {
                writeFile(p + "/Tarvo2-mac.zip", "PK");
                age(p + "/Tarvo2-mac.zip", now - 600);
                age(p, now - 600);
            },
            false },
        { "an old folder whose archive is still arriving", "tarvo2-launcher.j1K2l3",
            [&](const std::string& p) {
                writeFile(p + "/Tarvo2-mac.zip", "PK");
                age(p, now - 7200);
            },
            false },
        { "another user's folder", "tarvo2-launcher.m4N5o6",
            [&](const std::string& p) {
                ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
                if (geteuid() == 0) {
                    // As root the folder is given to another uid, so it is no longer this user's.
                    ASSERT_EQ(lchown(p.c_str(), 65534, 65534), 0);
                }
                age(p, now - 7200);
            },
            geteuid() != 0 }, // only root can make one here; as another user it is ours and goes
        { "a link named like a work folder", "tarvo2-launcher.p7Q8r9",
            [&](const std::string& p) {
                ASSERT_EQ(mkdir(root.file("elsewhere").c_str(), 0755), 0);
                // The link points to a real folder outside tmp; the check after the run that this
                // folder still exists shows the link was not followed.
                ASSERT_EQ(symlink(root.file("elsewhere").c_str(), p.c_str()), 0);
                age(p, now - 7200);
            },
            false },
        { "a folder of another name", "tarvo2-launcher.old",
            [&](const std::string& p) {
                ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
                age(p, now - 7200);
            },
            false },
    };
    for (const Case& c : cases)
        c.make(tmp + "/" + c.entry);

    EXPECT_FALSE(run(offerJson("[]"))); // any call, offer or not
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st { };
        // lstat checks the entry itself, so a link counts as present even if its target were gone.
        EXPECT_EQ(lstat((tmp + "/" + c.entry).c_str(), &st) != 0, c.removed);
        // Clears whatever was kept, so TearDown finds tmp empty.
        removeTree(tmp + "/" + c.entry);
    }
    EXPECT_TRUE(exists(root.file("elsewhere")));
    removeTree(root.file("elsewhere"));
}

TEST_F(SelfUpdate, WorkFolderThatCannotBeMadeEndsQuietly)
{
    ManifestPtr manifest = offer();
    const std::vector<std::string> bases = {
        root.file("missing"),
        root.path() + "/" + std::string(1000, 'u'), // the template would not fit 1024 bytes
    };
    for (const std::string& base : bases) {
        env.tempDir = base;
        // Each base makes creating the work folder fail, and the turn ends before any request,
        // event or record.
        EXPECT_FALSE(run(manifest));
    }
    EXPECT_EQ(downloads(), 0);
    EXPECT_TRUE(host.events().empty());
    EXPECT_FALSE(recordExists());
}

} // namespace
} // namespace tarvo2
