// Signed releases on loopback: tarvo2-publish --key signs, nginx serves, and tarvo2-update with
// the public key installs only a release whose signature verifies, whose serial is not below the
// highest it took, and which has not expired.
#include "core/release/release_check.h"
#include "core/release/signature.h"
#include "selfupdate/bundle_maker.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;

// Each test gets fresh key files and a web server on the site folder; the update tool runs against
// it with the game folder as its install target, both passed through environment variables.
class SignedReleaseTest : public ::testing::Test {
protected:
    // A server that failed to start ends the test here. The private and public halves of one pair
    // and the public half of a second pair are written; the private PEM is also kept for signing
    // lists inside the test.
    void SetUp() override
    {
        ASSERT_TRUE(m_server.running());
        const SealKeys keys = test::freshKeys();
        const SealKeys stranger = test::freshKeys();
        test::writeFile(key("private.pem"), keys.privatePem);
        test::writeFile(key("public.pem"), keys.publicPem);
        test::writeFile(key("stranger.pem"), stranger.publicPem);
        m_privateKey = keys.privatePem;
    }

    std::string key(const std::string& name) const { return m_temp.file("keys/" + name); }
    std::string site(const std::string& relative = "") const { return m_temp.file("site/" + relative); }
    std::string game(const std::string& relative = "") const { return m_temp.file("game/" + relative); }

    // Rewrites both build files on each call, bin/game naming the version, so every release has
    // new contents; extra carries --key and similar options.
    test::ProgramResult publish(
        const std::string& version, const std::string& content, std::vector<std::string> extra = {})
    {
        test::writeFile(m_temp.file("build/bin/game"), "game " + version);
        test::writeFile(m_temp.file("build/data/world.txt"), content);
        std::vector<std::string> args = { test::toolPath("tarvo2-publish"), m_temp.file("build"), site(),
            "--release", version, "--run", "bin/game" };
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runProgram(args);
    }

    // The key is passed with --release-key only when given, so an empty string runs the update
    // without one.
    test::ProgramResult update(const std::string& publicKey)
    {
        std::vector<std::string> args = { test::toolPath("tarvo2-update"), "--retry-pause-scale", "0" };
        if (!publicKey.empty())
            args.insert(args.end(), { "--release-key", publicKey });
        return test::runProgram(
            args, { "VUREK2_LAUNCHER_BASE=" + m_server.base(), "VUREK2_LAUNCHER_DIR=" + game() });
    }

    // Every file of the game folder with its bytes.
    std::map<std::string, std::string> gameFolder() const
    {
        std::map<std::string, std::string> files;
        std::error_code ec;
        // Paths are relative to the game folder; with the error_code form a missing folder gives
        // an empty map, and only regular files are kept.
        for (const auto& entry : fs::recursive_directory_iterator(game(), ec)) {
            if (entry.is_regular_file())
                files[entry.path().lexically_relative(game()).string()] = test::readFile(entry.path());
        }
        return files;
    }

    test::TempDir m_temp;
    // Declared after m_temp, and members are built in declaration order, so the temporary folder
    // exists before the server gets its site path.
    test::NginxServer m_server { m_temp.file("site") };
    std::string m_privateKey;
};

// Releases 1 and 2 are signed and installed, then the site is re-signed without a new build; each
// update keeps the serial of the list it took.
TEST_F(SignedReleaseTest, ASignedReleaseInstallsAndKeepsItsSerial)
{
    auto published = publish("1", "world 1", { "--key", key("private.pem") });
    ASSERT_EQ(published.exitCode, 0) << published.output;
    EXPECT_NE(published.output.find("İmzalandı: sıra 1, geçerlilik sonu "), std::string::npos)
        << published.output;
    const std::string list = test::readFile(site("mac/files.json"));
    // files.json.sig holds a signature over the exact bytes of files.json.
    EXPECT_TRUE(
        verifyBytes(list, test::readFile(site("mac/files.json.sig")), test::readFile(key("public.pem"))));
    // The serial and expiry sit inside the list, so the signature covers them.
    EXPECT_NE(list.find("\"serial\":1,\"expires\":\""), std::string::npos) << list;

    auto installed = update(key("public.pem"));
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    EXPECT_EQ(test::readFile(game("data/world.txt")), "world 1");
    EXPECT_EQ(loadKeptSerial(game()), 1);

    // The next release raises the serial; a launcher without the key takes signed releases too.
    ASSERT_EQ(publish("2", "world 2", { "--key", key("private.pem") }).exitCode, 0);
    ASSERT_EQ(update(key("public.pem")).exitCode, 0);
    EXPECT_EQ(test::readFile(game("data/world.txt")), "world 2");
    EXPECT_EQ(loadKeptSerial(game()), 2);
    // An update without --release-key still succeeds on a signed site.
    EXPECT_EQ(update("").exitCode, 0);

    // A re-signed list: a new serial and expiry, the same files, no pack written.
    const auto packs = fs::directory_iterator(site("pack"));
    // Pack count before re-signing; the re-sign must not add any.
    const size_t packCount = std::distance(packs, fs::directory_iterator());
    // --resign needs only the site folder and the key; the serial rises from 2 to 3 although no
    // release was built.
    auto resigned = test::runProgram({ test::toolPath("tarvo2-publish"), "--resign", site(), "--key",
        key("private.pem"), "--expires-in", "30" });
    ASSERT_EQ(resigned.exitCode, 0) << resigned.output;
    EXPECT_NE(resigned.output.find("Yeniden imzalandı: sıra 3, geçerlilik sonu "), std::string::npos)
        << resigned.output;
    EXPECT_EQ(
        size_t(std::distance(fs::directory_iterator(site("pack")), fs::directory_iterator())), packCount);
    ASSERT_EQ(update(key("public.pem")).exitCode, 0);
    EXPECT_EQ(loadKeptSerial(game()), 3);
    // The files stay those of release 2, since only the list was signed again.
    EXPECT_EQ(test::readFile(game("data/world.txt")), "world 2");
}

// Five doctored lists each fail in the update before any pack request or change to the game
// folder; afterwards the real release 3 still installs.
TEST_F(SignedReleaseTest, ARefusedReleaseTouchesNothing)
{
    ASSERT_EQ(publish("1", "world 1", { "--key", key("private.pem") }).exitCode, 0);
    const std::string list1 = test::readFile(site("mac/files.json"));
    const std::string sig1 = test::readFile(site("mac/files.json.sig"));
    ASSERT_EQ(publish("2", "world 2", { "--key", key("private.pem") }).exitCode, 0);
    ASSERT_EQ(update(key("public.pem")).exitCode, 0);
    ASSERT_EQ(loadKeptSerial(game()), 2);

    // A release 3 whose files are all on the site, so that a launcher that took it would download.
    ASSERT_EQ(publish("3", "world 3", { "--key", key("private.pem") }).exitCode, 0);
    const std::string list3 = test::readFile(site("mac/files.json"));
    std::string changed = list3;
    // The 13 characters "version":"3" become "version":"X", so the signature no longer matches
    // these bytes.
    changed.replace(changed.find("\"version\":\"3\""), 13, "\"version\":\"X\"");
    std::string expired = list3;
    // 11 is the length of "expires":" with its quotes, so at points at the time itself, whose 20
    // characters are replaced with a time three days past.
    const size_t at = expired.find("\"expires\":\"") + 11;
    expired.replace(at, 20, formatUtcTime(double(std::time(nullptr)) - 3 * 24 * 60 * 60));

    struct Case {
        const char* name;
        std::string list;
        std::string signature;
        std::string publicKey;
        std::string shown;
        size_t signatureFetches; // a signature that does not match is fetched again once, with its list
    };
    // The expired list is signed anew with the real key, so only its expiry is wrong; list1
    // verifies with sig1, but its serial 1 is below the kept 2.
    const std::vector<Case> cases = {
        { "a changed byte", changed, test::readFile(site("mac/files.json.sig")), key("public.pem"),
            "Dosya listesinin imzası geçersiz", 2 },
        { "an older serial", list1, sig1, key("public.pem"), "Dosya listesi eski bir sürüm", 1 },
        { "an expired list", expired, signBytes(expired, m_privateKey).value(), key("public.pem"),
            "Dosya listesinin süresi dolmuş", 1 },
        { "another key", list3, test::readFile(site("mac/files.json.sig")), key("stranger.pem"),
            "Dosya listesinin imzası geçersiz", 2 },
        { "no signature", list3, "", key("public.pem"), "Dosya listesinin imzası geçersiz", 2 },
    };
    const std::map<std::string, std::string> before = gameFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(site("mac/files.json"), c.list);
        // The signature is removed first so that the "no signature" case leaves none on the site.
        fs::remove(site("mac/files.json.sig"));
        if (!c.signature.empty())
            test::writeFile(site("mac/files.json.sig"), c.signature);
        // Request counts before the update, so the checks below see only what this run fetched.
        const size_t packRequests = m_server.countRequests("/pack/");
        const size_t signatureRequests = m_server.countRequests("/mac/files.json.sig");

        auto refused = update(c.publicKey);
        EXPECT_EQ(refused.exitCode, 1) << refused.output;
        // The reason must stand on its own line after "fail: ".
        EXPECT_NE(refused.output.find("\nfail: " + c.shown + "\n"), std::string::npos) << refused.output;
        EXPECT_EQ(m_server.countRequests("/pack/"), packRequests) << "nothing downloaded";
        EXPECT_EQ(gameFolder(), before) << "nothing written or removed";
        EXPECT_EQ(m_server.countRequests("/mac/files.json.sig") - signatureRequests, c.signatureFetches);
    }

    // The site's own release 3 is taken again.
    test::writeFile(site("mac/files.json"), list3);
    // Publishing release 3 again writes a fresh list and signature in place of what the cases
    // left.
    ASSERT_EQ(publish("3", "world 3", { "--key", key("private.pem") }).exitCode, 0);
    auto taken = update(key("public.pem"));
    ASSERT_EQ(taken.exitCode, 0) << taken.output;
    EXPECT_EQ(test::readFile(game("data/world.txt")), "world 3");
}

// The floor below which no signed list is taken again is the higher of the kept serial and the
// serial of the kept list, whose signature is checked anew: with the kept serial's file deleted,
// emptied, zeroed or damaged, a replayed older list is refused all the same.
TEST_F(SignedReleaseTest, AnOlderListStaysRefusedWhateverBecameOfTheKeptSerial)
{
    ASSERT_EQ(publish("1", "world 1", { "--key", key("private.pem") }).exitCode, 0);
    const std::string list1 = test::readFile(site("mac/files.json"));
    const std::string sig1 = test::readFile(site("mac/files.json.sig"));
    ASSERT_EQ(publish("2", "world 2", { "--key", key("private.pem") }).exitCode, 0);
    const std::string list2 = test::readFile(site("mac/files.json"));
    const std::string sig2 = test::readFile(site("mac/files.json.sig"));
    // A list published a while ago, so that the launcher keeps it (one changed within the last
    // seconds is not kept).
    const auto published = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(site("mac/files.json"), published);
    ASSERT_EQ(update(key("public.pem")).exitCode, 0);
    ASSERT_EQ(loadKeptSerial(game()), 2);
    // The kept list is a byte copy of the served list2.
    ASSERT_EQ(test::readFile(game(kKeptListFileName)), list2);

    struct Case {
        const char* name;
        std::optional<std::string> floorFile; // none: deleted
    };
    // Each case leaves the kept-serial file missing, unreadable or at most 1; the kept list2 still
    // gives a floor of 2, which refuses list1.
    const std::vector<Case> cases = {
        { "deleted", std::nullopt },
        { "empty", "" },
        { "zeroed", "{\"serial\":0}" },
        { "NUL bytes", std::string(13, '\0') },
        { "garbled", "{\"serial\":2" },
        { "a lower serial", "{\"serial\":1}" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first so that the "deleted" case starts without the file.
        fs::remove(game(kKeptSerialFileName));
        if (c.floorFile)
            test::writeFile(game(kKeptSerialFileName), *c.floorFile);
        test::writeFile(site("mac/files.json"), list1);
        test::writeFile(site("mac/files.json.sig"), sig1);
        const size_t packRequests = m_server.countRequests("/pack/");

        auto refused = update(key("public.pem"));
        EXPECT_EQ(refused.exitCode, 1) << refused.output;
        EXPECT_NE(refused.output.find("\nfail: Dosya listesi eski bir sürüm\n"), std::string::npos)
            << refused.output;
        EXPECT_EQ(m_server.countRequests("/pack/"), packRequests) << "nothing downloaded";
        EXPECT_EQ(test::readFile(game("data/world.txt")), "world 2");
        // Both build files still hold release 2.
        EXPECT_EQ(test::readFile(game("bin/game")), "game 2");
    }

    // The current list is taken again, and its serial written anew.
    test::writeFile(site("mac/files.json"), list2);
    test::writeFile(site("mac/files.json.sig"), sig2);
    // Taking list2 writes its serial 2 back into the damaged file.
    auto taken = update(key("public.pem"));
    ASSERT_EQ(taken.exitCode, 0) << taken.output;
    EXPECT_EQ(loadKeptSerial(game()), 2);
    EXPECT_EQ(test::readFile(game("data/world.txt")), "world 2");
}

// On a site that has files.json.sig, publishing without a key, with a key that is not private, or
// with an out-of-range expiry is refused, and the list stays as it was.
TEST_F(SignedReleaseTest, ThePublisherKeepsASignedSiteSigned)
{
    ASSERT_EQ(publish("1", "world 1", { "--key", key("private.pem") }).exitCode, 0);
    const std::string list = test::readFile(site("mac/files.json"));

    struct Case {
        std::vector<std::string> extra;
        int exitCode;
        std::string firstLine;
    };
    const std::vector<Case> cases = {
        { {}, 1,
            "tarvo2-publish: Site imzalı sürümler yayımlıyor (mac/files.json.sig): --key ile imzalayın; "
            "imzasız "
            "yayımlamak için önce o dosyayı silin" },
        { { "--key", key("public.pem") }, 1,
            "tarvo2-publish: Özel anahtar okunamadı (Ed25519 PEM bekleniyor): \"" + key("public.pem")
                + "\"" },
        { { "--key", key("private.pem"), "--expires-in", "0" }, 2,
            "tarvo2-publish: --expires-in için 1 ile 3650 arasında bir gün sayısı gerekir: 0" },
    };
    // The first two cases are refusals exiting 1; the expiry of 0 days is a usage error exiting 2.
    for (const Case& c : cases) {
        auto result = publish("2", "world 2", c.extra);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_EQ(result.output.substr(0, result.output.find('\n')), c.firstLine);
        EXPECT_EQ(test::readFile(site("mac/files.json")), list);
    }
    // --resign without --key, and with an extra positional argument, are usage errors exiting 2.
    for (const std::vector<std::string>& args :
        std::vector<std::vector<std::string>> { { "--resign", site() },
            { "--resign", site(), m_temp.file("build"), "--key", key("private.pem") } }) {
        std::vector<std::string> command = { test::toolPath("tarvo2-publish") };
        command.insert(command.end(), args.begin(), args.end());
        EXPECT_EQ(test::runProgram(command).exitCode, 2) << args.size();
    }
    EXPECT_EQ(test::readFile(site("mac/files.json")), list);
}

} // namespace
} // namespace tarvo2
