// The publisher's tools and the launcher together: a bundle sealed and packed with tarvo2-seal,
// offered by tarvo2-publish, served by nginx and installed by the self-update.

#include "core/launcher.h"
#include "core/manifest.h"
#include "selfupdate/bundle_maker.h"
#include "selfupdate/self_update.h"
#include "support/child_process.h"
#include "support/fake_host.h"
#include "support/nginx_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace tarvo2 {
namespace {

using test::readFile;

const std::string kOldProgram = "#!/bin/sh\necho eski\n";
const std::string kNewProgram = "#!/bin/sh\necho yeni\n";

test::ProgramResult seal(std::vector<std::string> args)
{
    args.insert(args.begin(), test::toolPath("tarvo2-seal"));
    return test::runProgram(args);
}

TEST(ReleaseRoundTrip, SealedPublishedArchiveIsInstalledOverTheRunningLauncher)
{
    test::TempDir dir;
    const std::string priv = dir.file("keys/private.pem");
    const std::string pub = dir.file("keys/public.pem");
    std::filesystem::create_directories(dir.file("keys"));

    auto keygen = seal({ "keygen", priv, pub });
    ASSERT_EQ(keygen.exitCode, 0) << keygen.output;
    struct stat st {};
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(keygen.output.find("PRIVATE KEY"), std::string::npos) << "the secret is never printed";
    // An existing key is never overwritten.
    EXPECT_EQ(seal({ "keygen", priv, dir.file("keys/other.pem") }).exitCode, 1);

    const std::string fresh = dir.file("release/Tarvo2.app");
    test::makeBundle(fresh, kNewProgram);
    auto sealed = seal({ "seal", fresh, "--key", priv });
    ASSERT_EQ(sealed.exitCode, 0) << sealed.output;
    EXPECT_EQ(seal({ "verify", fresh, "--pubkey", pub }).exitCode, 0);

    test::writeFile(fresh + "/Contents/MacOS/extra", "ek");
    auto tampered = seal({ "verify", fresh, "--pubkey", pub });
    EXPECT_EQ(tampered.exitCode, 1);
    EXPECT_EQ(tampered.output, "tarvo2-seal: mühür geçersiz: Contents/MacOS/extra mühürde yok\n");
    std::filesystem::remove(fresh + "/Contents/MacOS/extra");
    EXPECT_EQ(seal({ "seal", fresh }).exitCode, 2);  // usage

    const std::string zip = dir.file("release/Tarvo2-mac.zip");
    auto packed = seal({ "pack", fresh, zip });
    ASSERT_EQ(packed.exitCode, 0) << packed.output;

    test::writeFile(dir.file("game-build/bin/game"), "oyun");
    auto published = test::runProgram({ test::toolPath("tarvo2-publish"), dir.file("game-build"), dir.file("site"),
        "--version", "12", "--run", "bin/game", "--launcher", zip });
    ASSERT_EQ(published.exitCode, 0) << published.output;

    std::string error;
    ManifestPtr manifest = parseManifest(readFile(dir.file("site/mac/files.json")), &error);
    ASSERT_TRUE(manifest) << error;
    ASSERT_TRUE(manifest->launcher && manifest->launcher->isObject());
    const std::string url = manifest->launcher->find("url")->asString();
    EXPECT_EQ(readFile(dir.file("site") + url), readFile(zip));
    EXPECT_EQ(manifest->launcher->find("sha256")->asString(), test::sha256Hex(readFile(zip)));

    // The running launcher, served by a real web server.
    test::NginxServer nginx(dir.file("site"));
    ASSERT_TRUE(nginx.running());
    test::ScopedEnv base("VUREK2_LAUNCHER_BASE", nginx.base().c_str());
    const std::string installed = dir.file("apps/Tarvo2.app");
    test::makeBundle(installed, kOldProgram);
    std::filesystem::create_directories(dir.file("game"));
    std::filesystem::create_directories(dir.file("tmp"));

    test::FakeHost host;
    test::FakeClock clock;
    Launcher launcher(host, clock);
    launcher.setDir(dir.file("game"));
    SelfUpdateEnv env;
    env.bundlePath = installed;
    env.executablePath = installed + "/Contents/MacOS/Tarvo2";
    env.trustedKey = readFile(pub);
    env.tempDir = dir.file("tmp");
    std::string relaunched;
    env.relaunch = [&](const std::string& executable, std::vector<std::string>, std::function<void(bool)> done) {
        relaunched = executable;
        done(true);
    };

    std::atomic<bool> finished { false };
    bool result = false;
    std::thread worker([&] {
        result = updateSelf(launcher, manifest, env);
        finished = true;
        host.runOnMain([] {});
    });
    EXPECT_TRUE(host.drainUntil([&] { return finished.load(); }));
    worker.join();
    host.drain();

    EXPECT_TRUE(result);
    EXPECT_EQ(readFile(installed + "/Contents/MacOS/Tarvo2"), kNewProgram);
    EXPECT_EQ(seal({ "verify", installed, "--pubkey", pub }).exitCode, 0);
    EXPECT_EQ(relaunched, installed + "/Contents/MacOS/Tarvo2");
    EXPECT_EQ(nginx.countRequests("/launcher/"), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
}

}  // namespace
}  // namespace tarvo2
