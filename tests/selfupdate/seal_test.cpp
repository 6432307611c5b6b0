/*
 * Tests for sealing a bundle with an Ed25519 private key and verifying it with the matching public
 * key. The Seal fixture builds one bundle with makeBundle, adds a file whose name has a space, a
 * newline and a percent sign, and keeps two unrelated key pairs. The verification test rebuilds
 * and seals a new bundle for each case, applies one change, then checks both the boolean result
 * and the exact error text. The other tests cover links that lead out of the bundle, a listing
 * that is the same before and after sealing, leftovers in the seal folder, and signing with the
 * wrong kind of key.
 */
#include "selfupdate/seal.h"

#include "selfupdate/bundle_maker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {
namespace {

using test::writeFile;

// keys is the signing pair and other is a second pair whose public key must never verify a bundle
// sealed with keys. elsewhere is a second temp dir for content kept outside any bundle.
class Seal : public ::testing::Test {
public:
    void SetUp() override
    {
        // The bundles below are made with the usual umask, whatever the caller's: the seal refuses
        // entries that others may write.
        umask(022);
        // freshKeys records a failure and returns empty keys if generation fails, so a later
        // sealing error may come from here.
        keys = test::freshKeys();
        other = test::freshKeys();
        bundle = dir.file("Tarvo2.app");
        test::makeBundle(bundle, "#!/bin/sh\necho eski\n");
        // A name that needs escaping in the listing: a space, a newline and a percent sign.
        writeFile(bundle + "/Contents/Resources/a b\nc%.txt", "garip ad");
    }

    // Joins a bundle-relative path such as "Contents/Info.plist" onto the current bundle member,
    // so it follows bundle after the case loop reassigns it.
    std::string at(const std::string& relative) const { return bundle + "/" + relative; }

    test::TempDir dir;
    test::TempDir elsewhere;
    SealKeys keys;
    SealKeys other;
    std::string bundle;
};

TEST_F(Seal, VerifiesOnlyAnUnchangedBundleSignedByTheGivenKey)
{
    // Chooses the text passed to verifySeal as the trusted key: the signer's public PEM, the other
    // pair's, nothing, a PEM frame with a body that is no key, or the signer's private PEM.
    enum class Key { Signer, Other, Empty, Garbage, Private };
    struct Case {
        const char* name;
        std::function<void(Seal&)> change; // after sealing
        Key key;
        bool verifies;
        std::string error;
    };
    // An added empty folder and a second seal with the same key both still verify. Appending a
    // line to the sealed listing gives the bad-signature error, not a mismatch, so the signature
    // covers the listing itself.
    const std::vector<Case> cases = {
        { "untouched", {}, Key::Signer, true, "" },
        { "an empty folder added", [](Seal& s) { ASSERT_EQ(mkdir(s.at("Contents/Empty").c_str(), 0755), 0); },
            Key::Signer, true, "" },
        { "sealed again", [](Seal& s) { test::sealWith(s.bundle, s.keys); }, Key::Signer, true, "" },
        { "another key", {}, Key::Other, false, "paketin imzası geçersiz" },
        { "no trusted key", {}, Key::Empty, false, "güvenilir bir imza anahtarı yok" },
        { "a key that is not PEM", {}, Key::Garbage, false, "güvenilir bir imza anahtarı yok" },
        { "the private key given as public", {}, Key::Private, false, "güvenilir bir imza anahtarı yok" },
        { "a file changed", [](Seal& s) { writeFile(s.at("Contents/Resources/feature.txt"), "başka\n"); },
            Key::Signer, false, "Contents/Resources/feature.txt değişmiş" },
        { "an oddly named file changed",
            [](Seal& s) { writeFile(s.at("Contents/Resources/a b\nc%.txt"), "x"); }, Key::Signer, false,
            "Contents/Resources/a b\nc%.txt değişmiş" },
        { "a file added", [](Seal& s) { writeFile(s.at("Contents/MacOS/helper"), "ek"); }, Key::Signer, false,
            "Contents/MacOS/helper mühürde yok" },
        { "a file removed", [](Seal& s) { ASSERT_EQ(unlink(s.at("Contents/Info.plist").c_str()), 0); },
            Key::Signer, false, "Contents/Info.plist eksik" },
        { "the executable bit dropped",
            [](Seal& s) { ASSERT_EQ(chmod(s.at("Contents/MacOS/Tarvo2").c_str(), 0644), 0); }, Key::Signer,
            false, "Contents/MacOS/Tarvo2 değişmiş" },
        { "a file replaced by a link to the same bytes",
            [](Seal& s) {
                // Seals while copy.txt is still a regular file, then replaces it with a link to a
                // file holding the same bytes. The entry type is recorded, so identical content
                // does not hide the change.
                writeFile(s.at("Contents/copy.txt"), "özellikler\n");
                test::sealWith(s.bundle, s.keys);
                ASSERT_EQ(unlink(s.at("Contents/copy.txt").c_str()), 0);
                ASSERT_EQ(symlink("Resources/feature.txt", s.at("Contents/copy.txt").c_str()), 0);
            },
            Key::Signer, false, "Contents/copy.txt türü değişmiş" },
        { "a link replaced by a file",
            [](Seal& s) {
                // The reverse case: the link becomes a regular file whose bytes equal its old
                // target's.
                ASSERT_EQ(unlink(s.at("Contents/current-feature").c_str()), 0);
                writeFile(s.at("Contents/current-feature"), "özellikler\n");
            },
            Key::Signer, false, "Contents/current-feature türü değişmiş" },
        { "a link pointed elsewhere inside",
            [](Seal& s) {
                ASSERT_EQ(unlink(s.at("Contents/current-feature").c_str()), 0);
                // The new target stays inside the bundle, so the change is reported as a changed
                // entry rather than a changed type.
                ASSERT_EQ(symlink("Info.plist", s.at("Contents/current-feature").c_str()), 0);
            },
            Key::Signer, false, "Contents/current-feature değişmiş" },
        { "an absolute link added",
            [](Seal& s) { ASSERT_EQ(symlink("/etc/passwd", s.at("Contents/passwd").c_str()), 0); },
            Key::Signer, false, "Contents/passwd bağlantısı paketin dışını gösteriyor" },
        { "a link climbing out added",
            [](Seal& s) { ASSERT_EQ(symlink("../../outside", s.at("Contents/out").c_str()), 0); },
            Key::Signer, false, "Contents/out bağlantısı paketin dışını gösteriyor" },
        { "a dangling link added",
            [](Seal& s) { ASSERT_EQ(symlink("Resources/nothing", s.at("Contents/gone").c_str()), 0); },
            Key::Signer, false, "Contents/gone bağlantısı hiçbir yeri göstermiyor" },
        { "the list edited",
            [](Seal& s) {
                // Every file still matches the appended line's listing is invalid only because the
                // signed text changed; see the expected error.
                std::string list = test::readFile(s.at(kSealResources));
                writeFile(s.at(kSealResources), list + "file Contents/x 00\n");
            },
            Key::Signer, false, "paketin imzası geçersiz" },
        { "the signature removed", [](Seal& s) { ASSERT_EQ(unlink(s.at(kSealSignature).c_str()), 0); },
            Key::Signer, false, "paket mühürlü değil" },
        // Made writable by others after sealing: any local user could then change the launcher.
        { "the bundle folder writable by all", [](Seal& s) { ASSERT_EQ(chmod(s.bundle.c_str(), 0777), 0); },
            Key::Signer, false, "paket klasörü grup ya da başka kullanıcılar tarafından yazılabilir" },
        { "a folder writable by all",
            [](Seal& s) { ASSERT_EQ(chmod(s.at("Contents/MacOS").c_str(), 0777), 0); }, Key::Signer, false,
            "Contents/MacOS grup ya da başka kullanıcılar tarafından yazılabilir" },
        { "a file writable by its group",
            [](Seal& s) { ASSERT_EQ(chmod(s.at("Contents/Resources/feature.txt").c_str(), 0664), 0); },
            Key::Signer, false,
            "Contents/Resources/feature.txt grup ya da başka kullanıcılar tarafından yazılabilir" },
        { "the signature writable by all",
            [](Seal& s) { ASSERT_EQ(chmod(s.at(kSealSignature).c_str(), 0666), 0); }, Key::Signer, false,
            "Contents/_CodeSignature/CodeSignature grup ya da başka kullanıcılar tarafından yazılabilir" },
        // The seal folder is left out of the listing: whatever else lies there is unsealed.
        { "a script put into the seal folder",
            [](Seal& s) { writeFile(s.at("Contents/_CodeSignature/payload.sh"), "#!/bin/sh\n"); },
            Key::Signer, false, "Contents/_CodeSignature/payload.sh mühürde yok" },
        { "a link put into the seal folder",
            [](Seal& s) { ASSERT_EQ(symlink("../../..", s.at("Contents/_CodeSignature/up").c_str()), 0); },
            Key::Signer, false, "Contents/_CodeSignature/up mühürde yok" },
        { "a folder put into the seal folder",
            [](Seal& s) { ASSERT_EQ(mkdir(s.at("Contents/_CodeSignature/more").c_str(), 0755), 0); },
            Key::Signer, false, "Contents/_CodeSignature/more mühürde yok" },
        { "the seal folder swapped for a link to another sealed bundle",
            [](Seal& s) {
                // The decoy is a valid bundle sealed with the same key. Its seal folder replaces
                // this bundle's through a symlink, and verification must report the same error as
                // a removed signature instead of accepting the decoy's seal.
                std::string decoy = s.elsewhere.file("Decoy.app");
                test::makeBundle(decoy, "#!/bin/sh\necho sahte\n");
                test::sealWith(decoy, s.keys);
                std::filesystem::remove_all(s.at(kSealFolder));
                ASSERT_EQ(symlink((decoy + "/" + kSealFolder).c_str(), s.at(kSealFolder).c_str()), 0);
            },
            Key::Signer, false, "paket mühürlü değil" },
    };

    // Each case starts from a new TempDir and a newly sealed bundle, so one case's change cannot
    // leak into the next. Reassigning bundle makes the lambdas' at() calls reach this copy.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        bundle = fresh.file("Tarvo2.app");
        test::makeBundle(bundle, "#!/bin/sh\necho eski\n");
        writeFile(bundle + "/Contents/Resources/a b\nc%.txt", "garip ad");
        test::sealWith(bundle, keys);
        // Cases with no change function verify the bundle exactly as it was sealed.
        if (c.change)
            c.change(*this);
        std::string key;
        switch (c.key) {
        case Key::Signer:
            key = keys.publicPem;
            break;
        case Key::Other:
            key = other.publicPem;
            break;
        // The key stays empty; the table expects the same error text here as for the malformed and
        // the private key.
        case Key::Empty:
            break;
        case Key::Garbage:
            key = "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n";
            break;
        case Key::Private:
            key = keys.privatePem;
            break;
        }
        std::string error;
        // The error is compared on success too, where it must stay empty.
        EXPECT_EQ(verifySeal(bundle, key, &error), c.verifies) << error;
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(Seal, RefusesToSealLinksThatLeaveTheBundle)
{
    struct Case {
        const char* name;
        std::string link;
        std::string target;
    };
    // Each target either leaves the bundle or points at nothing, and sealing must refuse each one
    // by naming the link.
    const std::vector<Case> cases = {
        { "absolute", "Contents/abs", "/etc" },
        { "climbing", "Contents/up", "../../x" },
        // Each link alone stays inside; followed together they lead to the bundle's parent.
        { "a chain", "Contents/Resources/via", "../top/.." },
        { "dangling", "Contents/none", "missing" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        std::string b = fresh.file("Tarvo2.app");
        test::makeBundle(b, "x");
        // Every bundle gets Contents/top pointing at "..", which alone resolves to the bundle
        // folder. For the chain case, Contents/Resources/via resolves "../top" to that folder, and
        // the final ".." leaves it.
        ASSERT_EQ(symlink("..", (b + "/Contents/top").c_str()), 0);
        ASSERT_EQ(symlink(c.target.c_str(), (b + "/" + c.link).c_str()), 0);
        std::string error;
        EXPECT_FALSE(sealBundle(b, keys.privatePem, &error));
        EXPECT_NE(error.find(c.link), std::string::npos) << error;
        // A refused seal writes no signature, so a failed sealing never leaves a seal behind.
        EXPECT_FALSE(test::exists(b + "/" + kSealSignature));
    }
}

// The listing is taken before and after sealing. It must be the same both times and equal the
// sealed resources file, which shows that the seal folder's own files never enter it.
TEST_F(Seal, ListingIsTheSameForTheSameContentAndLeavesTheSealOut)
{
    auto first = describeBundle(bundle);
    ASSERT_TRUE(first);
    test::sealWith(bundle, keys);
    auto second = describeBundle(bundle);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(test::readFile(at(kSealResources)), *first);
    EXPECT_EQ(first->find("_CodeSignature"), std::string::npos);
}

TEST_F(Seal, SealingRefusesStrangersInTheSealFolderButClearsItsOwnTemporaries)
{
    test::sealWith(bundle, keys);
    // What a sealing killed before its rename leaves: sealing again removes it.
    writeFile(at("Contents/_CodeSignature/.CodeResources..tmp-a1B2c3"), "yarım");
    test::sealWith(bundle, keys);
    EXPECT_FALSE(test::exists(at("Contents/_CodeSignature/.CodeResources..tmp-a1B2c3")));
    // Called without an error argument, so verifySeal can be used with just the bundle and the
    // key.
    EXPECT_TRUE(verifySeal(bundle, keys.publicPem));

    // Any other file in the seal folder stops sealing instead of being deleted, unlike the
    // leftover temporary above, and the error names the file.
    writeFile(at("Contents/_CodeSignature/payload.sh"), "#!/bin/sh\n");
    std::string error;
    EXPECT_FALSE(sealBundle(bundle, keys.privatePem, &error));
    EXPECT_EQ(error,
        "Contents/_CodeSignature/payload.sh mührün bir parçası değil; yalnızca mührün iki dosyası orada "
        "olabilir");
}

TEST_F(Seal, SigningNeedsAnEd25519PrivateKey)
{
    std::string error;
    // A public PEM where a private key is expected fails before anything is written: the next
    // check finds no resources file.
    EXPECT_FALSE(sealBundle(bundle, keys.publicPem, &error));
    EXPECT_EQ(error, "özel anahtar okunamadı (Ed25519 PEM bekleniyor)");
    EXPECT_FALSE(test::exists(at(kSealResources)));
}

} // namespace
} // namespace tarvo2
