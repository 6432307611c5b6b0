/*
 * Runs the tarvo2-publish program as a child process on a build folder and a site folder inside
 * one temporary folder, then checks what it wrote: the file list at mac/files.json,
 * content-addressed packs under pack/, and their modes. The PublishTest fixture builds paths under
 * build/ and site/, writes build files with chosen permissions, runs the publisher, parses the
 * list, and snapshots pack names with their inodes so that a rewritten pack shows even when its
 * bytes are the same. The tests cover repeated publishing, path and link rules, exclusion
 * patterns, launcher archive checks, write failures and usage errors. Refusing tests expect a
 * non-zero exit and a site left exactly as it was.
 */
#include "core/release/manifest.h"
#include "selfupdate/bundle_maker.h"
#include "support/build_trees.h"
#include "support/child_process.h"
#include "support/raw_zip.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Returns the text up to the first line feed, or all of it when there is none, because find then
// gives npos and substr keeps everything; the tests compare only this line since notes may follow
// it.
std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// A build folder and a site folder in one temp folder, and the publisher run on them.
class PublishTest : public ::testing::Test {
protected:
    // The empty default yields the build folder itself, so build() is passed to the publisher and
    // build("x") names a file in it.
    std::string build(const std::string& relative = "") const { return m_temp.file("build/" + relative); }
    // Same scheme as build(); site("") is the folder the publisher is told to write.
    std::string site(const std::string& relative = "") const { return m_temp.file("site/" + relative); }

    // Deep paths such as data/deep/er/... are added without creating folders first, so the tests
    // rely on writeFile making missing parents.
    void addFile(const std::string& relative, const std::string& content, fs::perms mode = fs::perms(0644))
    {
        // The content is written before the mode is set, so a restrictive mode cannot stop the
        // write.
        test::writeFile(build(relative), content);
        // The 0644 default has no execute bit, which the list is expected to report as not exec.
        fs::permissions(build(relative), mode);
    }

    // Passes the arguments as they are; used for usage errors and option combinations the
    // two-argument form cannot express.
    test::ProgramResult publish(std::vector<std::string> extra)
    {
        std::vector<std::string> args = { test::toolPath("tarvo2-publish") };
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runProgram(args);
    }

    // Publishes the whole build to the site with only --release and --run.
    test::ProgramResult publish(const std::string& version, const std::string& run)
    {
        return publish({ build(), site(), "--release", version, "--run", run });
    }

    // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; a parse
    // failure is recorded with its error and null is returned for the caller to check.
    ManifestPtr publishedList()
    {
        std::string error;
        // Only the list for mac is read; every test here checks that one.
        ManifestPtr list = parseManifest(test::readFile(site("mac/files.json")), &error);
        EXPECT_TRUE(list) << error;
        return list;
    }

    // Every pack with its inode, so that a rewrite shows even when the content is the same.
    std::map<std::string, ino_t> packs() const
    {
        // Keyed by file name alone, so maps from two runs compare equal exactly when the same
        // packs exist with the same inodes.
        std::map<std::string, ino_t> result;
        // With the error_code overload a missing site/pack folder yields no entries instead of
        // throwing, so a site with no packs gives an empty map.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(site("pack"), ec)) {
            struct stat st { };
            ::stat(entry.path().c_str(), &st);
            // A pack written again through a new file gets a new inode, which makes EXPECT_EQ on
            // two snapshots fail even for identical bytes.
            result[entry.path().filename().string()] = st.st_ino;
        }
        return result;
    }

    // All paths of a test live under this one temporary folder, which keeps build and site
    // siblings.
    TempDir m_temp;
};

// One build holds a binary with NUL bytes, two files with the same bytes, a name with non-ASCII
// letters and quotes, an empty file, executables with different modes and a relative link; every
// list entry is then checked against its source bytes.
TEST_F(PublishTest, PublishesEveryFileUnderItsDigestWithAListTheLauncherAccepts)
{
    // The explicit length 14 keeps the embedded NUL bytes, which the constructor taking a plain C
    // string would cut off at the first one.
    const std::string binary("\x7f"
                             "ELF\0\0\x01\x02 binary",
        14);
    const std::map<std::string, std::string> contents = {
        { "bin/game", binary },
        { "data/a.txt", "shared text\n" },
        { "data/copy of a.txt", "shared text\n" },
        { "data/deep/er/ünlü \"dosya\".txt", "unicode name\n" },
        { "data/empty", "" },
        { "Game.app/Contents/MacOS/Game", "bundle executable" },
    };
    for (const auto& [path, content] : contents)
        addFile(path, content);
    // 0755 and 0700 both carry the owner's execute bit and are expected as exec; 0604 on
    // data/empty has none and is not.
    fs::permissions(build("bin/game"), fs::perms(0755));
    fs::permissions(build("Game.app/Contents/MacOS/Game"), fs::perms(0700));
    fs::permissions(build("data/empty"), fs::perms(0604));
    // Relative to bin/, so it resolves to data/a.txt inside the build and must be listed with that
    // file's bytes.
    fs::create_symlink("../data/a.txt", build("bin/alias"));

    auto result = publish("1.4.2", "bin/game");
    ASSERT_EQ(result.exitCode, 0) << result.output;

    // Only a successful publish gets here; its list must parse.
    ManifestPtr list = publishedList();
    ASSERT_TRUE(list);
    ASSERT_TRUE(list->version && list->version->isString());
    EXPECT_EQ(list->version->asString(), "1.4.2");
    EXPECT_EQ(list->run, "bin/game");
    // No --launcher was given, so the list names no launcher archive.
    EXPECT_FALSE(list->launcher);

    // Sorted by path; the link inside the build is published as the file it points to.
    std::vector<std::string> paths;
    for (const FileEntry& file : list->files)
        paths.emplace_back(file.path());
    // The order is by bytes: "Game.app" sorts before "bin" since upper case comes first, and
    // "data/copy of a.txt" follows "data/a.txt".
    EXPECT_EQ(paths,
        (std::vector<std::string> { "Game.app/Contents/MacOS/Game", "bin/alias", "bin/game", "data/a.txt",
            "data/copy of a.txt", "data/deep/er/ünlü \"dosya\".txt", "data/empty" }));

    const std::set<std::string> executables = { "Game.app/Contents/MacOS/Game", "bin/game" };
    std::set<std::string> expectedPacks;
    for (const FileEntry& file : list->files) {
        // bin/alias is no key of contents, so its expected bytes are those of the file it points
        // to.
        const std::string content
            = file.path() == "bin/alias" ? contents.at("data/a.txt") : contents.at(std::string(file.path()));
        // The digest is computed here from the source bytes, independently of the publisher.
        const std::string digest = test::sha256Hex(content);
        EXPECT_EQ(file.sha256(), digest) << file.path();
        EXPECT_EQ(file.size(), int64_t(content.size())) << file.path();
        // The pack name is the first 32 of the 64 hex digits of the SHA-256 followed by .bin,
        // under /pack/.
        EXPECT_EQ(file.url(), "/pack/" + digest.substr(0, 32) + ".bin") << file.path();
        // The library's own check must accept the URL, so the launcher side agrees with the
        // publisher.
        EXPECT_TRUE(isContentAddressed(file.url())) << file.path();
        EXPECT_EQ(file.exec(), executables.count(std::string(file.path())) == 1) << file.path();
        // url() begins with "/", so substr(1) makes it a path relative to the site folder; the
        // pack must hold the exact source bytes.
        EXPECT_EQ(test::readFile(site(std::string(file.url().substr(1)))), content) << file.path();
        // substr(6) drops the leading "/pack/", leaving the file name that packs() reports.
        expectedPacks.emplace(file.url().substr(6));
    }
    // Identical contents share one pack; nothing else is left in the folder (no temporaries).
    std::set<std::string> actualPacks;
    for (const auto& [name, inode] : packs())
        actualPacks.insert(name);
    EXPECT_EQ(actualPacks, expectedPacks);
    // Seven paths but five contents: a.txt, its copy and the alias share the bytes "shared
    // text\n".
    EXPECT_EQ(expectedPacks.size(), 5u);

    // A web server running as another user can read everything.
    for (const std::string& path : std::vector<std::string> {
             site("mac/files.json"), site(std::string(list->files.front().url().substr(1))) })
        EXPECT_EQ(fs::status(path).permissions() & fs::perms(0777), fs::perms(0644)) << path;
}

// Three publishes in a row: unchanged contents write no pack again, and a later release adds packs
// only for new contents while older ones keep their inodes.
TEST_F(PublishTest, APublishCopiesOnlyWhatIsNew)
{
    addFile("bin/game", "game v1", fs::perms(0755));
    addFile("data/a.txt", "a v1");
    ASSERT_EQ(publish("1", "bin/game").exitCode, 0);
    const auto first = packs();

    // Same files under a new version: the list changes but every pack keeps its inode, so packs
    // already present are not rewritten.
    auto again = publish("2", "bin/game");
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(packs(), first) << "no pack written again";
    EXPECT_EQ(publishedList()->version->asString(), "2");

    // Rewriting a.txt gives it new bytes and so a new digest.
    addFile("data/a.txt", "a v2");
    // b.txt gets the bytes of bin/game, which are already packed, so of the two changes only
    // a.txt's needs a new pack: 2 packs become 3.
    addFile("data/b.txt", "game v1");
    ASSERT_EQ(publish("3", "bin/game").exitCode, 0);
    const auto third = packs();
    EXPECT_EQ(third.size(), first.size() + 1) << "only a.txt's new content is new";
    // The pack of "a v1" stays although no path of release 3 uses it.
    for (const auto& [name, inode] : first)
        EXPECT_EQ(third.at(name), inode) << "packs of older releases stay for launchers still fetching them";
}

// The run path may name the bundle folder, with or without a trailing slash, or the program inside
// it.
TEST_F(PublishTest, AcceptsABundleFolderAsTheRunPath)
{
    addFile("Game.app/Contents/MacOS/Game", "x", fs::perms(0755));
    addFile("Game.app/Contents/Info.plist", "<plist/>");
    // All three publishes reuse the same site and version, each one replacing the list.
    for (std::string run : { "Game.app", "Game.app/", "Game.app/Contents/MacOS/Game" }) {
        auto result = publish("1", run);
        EXPECT_EQ(result.exitCode, 0) << run << "\n" << result.output;
        // The list keeps the run exactly as given, trailing slash included.
        EXPECT_EQ(publishedList()->run, run);
    }
}

// Each case breaks one rule on top of a published release 1; the publisher must exit 1, print the
// rule's message first, and leave the online list and packs untouched.
TEST_F(PublishTest, RefusesWhatTheLauncherWouldRefuseAndWritesNothing)
{
    // A release is already online; a refused publish must leave it exactly as it is.
    addFile("bin/game", "game", fs::perms(0755));
    ASSERT_EQ(publish("1", "bin/game").exitCode, 0);
    // Byte copy of the online list, compared after every refused case.
    const std::string onlineList = test::readFile(site("mac/files.json"));
    const auto onlinePacks = packs();
    // A file beside the build folder, the target of the links that point out of it.
    test::writeFile(m_temp.file("outside.txt"), "outside");

    // prepare alters the build; run is the --run value, optionally followed by " --exclude
    // PATTERN"; message is the expected first line without the program prefix.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string run;
        std::string message;
    };
    // Path names break one of two rule groups, each reported with its own explanation; control
    // characters are shown escaped as \xNN, so a line feed appears as \x0a and a tab as \x09.
    const std::vector<Case> cases = {
        { "colon in a name", [&] { addFile("data/a:b", "x"); }, "bin/game",
            "Başlatıcının kabul etmeyeceği yol: \"data/a:b\" (\"..\", \":\", ters eğik çizgi ve baştaki "
            "\"/\" kullanılamaz)" },
        { "backslash in a name", [&] { addFile("data/a\\b", "x"); }, "bin/game",
            "Başlatıcının kabul etmeyeceği yol: \"data/a\\b\" (\"..\", \":\", ters eğik çizgi ve baştaki "
            "\"/\" kullanılamaz)" },
        { "two dots inside a name", [&] { addFile("data/a..b", "x"); }, "bin/game",
            "Başlatıcının kabul etmeyeceği yol: \"data/a..b\" (\"..\", \":\", ters eğik çizgi ve baştaki "
            "\"/\" kullanılamaz)" },
        { "colon in a folder name", [&] { addFile("da:ta/x", "x"); }, "bin/game",
            "Başlatıcının kabul etmeyeceği yol: \"da:ta/x\" (\"..\", \":\", ters eğik çizgi ve baştaki \"/\" "
            "kullanılamaz)" },
        { "absolute link out of the build",
            [&] { fs::create_symlink(m_temp.file("outside.txt"), build("bin/out")); }, "bin/game",
            "Bağlantı yapı klasörünün dışını gösteriyor: \"bin/out\"" },
        { "relative link out of the build",
            [&] { fs::create_symlink("../../outside.txt", build("bin/out")); }, "bin/game",
            "Bağlantı yapı klasörünün dışını gösteriyor: \"bin/out\"" },
        { "dangling link", [&] { fs::create_symlink("nothing-here", build("bin/dangling")); }, "bin/game",
            "Bağlantının hedefi yok: \"bin/dangling\"" },
        { "link to a folder it lies in", [&] { fs::create_directory_symlink(".", build("bin/self")); },
            "bin/game", "Döngü oluşturan bağlantı yayımlanamaz: \"bin/self\"" },
        { "two links to each other",
            [&] {
                // bin/a and bin/b point at each other, so neither resolves; the first line names
                // bin/a.
                fs::create_symlink("b", build("bin/a"));
                fs::create_symlink("a", build("bin/b"));
            },
            "bin/game", "Döngü oluşturan bağlantı yayımlanamaz: \"bin/a\"" },
        { "run left out", [&] { addFile("data/x", "x"); }, "bin/game --exclude game",
            "--run yayımlanan dosyalardan biri değil: \"bin/game\"" },
        { "named pipe", [&] { ASSERT_EQ(::mkfifo(build("bin/pipe").c_str(), 0644), 0); }, "bin/game",
            "Yalnızca normal dosyalar yayımlanabilir: \"bin/pipe\"" },
        { "line feed in a name", [&] { addFile("data/a\nb", "x"); }, "bin/game",
            "Başlatıcının kabul etmeyeceği yol: \"data/a\\x0ab\" (denetim karakterleri, boş ya da \".\" "
            "bileşenler ve sondaki \"/\" kullanılamaz)" },
        { "the launcher's state store", [&] { addFile("launcher-state.json", "{}"); }, "bin/game",
            "Başlatıcının kendi dosyası yayımlanamaz: \"launcher-state.json\"" },
        { "a folder named like a launcher file", [&] { addFile("last-update.txt/x", "x"); }, "bin/game",
            "Başlatıcının kendi dosyası yayımlanamaz: \"last-update.txt\"" },
        { "run with a control character", [] {}, "bin/game\t",
            "--run başlatıcının kabul etmeyeceği bir yol: \"bin/game\\x09\"" },
        { "run not published", [] {}, "bin/other", "--run yayımlanan dosyalardan biri değil: \"bin/other\"" },
        { "run is a plain folder", [] {}, "bin", "--run yayımlanan dosyalardan biri değil: \"bin\"" },
        { "run leaves the build", [] {}, "../build/bin/game",
            "--run başlatıcının kabul etmeyeceği bir yol: \"../build/bin/game\"" },
        { "run is absolute", [] {}, "/bin/game",
            "--run başlatıcının kabul etmeyeceği bir yol: \"/bin/game\"" },
        { "run is empty", [] {}, "", "--run başlatıcının kabul etmeyeceği bir yol: \"\"" },
    };
    // Each case changes the build, so a copy is taken first and put back afterwards; without that,
    // a later case would also hit an earlier case's problem.
    for (const Case& c : cases) {
        const std::string saved = m_temp.file("saved-build");
        // copy_symlinks copies links as links, so following them cannot fail on the bad links of a
        // case.
        fs::copy(build(), saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        c.prepare();

        // A run of "PATH --exclude PATTERN" publishes with that pattern.
        const size_t option = c.run.find(" --exclude ");
        auto result = option == std::string::npos
            ? publish("2", c.run)
            : publish({ build(), site(), "--release", "2", "--run", c.run.substr(0, option), "--exclude",
                c.run.substr(option + 11) });
        // Exit 1 marks a refused publish, unlike the 2 of usage errors in
        // BadUsageExitsWithTwoAndHelpWithZero.
        EXPECT_EQ(result.exitCode, 1) << c.name << "\n" << result.output;
        EXPECT_EQ(firstLine(result.output), "tarvo2-publish: " + c.message) << c.name;
        // A refused release 2 must write nothing: same list bytes, same pack names and inodes as
        // release 1.
        EXPECT_EQ(test::readFile(site("mac/files.json")), onlineList) << c.name;
        EXPECT_EQ(packs(), onlinePacks) << c.name;

        // remove_all and then rename put the saved build back in place.
        fs::remove_all(build());
        fs::rename(saved, build());
    }
}

// A script as --run is found running only through its interpreter: the publisher says so.
TEST_F(PublishTest, SaysSoWhenTheRunFileIsAScript)
{
    // Starts with "#!", which the publisher notes as a script.
    addFile("bin/start.sh", "#!/bin/sh\nexec ./game\n", fs::perms(0755));
    addFile("bin/game",
        "\x7f"
        "ELF",
        fs::perms(0755));
    // noted tells whether a second output line about the script is expected.
    struct Case {
        std::string run;
        bool noted;
    };
    // The shell script gets the note; bin/game does not start with "#!" and prints only one line.
    for (const Case& c : std::vector<Case> { { "bin/start.sh", true }, { "bin/game", false } }) {
        auto result = publish("1", c.run);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        const std::vector<std::string> out = test::lines(result.output);
        // A successful publish prints one line; the note adds a second.
        ASSERT_EQ(out.size(), c.noted ? 2u : 1u) << result.output;
        if (c.noted) {
            // rfind(prefix, 0) == 0 means the line starts with the prefix.
            EXPECT_EQ(out[1].rfind("Not: --run \"bin/start.sh\" bir betik (#!).", 0), 0u) << out[1];
        }
    }
}

// Build and site folders that rule out any release: the publisher exits 1 and never creates the
// site folder.
TEST_F(PublishTest, RefusesBuildsThatCannotBeAReleaseAndWritesNothing)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string buildDir;
        std::string siteDir;
        std::string message;
    };
    // Cases share one temporary folder: the empty folder made by the second case stays in the
    // build for the third, which adds bin/game so that only the site's place is wrong.
    const std::vector<Case> cases = {
        { "missing build", [] {}, m_temp.file("nothing"), site(),
            "Yapı klasörü bulunamadı: \"" + m_temp.file("nothing") + "\"" },
        { "empty build", [&] { fs::create_directories(build("empty-folder")); }, build(), site(),
            "Yapı klasöründe yayımlanacak dosya yok: \"" + build() + "\"" },
        { "site inside the build", [&] { addFile("bin/game", "g"); }, build(), build("site"),
            "Site klasörü yapı klasörünün içinde olamaz: \"" + build("site") + "\"" },
    };
    // Each case prepares and then publishes with its own build and site folders.
    for (const Case& c : cases) {
        c.prepare();
        auto result = publish({ c.buildDir, c.siteDir, "--release", "1", "--run", "bin/game" });
        EXPECT_EQ(result.exitCode, 1) << c.name << "\n" << result.output;
        EXPECT_EQ(firstLine(result.output), "tarvo2-publish: " + c.message) << c.name;
        // In the third case the site would lie inside the build, so its absence also shows nothing
        // was written there.
        EXPECT_FALSE(fs::exists(c.siteDir)) << c.name;
    }
}

// Every launcher downloads the archive that a release offers: one they would all refuse is refused
// here, with the key they trust, and nothing of the release is written.
TEST_F(PublishTest, RefusesALauncherArchiveThatLaunchersWouldRefuseAndWritesNothing)
{
    // A valid build, so that only the launcher archive or the key can make the publish fail.
    addFile("bin/game", "game", fs::perms(0755));
    fs::create_directories(m_temp.file("tmp"));
    // TMPDIR points at a folder of this test, so the temporary folders of the checks land there
    // and can be looked for at the end.
    test::ScopedEnv tmpdir("TMPDIR", m_temp.file("tmp").c_str());
    // stranger is a second key pair, used to seal a bundle that the trusted public key must
    // reject.
    const SealKeys keys = test::freshKeys();
    const SealKeys stranger = test::freshKeys();
    const std::string pub = m_temp.file("keys/public.pem");
    test::writeFile(pub, keys.publicPem);
    // A PEM frame whose body is not a key, used by the last case.
    test::writeFile(m_temp.file("keys/not-a-key.pem"),
        "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n");

    // A launcher bundle sealed with `signer` (the trusted key unless given), changed by `change`
    // before or after sealing, and packed with tarvo2-seal's packer.
    auto sealedArchive
        = [&](const std::string& zip, const std::function<void(const std::string&)>& beforeSeal,
              const std::function<void(const std::string&)>& afterSeal, const SealKeys* signer,
              const std::string& name) {
              // The launcher-build folder is cleared first so that no bundle of an earlier case
              // ends up in this archive.
              const std::string bundle = m_temp.file("launcher-build/" + name);
              fs::remove_all(m_temp.file("launcher-build"));
              // Each bundle gets the same script program, so the cases differ only in their
              // change.
              test::makeBundle(bundle, "#!/bin/sh\necho yeni\n");
              if (beforeSeal)
                  beforeSeal(bundle);
              // A null signer leaves the bundle unsealed.
              if (signer)
                  test::sealWith(bundle, *signer);
              // afterSeal runs after sealing, so its change is not covered by the seal.
              if (afterSeal)
                  afterSeal(bundle);
              test::packInto(bundle, zip);
          };
    using Change = std::function<void(const std::string&)>;
    // make writes the archive at the given path; key is the file passed as --pubkey.
    struct Case {
        const char* name;
        std::function<void(const std::string& zip)> make;
        std::string key;
        std::string message;
    };
    // Every case except the last uses the trusted public key, so each failure comes from the
    // archive itself.
    const std::vector<Case> cases = {
        { "a text file", [](const std::string& zip) { test::writeFile(zip, "bu bir arşiv değil\n"); }, pub,
            "Başlatıcı arşivi kullanılamaz: arşiv açılamadı: Unrecognized archive format" },
        { "a bundle of another name",
            [&](const std::string& zip) { sealedArchive(zip, {}, {}, &keys, "Other.app"); }, pub,
            "Başlatıcı arşivinin en üstünde yalnızca Tarvo2.app klasörü olmalı; bulunan: \"Other.app\"" },
        { "something beside the bundle",
            [&](const std::string& zip) {
                // The sealed bundle's files are not packed; the zip holds only a text file and a
                // folder entry named Tarvo2.app at its top level.
                const std::string bundle = m_temp.file("beside/Tarvo2.app");
                test::makeBundle(bundle, "#!/bin/sh\n");
                test::sealWith(bundle, keys);
                ZipWriter writer;
                ASSERT_TRUE(writer.open(zip));
                writer.addFile("BENIOKU.txt", "merhaba");
                writer.addDirectory("Tarvo2.app");
                ASSERT_TRUE(writer.close());
            },
            pub,
            "Başlatıcı arşivinin en üstünde yalnızca Tarvo2.app klasörü olmalı; bulunan: \"BENIOKU.txt\", "
            "\"Tarvo2.app\"" },
        { "not sealed", [&](const std::string& zip) { sealedArchive(zip, {}, {}, nullptr, "Tarvo2.app"); },
            pub, "Başlatıcı arşivindeki Tarvo2.app bu anahtarla doğrulanamadı: paket mühürlü değil" },
        { "sealed by another key",
            [&](const std::string& zip) { sealedArchive(zip, {}, {}, &stranger, "Tarvo2.app"); }, pub,
            "Başlatıcı arşivindeki Tarvo2.app bu anahtarla doğrulanamadı: paketin imzası geçersiz" },
        { "a script put into the seal folder",
            [&](const std::string& zip) {
                // The file is added after sealing, so the seal does not list it.
                sealedArchive(zip, {}, Change([](const std::string& b) {
                    test::writeFile(b + "/Contents/_CodeSignature/payload.sh", "x");
                }),
                    &keys, "Tarvo2.app");
            },
            pub,
            "Başlatıcı arşivindeki Tarvo2.app bu anahtarla doğrulanamadı: Contents/_CodeSignature/payload.sh "
            "mühürde yok" },
        { "an Info.plist that names no program there",
            [&](const std::string& zip) {
                // Info.plist is rewritten before sealing to name a program that does not exist, so
                // the seal verifies and only the missing program is reported.
                sealedArchive(zip, Change([](const std::string& b) {
                    std::string name = "Yok";
                    test::writeFile(b + "/Contents/Info.plist", test::infoPlistXml(&name));
                }),
                    {}, &keys, "Tarvo2.app");
            },
            pub, "Başlatıcı arşivindeki Tarvo2.app: program bulunamadı: \"Contents/MacOS/Yok\"" },
        { "a damaged Info.plist",
            [&](const std::string& zip) {
                // A truncated plist, also sealed, so only reading the plist fails.
                sealedArchive(zip, Change([](const std::string& b) {
                    test::writeFile(b + "/Contents/Info.plist", "<plist><dict>");
                }),
                    {}, &keys, "Tarvo2.app");
            },
            pub, "Başlatıcı arşivindeki Tarvo2.app: Uygulama paketinin Info.plist dosyası bozuk" },
        { "an entry that inflates past what it declares",
            [](const std::string& zip) {
                // A raw entry holding 1 << 20 = 1048576 zero bytes that declares a size of 10; the
                // publisher is expected to refuse it once the output grows past what was declared.
                test::writeFile(zip,
                    test::rawZip({ { .name = "Tarvo2.app/bomb",
                        .data = std::string(1 << 20, '\0'),
                        .declaredSize = 10 } }));
            },
            pub, "Başlatıcı arşivi kullanılamaz: Tarvo2.app/bomb bildirdiği boyuttan büyük" },
        { "a key that is no key",
            [&](const std::string& zip) { sealedArchive(zip, {}, {}, &keys, "Tarvo2.app"); },
            m_temp.file("keys/not-a-key.pem"),
            "Açık anahtar okunamadı (Ed25519 PEM bekleniyor): \"" + m_temp.file("keys/not-a-key.pem")
                + "\"" },
    };
    // Each case gets a fresh archives folder and runs the publisher with --launcher and --pubkey.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string zip = m_temp.file("archives/Tarvo2-mac.zip");
        fs::remove_all(m_temp.file("archives"));
        fs::create_directories(m_temp.file("archives"));
        c.make(zip);
        auto result = publish(
            { build(), site(), "--release", "2", "--run", "bin/game", "--launcher", zip, "--pubkey", c.key });
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_EQ(firstLine(result.output), "tarvo2-publish: " + c.message);
        // The archive is checked before anything of the release is written, so not even the site
        // folder may exist.
        EXPECT_FALSE(fs::exists(site()));
    }
    // No temporary folder of the checks is left behind.
    for (const auto& entry : fs::directory_iterator(m_temp.file("tmp")))
        ADD_FAILURE() << "left behind: " << entry.path();
}

// Writing can still fail after every check passed. Then the list is not written, every temporary
// is removed, and no pack is placed after the one that failed.
TEST_F(PublishTest, AWriteThatFailsLeavesNoTemporaryAndNoList)
{
    addFile("bin/game", "game", fs::perms(0755));
    addFile("data/a.txt", "a");
    addFile("data/b.txt", "b");
    addFile("data/c.txt", "c");
    // Pack file name of a content, built the way the publisher names packs.
    auto packOf = [](const std::string& content) { return test::sha256Hex(content).substr(0, 32) + ".bin"; };
    const SealKeys keys = test::freshKeys();
    const std::string pub = m_temp.file("keys/public.pem");
    const std::string zip = m_temp.file("archives/Tarvo2-mac.zip");
    test::writeFile(pub, keys.publicPem);
    fs::create_directories(m_temp.file("archives"));
    // A valid sealed launcher archive, so the launcher case passes every check and fails only when
    // writing.
    test::makeBundle(m_temp.file("launcher-build/Tarvo2.app"), "#!/bin/sh\necho yeni\n");
    test::sealWith(m_temp.file("launcher-build/Tarvo2.app"), keys);
    test::packInto(m_temp.file("launcher-build/Tarvo2.app"), zip);

    // A failure after the checks is forced by putting a file or folder where the publisher must
    // write.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> extra;
        std::string message; // the start of the first line
        std::set<std::string> packsAfter; // what the pack folder holds afterwards
    };
    // A regular file where a folder must go makes creating that folder fail; both such cases
    // expect an empty pack folder, so the failure comes before any pack is placed.
    const std::vector<Case> cases = {
        { "the pack folder is a file", [&] { test::writeFile(site("pack"), "x"); }, {},
            "tarvo2-publish: Klasör oluşturulamadı: \"" + site("pack") + "\": ", {} },
        { "the launcher folder is a file", [&] { test::writeFile(site("launcher"), "x"); },
            { "--launcher", zip, "--pubkey", pub },
            "tarvo2-publish: Klasör oluşturulamadı: \"" + site("launcher") + "\": ", {} },
        // Packs are placed in the order of their paths: bin/game's and a.txt's before b.txt's, c.txt's after.
        { "a folder stands where a pack goes",
            [&] { test::writeFile(site("pack/" + packOf("b") + "/inside"), "x"); }, {},
            "tarvo2-publish: Paket yazılamadı: \"" + site("pack/" + packOf("b")) + "\": ",
            { packOf("game"), packOf("a"), packOf("b") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no site at all before placing its obstacle.
        fs::remove_all(site());
        c.prepare();
        std::vector<std::string> args = { build(), site(), "--release", "1", "--run", "bin/game" };
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto result = publish(args);
        EXPECT_EQ(result.exitCode, 1) << result.output;
        const std::vector<std::string> out = test::lines(result.output);
        // Exactly two lines: the error and the note that no list was written.
        ASSERT_EQ(out.size(), 2u) << result.output;
        // The message ends at ": " because the system's error text after it varies.
        EXPECT_EQ(out[0].rfind(c.message, 0), 0u) << out[0];
        EXPECT_EQ(out[1], "Dosya listesi yazılmadı.");
        EXPECT_FALSE(fs::exists(site("mac/files.json")));
        std::set<std::string> names;
        for (const auto& [name, inode] : packs())
            names.insert(name);
        EXPECT_EQ(names, c.packsAfter);
        std::error_code ec;
        // The error_code form yields nothing when site/launcher is missing or is a file, so only
        // real leftovers are reported.
        for (const auto& entry : fs::directory_iterator(site("launcher"), ec))
            ADD_FAILURE() << "left behind: " << entry.path();
    }
}

// The framework app reaches the same files through links; every path is listed with the target's
// pack and exec flag.
TEST_F(PublishTest, PublishesLinksInsideTheBuildAsWhatTheyPointTo)
{
    test::makeFrameworkApp(build());
    auto result = publish("1", "Game.app");
    ASSERT_EQ(result.exitCode, 0) << result.output;

    std::map<std::string, std::pair<std::string, bool>> listed; // path -> (pack, exec)
    const ManifestPtr list = publishedList();
    for (const FileEntry& file : list->files)
        listed[std::string(file.path())] = { std::string(file.url()), file.exec() };
    const std::string fw = "Game.app/Contents/Frameworks/Engine.framework/";
    // packUrl gives the expected pack URL for a content; several paths share each of these.
    const std::string engine = test::packUrl("engine library");
    const std::string plist = test::packUrl("<plist>engine</plist>");
    const std::string ova = test::packUrl("ova");
    const std::map<std::string, std::pair<std::string, bool>> expected = {
        { "Game.app/Contents/Info.plist", { test::packUrl("<plist><dict/></plist>"), false } },
        { "Game.app/Contents/MacOS/Game", { test::packUrl("game program"), true } },
        { "Game.app/Contents/Resources/maps/ova.pak", { ova, false } },
        { fw + "Engine", { engine, true } },
        { fw + "Resources/Info.plist", { plist, false } },
        { fw + "Versions/A/Engine", { engine, true } },
        { fw + "Versions/A/Resources/Info.plist", { plist, false } },
        { fw + "Versions/Current/Engine", { engine, true } },
        { fw + "Versions/Current/Resources/Info.plist", { plist, false } },
        { "shared/maps/ova.pak", { ova, false } },
    };
    EXPECT_EQ(listed, expected);
    // Five distinct contents: the two Info.plists, the program, ova and the engine.
    EXPECT_EQ(packs().size(), 5u) << "one pack per content, however many paths lead to it";
}

// Six build problems and a missing run path are all reported in one run before exiting 1 with
// nothing written; then the same build publishes once the problems are followed or left out.
TEST_F(PublishTest, ReportsEveryProblemOfABuildInOneRunAndWritesNothing)
{
    addFile("bin/game", "game", fs::perms(0755));
    test::writeFile(m_temp.file("outside/lib.so"), "outside library");
    // Absolute link to a file outside the build.
    fs::create_symlink(m_temp.file("outside/lib.so"), build("bin/lib.so"));
    fs::create_directories(build("data"));
    // From data/, two levels up reaches the temporary folder and then outside/, so this folder
    // link leaves the build.
    fs::create_directory_symlink("../../outside", build("data/external"));
    fs::create_symlink("nothing-here", build("data/dangling"));
    // Points at the build folder, which contains data/up itself, forming a cycle.
    fs::create_directory_symlink("..", build("data/up"));
    addFile("data/a:b", "x");
    ASSERT_EQ(::mkfifo(build("data/pipe").c_str(), 0644), 0);

    auto result = publish("1", "bin/missing");
    EXPECT_EQ(result.exitCode, 1) << result.output;
    // Build problems come sorted by path, the run problem after them, then a hint line and the
    // count 7.
    EXPECT_EQ(result.output,
        "tarvo2-publish: Bağlantı yapı klasörünün dışını gösteriyor: \"bin/lib.so\"\n"
        "tarvo2-publish: Başlatıcının kabul etmeyeceği yol: \"data/a:b\" (\"..\", \":\", ters eğik çizgi ve "
        "baştaki \"/\" kullanılamaz)\n"
        "tarvo2-publish: Bağlantının hedefi yok: \"data/dangling\"\n"
        "tarvo2-publish: Bağlantı yapı klasörünün dışını gösteriyor: \"data/external\"\n"
        "tarvo2-publish: Yalnızca normal dosyalar yayımlanabilir: \"data/pipe\"\n"
        "tarvo2-publish: Döngü oluşturan bağlantı yayımlanamaz: \"data/up\"\n"
        "tarvo2-publish: --run yayımlanan dosyalardan biri değil: \"bin/missing\"\n"
        "Yapı klasörünün dışını gösteren bağlantılar --follow-external ile izlenir.\n"
        "7 sorun bulundu. Hiçbir şey yazılmadı.\n");
    EXPECT_FALSE(fs::exists(site()));

    // Following external links and leaving the rest out publishes what remains.
    result = publish({ build(), site(), "--release", "1", "--run", "bin/game", "--follow-external",
        "--exclude", "data/a:b", "--exclude", "dangling", "--exclude", "up/", "--exclude", "pipe" });
    // --follow-external admits bin/lib.so and data/external; the other four problems are left out
    // by a path pattern, two names and "up/", which matches only folders.
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(
        result.output.find("--exclude ile dışarıda bırakılan: 4 dosya ya da klasör."), std::string::npos)
        << result.output;
    std::vector<std::string> paths;
    const ManifestPtr list = publishedList();
    for (const FileEntry& file : list->files)
        paths.emplace_back(file.path());
    // data/external is a link to a folder, so its file is listed below it, while the excluded
    // paths are gone.
    EXPECT_EQ(paths, (std::vector<std::string> { "bin/game", "bin/lib.so", "data/external/lib.so" }));
    // A file outside the build is packed like any other once followed.
    EXPECT_EQ(test::readFile(site(test::packUrl("outside library").substr(1))), "outside library");
}

// Each case publishes the same build with its own --exclude patterns and checks which paths stay,
// sorted.
TEST_F(PublishTest, ExcludePatternsLeaveFilesAndFoldersOut)
{
    // Each file's content is its own path, so every file gets a distinct pack.
    for (const char* path : { "bin/game", "bin/game.pdb", "bin/.DS_Store", ".DS_Store", "data/x.pdb/inside",
             ".git/config", "src/.git", "docs/art/logo.psd", "docs/logo.psd", "docs/readme.txt" })
        addFile(path, path);
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> left;
    };
    // A plain name matches at any depth: ".DS_Store" removes both the top one and bin/.DS_Store.
    const std::vector<Case> cases = {
        { { ".DS_Store" },
            { ".git/config", "bin/game", "bin/game.pdb", "data/x.pdb/inside", "docs/art/logo.psd",
                "docs/logo.psd", "docs/readme.txt", "src/.git" } },
        // A name pattern matches folders too: everything below them is left out.
        { { "*.pdb" },
            { ".DS_Store", ".git/config", "bin/.DS_Store", "bin/game", "docs/art/logo.psd", "docs/logo.psd",
                "docs/readme.txt", "src/.git" } },
        // A trailing "/" matches folders only: the file src/.git stays.
        { { ".git/", ".DS_Store" },
            { "bin/game", "bin/game.pdb", "data/x.pdb/inside", "docs/art/logo.psd", "docs/logo.psd",
                "docs/readme.txt", "src/.git" } },
        // A pattern with "/" is a path from the build folder; "*" does not cross a "/".
        { { "docs/*.psd", "/bin/*.pdb" },
            { ".DS_Store", ".git/config", "bin/.DS_Store", "bin/game", "data/x.pdb/inside",
                "docs/art/logo.psd", "docs/readme.txt", "src/.git" } },
    };
    // All cases publish to the same site with release 1; each run replaces the list read back
    // below.
    for (const Case& c : cases) {
        std::vector<std::string> args = { build(), site(), "--release", "1", "--run", "bin/game" };
        for (const std::string& pattern : c.patterns) {
            args.push_back("--exclude");
            args.push_back(pattern);
        }
        auto result = publish(args);
        ASSERT_EQ(result.exitCode, 0) << c.patterns.front() << "\n" << result.output;
        std::vector<std::string> paths;
        const ManifestPtr list = publishedList();
        for (const FileEntry& file : list->files)
            paths.emplace_back(file.path());
        EXPECT_EQ(paths, c.left) << c.patterns.front();
    }
}

// Usage errors exit 2 with their message on the first line, --help exits 0 with the usage line,
// and none of them creates the site folder.
TEST_F(PublishTest, BadUsageExitsWithTwoAndHelpWithZero)
{
    addFile("bin/game", "g");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string firstLine;
    };
    // A surplus positional argument gets the same message as none; --launcher without --pubkey and
    // an empty --exclude pattern are usage errors too, not refusals.
    const std::vector<Case> cases = {
        { {}, 2, "tarvo2-publish: YAPI_KLASÖRÜ ve SİTE_KLASÖRÜ gerekli" },
        { { build(), site(), "--run", "bin/game" }, 2, "tarvo2-publish: --release gerekli" },
        { { build(), site(), "--release", "1" }, 2, "tarvo2-publish: --run gerekli" },
        { { build(), site(), "--release", "1", "--run" }, 2, "tarvo2-publish: --run bir değer ister" },
        { { build(), site(), "--release", "1", "--run", "bin/game", "--fast" }, 2,
            "tarvo2-publish: bilinmeyen seçenek: --fast" },
        { { build(), site(), "--release", "1", "--run", "bin/game", "--launcher", build("bin/game") }, 2,
            "tarvo2-publish: --launcher, --pubkey ile birlikte verilmeli" },
        { { build(), site(), "--release", "1", "--run", "bin/game", "--exclude", "" }, 2,
            "tarvo2-publish: --exclude boş bir desen alamaz" },
        { { build(), site(), "extra", "--release", "1", "--run", "bin/game" }, 2,
            "tarvo2-publish: YAPI_KLASÖRÜ ve SİTE_KLASÖRÜ gerekli" },
        { { "--help" }, 0, "Kullanım: tarvo2-publish YAPI_KLASÖRÜ SİTE_KLASÖRÜ --release SÜRÜM --run YOL" },
    };
    for (const Case& c : cases) {
        auto result = publish(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_EQ(firstLine(result.output), c.firstLine);
        EXPECT_FALSE(fs::exists(site()));
    }
}

} // namespace
} // namespace tarvo2
