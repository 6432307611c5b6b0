// The publisher's tools and the launcher together: a bundle sealed and packed with tarvo2-seal,
// offered by tarvo2-publish, served by nginx and installed by the self-update; and what each of
// them does with a bundle that was tampered with, as a careless build machine or an attacker
// would leave it.

#include "core/launcher.h"
#include "core/release/manifest.h"
#include "selfupdate/bundle_maker.h"
#include "selfupdate/self_record.h"
#include "selfupdate/self_update.h"
#include "support/child_process.h"
#include "support/fake_host.h"
#include "support/launcher_config.h"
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

namespace fs = std::filesystem;
using test::readFile;

const std::string kOldProgram = "#!/bin/sh\necho eski\n";
const std::string kNewProgram = "#!/bin/sh\necho yeni\n";

test::ProgramResult seal(std::vector<std::string> args)
{
    args.insert(args.begin(), test::toolPath("tarvo2-seal"));
    return test::runProgram(args);
}

// Keys made with tarvo2-seal, a game build, a site served by nginx, an installed launcher and the
// self-update pointed at them.
class ReleaseRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        umask(022);
        fs::create_directories(dir.file("keys"));
        auto keygen = seal({ "keygen", priv, pub });
        ASSERT_EQ(keygen.exitCode, 0) << keygen.output;
        EXPECT_EQ(keygen.output.find("PRIVATE KEY"), std::string::npos) << "the secret is never printed";
        test::writeFile(dir.file("game-build/bin/game"), "oyun");
        test::makeBundle(installed, kOldProgram);
        fs::create_directories(dir.file("game"));
        fs::create_directories(dir.file("tmp"));
        fs::create_directories(dir.file("site"));

        env.bundlePath = installed;
        env.executablePath = installed + "/Contents/MacOS/Tarvo2";
        env.trustedKey = readFile(pub);
        env.tempDir = dir.file("tmp");
        env.relaunch = [this](const std::string& executable, std::vector<std::string>,
                           std::function<void(bool)> done) {
            relaunched = executable;
            done(true);
        };
    }

    // A launcher build sealed with the publisher's key, then packed with tarvo2-seal.
    std::string sealedBundle(const std::string& name = "Tarvo2.app")
    {
        const std::string bundle = dir.file("release/" + name);
        fs::remove_all(dir.file("release"));
        test::makeBundle(bundle, kNewProgram);
        auto sealed = seal({ "seal", bundle, "--key", priv });
        EXPECT_EQ(sealed.exitCode, 0) << sealed.output;
        return bundle;
    }

    std::string pack(const std::string& bundle)
    {
        const std::string zip = dir.file("release/Tarvo2-mac.zip");
        auto packed = seal({ "pack", bundle, zip });
        EXPECT_EQ(packed.exitCode, 0) << packed.output;
        return zip;
    }

    test::ProgramResult publish(const std::string& version, std::vector<std::string> extra)
    {
        std::vector<std::string> args = { test::toolPath("tarvo2-publish"), dir.file("game-build"),
            dir.file("site"), "--release", version, "--run", "bin/game" };
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runProgram(args);
    }

    ManifestPtr onlineList()
    {
        std::string error;
        ManifestPtr manifest = parseManifest(readFile(dir.file("site/mac/files.json")), &error);
        EXPECT_TRUE(manifest) << error;
        return manifest;
    }

    // The self-update on a background thread, as the update run calls it, against nginx.
    bool updateSelfFromTheSite()
    {
        test::NginxServer nginx(dir.file("site"));
        EXPECT_TRUE(nginx.running());
        test::ScopedEnv base("VUREK2_LAUNCHER_BASE", nginx.base().c_str());
        Launcher launcher { host, clock, test::configFor(nginx.base(), dir.file("game")) };
        ManifestPtr manifest = onlineList();
        std::atomic<bool> finished { false };
        bool result = false;
        std::thread worker([&] {
            result
                = updateSelf(selfUpdateContextOf(launcher), manifest, env) == SelfUpdateOutcome::HandingOver;
            finished = true;
            host.post([] {});
        });
        EXPECT_TRUE(host.drainUntil([&] { return finished.load(); }));
        worker.join();
        host.drain();
        launcherDownloads = nginx.countRequests("/launcher/");
        return result;
    }

    test::TempDir dir;
    const std::string priv = dir.file("keys/private.pem");
    const std::string pub = dir.file("keys/public.pem");
    const std::string installed = dir.file("apps/Tarvo2.app");
    test::FakeHost host;
    test::FakeClock clock;
    SelfUpdateEnv env;
    std::string relaunched;
    size_t launcherDownloads = 0;
};

TEST_F(ReleaseRoundTrip, SealedPublishedArchiveIsInstalledOverTheRunningLauncher)
{
    struct stat st { };
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing key is never overwritten.
    EXPECT_EQ(seal({ "keygen", priv, dir.file("keys/other.pem") }).exitCode, 1);

    const std::string fresh = sealedBundle();
    EXPECT_EQ(seal({ "verify", fresh, "--pubkey", pub }).exitCode, 0);
    test::writeFile(fresh + "/Contents/MacOS/extra", "ek");
    auto tampered = seal({ "verify", fresh, "--pubkey", pub });
    EXPECT_EQ(tampered.exitCode, 1);
    EXPECT_EQ(tampered.output, "tarvo2-seal: mühür geçersiz: Contents/MacOS/extra mühürde yok\n");
    fs::remove(fresh + "/Contents/MacOS/extra");
    EXPECT_EQ(seal({ "seal", fresh }).exitCode, 2); // usage

    const std::string zip = pack(fresh);
    auto published = publish("12", { "--launcher", zip, "--pubkey", pub });
    ASSERT_EQ(published.exitCode, 0) << published.output;
    ManifestPtr manifest = onlineList();
    ASSERT_TRUE(manifest && manifest->launcher && manifest->launcher->isObject());
    const std::string url = manifest->launcher->find("url")->asString();
    EXPECT_EQ(readFile(dir.file("site") + url), readFile(zip));
    EXPECT_EQ(manifest->launcher->find("sha256")->asString(), test::sha256Hex(readFile(zip)));

    EXPECT_TRUE(updateSelfFromTheSite());
    EXPECT_EQ(readFile(installed + "/Contents/MacOS/Tarvo2"), kNewProgram);
    EXPECT_EQ(seal({ "verify", installed, "--pubkey", pub }).exitCode, 0);
    EXPECT_EQ(relaunched, installed + "/Contents/MacOS/Tarvo2");
    EXPECT_EQ(launcherDownloads, 1u);
    EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
}

// A build made open to everyone after sealing (an attacker, or a build machine with a loose
// umask): the tree itself fails verification, but its archive is installed with the modes of an
// installed launcher, so that no other local user can replace the program the player starts next.
TEST_F(ReleaseRoundTrip, BundleOpenToEveryoneIsInstalledWritableByItsOwnerAlone)
{
    const std::string fresh = sealedBundle();
    for (const auto& entry : fs::recursive_directory_iterator(fresh)) {
        if (entry.is_symlink())
            continue;
        const bool executable = entry.is_directory()
            || (fs::status(entry).permissions() & fs::perms::owner_exec) != fs::perms::none;
        fs::permissions(entry.path(), executable ? fs::perms(0777) : fs::perms(0666));
    }
    fs::permissions(fresh, fs::perms(0777));

    auto verified = seal({ "verify", fresh, "--pubkey", pub });
    EXPECT_EQ(verified.exitCode, 1);
    EXPECT_EQ(verified.output,
        "tarvo2-seal: mühür geçersiz: Contents/_CodeSignature grup ya da başka kullanıcılar tarafından "
        "yazılabilir\n");

    const std::string zip = pack(fresh);
    auto published = publish("13", { "--launcher", zip, "--pubkey", pub });
    ASSERT_EQ(published.exitCode, 0) << published.output;

    EXPECT_TRUE(updateSelfFromTheSite());
    EXPECT_EQ(readFile(installed + "/Contents/MacOS/Tarvo2"), kNewProgram);
    for (const auto& entry : fs::recursive_directory_iterator(installed)) {
        struct stat st { };
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        if (S_ISLNK(st.st_mode))
            continue;
        const mode_t expected = S_ISDIR(st.st_mode) || entry.path().filename() == "Tarvo2" ? 0755 : 0644;
        EXPECT_EQ(st.st_mode & 07777, expected) << entry.path();
    }
    struct stat top { };
    ASSERT_EQ(stat(installed.c_str(), &top), 0);
    EXPECT_EQ(top.st_mode & 07777, 0755u);
    EXPECT_EQ(seal({ "verify", installed, "--pubkey", pub }).exitCode, 0);
}

// Anything put into the seal folder after sealing was installed unsealed. The tools refuse it,
// and a launcher offered it by a hostile server downloads it, refuses it and installs nothing.
TEST_F(ReleaseRoundTrip, StrangersInTheSealFolderAreRefusedEverywhere)
{
    const std::string fresh = sealedBundle();
    test::writeFile(fresh + "/Contents/_CodeSignature/payload.sh", "#!/bin/sh\necho kötü\n");
    ASSERT_EQ(symlink("../../..", (fresh + "/Contents/_CodeSignature/up").c_str()), 0);

    auto verified = seal({ "verify", fresh, "--pubkey", pub });
    EXPECT_EQ(verified.exitCode, 1);
    EXPECT_EQ(
        verified.output, "tarvo2-seal: mühür geçersiz: Contents/_CodeSignature/payload.sh mühürde yok\n");
    const std::string zip = pack(fresh);
    auto published = publish("14", { "--launcher", zip, "--pubkey", pub });
    EXPECT_EQ(published.exitCode, 1);
    EXPECT_EQ(published.output.substr(0, published.output.find('\n')),
        "tarvo2-publish: Başlatıcı arşivindeki Tarvo2.app bu anahtarla doğrulanamadı: "
        "Contents/_CodeSignature/payload.sh mühürde yok");
    EXPECT_FALSE(fs::exists(dir.file("site/mac/files.json")));

    // The server offers it all the same.
    ASSERT_EQ(publish("14", {}).exitCode, 0);
    const std::string bytes = readFile(zip);
    const std::string url = "/launcher/" + test::sha256Hex(bytes).substr(0, 32) + ".zip";
    test::writeFile(dir.file("site") + url, bytes);
    std::string list = readFile(dir.file("site/mac/files.json"));
    list.insert(list.rfind('}'),
        ",\"launcher\":{\"url\":\"" + url + "\",\"size\":" + std::to_string(bytes.size()) + ",\"sha256\":\""
            + test::sha256Hex(bytes) + "\"}");
    test::writeFile(dir.file("site/mac/files.json"), list);

    EXPECT_FALSE(updateSelfFromTheSite());
    EXPECT_EQ(launcherDownloads, 1u);
    EXPECT_EQ(host.eventsStartingWith("launcher-offer"), std::vector<std::string> { "launcher-offer shown" });
    EXPECT_EQ(readFile(installed + "/Contents/MacOS/Tarvo2"), kOldProgram);
    EXPECT_FALSE(fs::exists(installed + "/Contents/_CodeSignature/payload.sh"));
    EXPECT_FALSE(test::exists(dir.file("game/") + kSelfRecordName));
    EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
    EXPECT_TRUE(relaunched.empty());
}

// An archive that the launchers refuse would be downloaded by every one of them and then refused.
// The publisher checks the archive first: a release with one it refuses is not published, and the
// release online stays what the launchers see.
TEST_F(ReleaseRoundTrip, PublisherOffersOnlyAnArchiveTheLaunchersWouldInstall)
{
    ASSERT_EQ(publish("15", {}).exitCode, 0);
    const std::string online = readFile(dir.file("site/mac/files.json"));

    const std::string other = pack(sealedBundle("Other.app"));
    test::writeFile(dir.file("release/notes.txt"), "bu bir arşiv değil\n");
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        int exitCode;
        std::string firstLine;
    };
    const std::vector<Case> cases = {
        { "no key", { "--launcher", other }, 2,
            "tarvo2-publish: --launcher, --pubkey ile birlikte verilmeli" },
        { "a text file", { "--launcher", dir.file("release/notes.txt"), "--pubkey", pub }, 1,
            "tarvo2-publish: Başlatıcı arşivi kullanılamaz: arşiv açılamadı: Unrecognized archive format" },
        { "a zip holding Other.app", { "--launcher", other, "--pubkey", pub }, 1,
            "tarvo2-publish: Başlatıcı arşivinin en üstünde yalnızca Tarvo2.app klasörü olmalı; bulunan: "
            "\"Other.app\"" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = publish("16", c.extra);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_EQ(result.output.substr(0, result.output.find('\n')), c.firstLine);
        EXPECT_EQ(readFile(dir.file("site/mac/files.json")), online);
        EXPECT_FALSE(fs::exists(dir.file("site/launcher")));
    }

    // What the launchers see: no offer, nothing downloaded, nothing shown.
    EXPECT_FALSE(updateSelfFromTheSite());
    EXPECT_EQ(launcherDownloads, 0u);
    EXPECT_TRUE(host.events().empty());
}

} // namespace
} // namespace tarvo2
