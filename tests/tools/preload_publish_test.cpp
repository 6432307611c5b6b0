// A release published ahead: tarvo2-publish --preload writes everything of the release but its
// live list, which goes to mac/next.json; open makes it the live list. The site is served by
// nginx, and tarvo2-update installs what open made live.
#include "core/release/chunk_index.h"
#include "core/release/manifest.h"
#include "core/release/release_check.h"
#include "core/release/signature.h"
#include "selfupdate/bundle_maker.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;

// Returns a UTC time string that lies `days` days from now, or in the past when `days` is
// negative; for example, inDays(2) formats the current epoch seconds plus 172800.
std::string inDays(double days)
{
    return formatUtcTime(double(std::time(nullptr)) + days * 24 * 60 * 60);
}

// Each test gets a fresh temporary folder: keys/ holds a newly made key pair, site/ is what
// tarvo2-publish writes, game/ is where tarvo2-update installs, and build/ is the input of each
// release.
class PreloadPublishTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The key pair is written before any test body runs, because every publish with --key and
        // every signature check reads these files.
        const SealKeys keys = test::freshKeys();
        test::writeFile(key("private.pem"), keys.privatePem);
        test::writeFile(key("public.pem"), keys.publicPem);
    }

    std::string key(const std::string& name) const { return m_temp.file("keys/" + name); }
    // With no argument these helpers give the folder itself, which is how the tests remove or scan
    // a whole site or game folder.
    std::string site(const std::string& relative = "") const { return m_temp.file("site/" + relative); }
    std::string game(const std::string& relative = "") const { return m_temp.file("game/" + relative); }

    // Release `version`: a game file, a small data file and a large one that is cut into chunks.
    test::ProgramResult publish(const std::string& version, std::vector<std::string> extra = {})
    {
        // Clearing build/ first keeps any file of an earlier release out of this one, so each
        // release holds exactly the three files written below.
        fs::remove_all(m_temp.file("build"));
        test::writeFile(m_temp.file("build/bin/game"), "game " + version);
        test::writeFile(m_temp.file("build/data/world.txt"), "world " + version);
        // At 300000 bytes this file is above the 256K given to --chunks-from, while the other two
        // are a few bytes long, so it is the only file expected to be chunked.
        test::writeFile(m_temp.file("build/data/map.pak"), test::content(300000, version[0]));
        std::vector<std::string> args = { test::toolPath("tarvo2-publish"), m_temp.file("build"), site(),
            "--release", version, "--run", "bin/game", "--chunks-from", "256K" };
        // Extra arguments such as --key, --preload or --opens-at go after the fixed ones.
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runProgram(args);
    }

    // Runs tarvo2-publish with arbitrary arguments, for commands like open and --resign that take
    // no build folder.
    test::ProgramResult publisher(std::vector<std::string> args)
    {
        args.insert(args.begin(), test::toolPath("tarvo2-publish"));
        return test::runProgram(args);
    }

    // Every file of the site with its bytes.
    std::map<std::string, std::string> siteFiles() const
    {
        std::map<std::string, std::string> files;
        // Keys are paths relative to site/ and directories are skipped, so comparing two snapshots
        // shows any file that was added, removed or changed.
        for (const auto& entry : fs::recursive_directory_iterator(site())) {
            if (entry.is_regular_file())
                files[entry.path().lexically_relative(site()).string()] = test::readFile(entry.path());
        }
        return files;
    }

    // Whether the site holds every pack, chunk index and chunk that the list names, with the
    // listed bytes.
    void expectEverythingListedOnTheSite(const Manifest& list)
    {
        size_t indexes = 0;
        for (const FileEntry& file : list.files) {
            SCOPED_TRACE(std::string(file.path()));
            // Listed URLs start with '/', and substr(1) turns them into paths under site/; the
            // chunk index and chunk URLs are handled the same way.
            const std::string pack = test::readFile(site(std::string(file.url().substr(1))));
            EXPECT_EQ(int64_t(pack.size()), file.size());
            EXPECT_EQ(test::sha256Hex(pack), file.sha256());
            // A file with no chunk index is checked only as a whole pack; only map.pak should get
            // past this point.
            if (file.chunks().empty())
                continue;
            ++indexes;
            const std::optional<ChunkIndex> index
                = parseChunkIndex(test::readFile(site(std::string(file.chunks().substr(1)))));
            ASSERT_TRUE(index);
            for (const IndexedChunk& chunk : index->chunks)
                EXPECT_TRUE(fs::is_regular_file(site(chunkUrl(chunk.digest).substr(1))));
        }
        // Exactly one index is expected, because map.pak is the only file above the chunking size.
        EXPECT_EQ(indexes, 1u) << "the large file is chunked";
    }

    test::TempDir m_temp;
};

// With and without a key: the packs, chunks and indexes of the release are written, its list goes
// to mac/next.json (signed like the live list, with a serial above it), and the live list and its
// signature stay byte for byte.
TEST_F(PreloadPublishTest, PublishingAheadLeavesTheLiveListAlone)
{
    struct Case {
        const char* name;
        bool signedSite;
        std::optional<std::string> opensAt;
    };
    // There are three cases: signed with and without an opening time, and unsigned with one.
    const std::vector<Case> cases = {
        { "signed, with an opening time", true, inDays(2) },
        { "signed, no opening time", true, std::nullopt },
        { "unsigned, with an opening time", false, inDays(1) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty site, and releases 1 and 2 are published live so that the
        // live list already has a serial above the first.
        fs::remove_all(site());
        const std::vector<std::string> signing = c.signedSite
            ? std::vector<std::string> { "--key", key("private.pem") }
            : std::vector<std::string> {};
        ASSERT_EQ(publish("1", signing).exitCode, 0);
        ASSERT_EQ(publish("2", signing).exitCode, 0);
        // This snapshot is the baseline that both later releases ahead are measured against.
        const std::map<std::string, std::string> before = siteFiles();

        std::vector<std::string> ahead = signing;
        ahead.push_back("--preload");
        if (c.opensAt)
            ahead.insert(ahead.end(), { "--opens-at", *c.opensAt });
        auto published = publish("3", ahead);
        ASSERT_EQ(published.exitCode, 0) << published.output;
        EXPECT_NE(published.output.find("Sonraki sürüm olarak yayımlandı (mac/next.json): sürüm 3"),
            std::string::npos)
            << published.output;

        // Nothing that was there changed; the release's own files and its list were added.
        const std::map<std::string, std::string> after = siteFiles();
        // Only files that existed before are checked, so the files the release ahead adds pass,
        // while any change or removal fails.
        for (const auto& [path, bytes] : before) {
            ASSERT_TRUE(after.count(path)) << path;
            EXPECT_EQ(after.at(path), bytes) << path;
        }
        // A live release gets a record under releases/, as the opening test checks for
        // releases/000002.json.
        EXPECT_FALSE(fs::exists(site("releases/000003.json"))) << "a release ahead is no release record";

        const std::string nextText = test::readFile(site("mac/next.json"));
        const ManifestPtr next = parseManifest(nextText);
        ASSERT_TRUE(next) << nextText;
        EXPECT_EQ(next->version->asString(), "3");
        expectEverythingListedOnTheSite(*next);
        const std::optional<JsonValue> document = JsonValue::parse(nextText);
        // find gives null when the key is absent, so a release with no opening time must leave the
        // key out entirely.
        const JsonValue* opens = document->find("opens");
        if (c.opensAt) {
            ASSERT_TRUE(opens && opens->isString()) << nextText;
            EXPECT_EQ(opens->asString(), *c.opensAt);
        } else {
            EXPECT_EQ(opens, nullptr) << nextText;
        }

        if (c.signedSite) {
            EXPECT_TRUE(verifyBytes(
                nextText, test::readFile(site("mac/next.json.sig")), test::readFile(key("public.pem"))));
            const ManifestPtr live = parseManifest(test::readFile(site("mac/files.json")));
            ASSERT_TRUE(live && live->serial && next->serial);
            // The next list must carry a serial above the live one and an expiry that parses as a
            // UTC time.
            EXPECT_GT(*next->serial, *live->serial);
            EXPECT_TRUE(next->expires && parseUtcTime(*next->expires));
        } else {
            EXPECT_FALSE(fs::exists(site("mac/next.json.sig")));
            EXPECT_FALSE(next->serial);
        }

        // The live list stays the same on the second release ahead, which replaces the first.
        ASSERT_EQ(publish("4", ahead).exitCode, 0);
        // The comparison is against the snapshot taken before the first release ahead, so the live
        // list is the same after both releases ahead.
        EXPECT_EQ(test::readFile(site("mac/files.json")), before.at("mac/files.json"));
        const ManifestPtr replaced = parseManifest(test::readFile(site("mac/next.json")));
        ASSERT_TRUE(replaced);
        EXPECT_EQ(replaced->version->asString(), "4");
        if (c.signedSite) {
            // Each release ahead that replaces another takes a higher serial.
            EXPECT_GT(*replaced->serial, *next->serial);
        }
    }
}

// open makes the next list live under a serial above both, drops the opening time, removes the
// next list, and a launcher that checks signatures installs the release.
TEST_F(PreloadPublishTest, OpeningMakesTheNextReleaseLive)
{
    // The server serves site/ for the whole test and must be up before any update runs.
    test::NginxServer server { site() };
    ASSERT_TRUE(server.running());
    ASSERT_EQ(publish("1", { "--key", key("private.pem") }).exitCode, 0);
    auto update = [&] {
        return test::runProgram({ test::toolPath("tarvo2-update"), "--retry-pause-scale", "0",
                                    "--release-key", key("public.pem") },
            { "VUREK2_LAUNCHER_BASE=" + server.base(), "VUREK2_LAUNCHER_DIR=" + game() });
    };
    auto installed = update();
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    // The first signed release carries serial 1, and the launcher keeps that serial in the game
    // folder.
    ASSERT_EQ(loadKeptSerial(game()), 1);

    ASSERT_EQ(
        publish("2", { "--key", key("private.pem"), "--preload", "--opens-at", inDays(3) }).exitCode, 0);
    const ManifestPtr next = parseManifest(test::readFile(site("mac/next.json")));
    ASSERT_TRUE(next && next->serial);
    // An update while mac/next.json exists must still install release 1, as the next check shows.
    ASSERT_EQ(update().exitCode, 0);
    EXPECT_EQ(test::readFile(game("data/world.txt")), "world 1") << "a release ahead is not installed";

    auto opened = publisher({ "open", site(), "--key", key("private.pem") });
    ASSERT_EQ(opened.exitCode, 0) << opened.output;
    EXPECT_NE(opened.output.find("Açıldı: sürüm 2 artık canlı liste (mac/files.json)"), std::string::npos)
        << opened.output;
    EXPECT_FALSE(fs::exists(site("mac/next.json")));
    EXPECT_FALSE(fs::exists(site("mac/next.json.sig")));

    const std::string liveText = test::readFile(site("mac/files.json"));
    EXPECT_TRUE(
        verifyBytes(liveText, test::readFile(site("mac/files.json.sig")), test::readFile(key("public.pem"))));
    const ManifestPtr live = parseManifest(liveText);
    ASSERT_TRUE(live && live->serial);
    // The opened list is signed anew under a serial above the next list's, and therefore above the
    // old live one too.
    EXPECT_GT(*live->serial, *next->serial);
    EXPECT_EQ(live->version->asString(), "2");
    // The opened list names the same files in the same order, with the same hashes and chunk
    // indexes, as the next list did.
    ASSERT_EQ(live->files.size(), next->files.size());
    for (size_t i = 0; i < live->files.size(); ++i) {
        EXPECT_EQ(live->files[i].path(), next->files[i].path());
        EXPECT_EQ(live->files[i].sha256(), next->files[i].sha256());
        EXPECT_EQ(live->files[i].chunks(), next->files[i].chunks());
    }
    EXPECT_EQ(JsonValue::parse(liveText)->find("opens"), nullptr) << liveText;
    // Opening also writes the release record, byte for byte the new live list.
    EXPECT_EQ(test::readFile(site("releases/000002.json")), liveText);

    installed = update();
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    EXPECT_EQ(test::readFile(game("data/world.txt")), "world 2");
    // After installing, the launcher keeps the opened list's serial, so an older list cannot be
    // taken later.
    EXPECT_EQ(loadKeptSerial(game()), *live->serial);

    // An unsigned site opens the same way, with nothing signed.
    fs::remove_all(site());
    ASSERT_EQ(publish("1").exitCode, 0);
    ASSERT_EQ(publish("2", { "--preload" }).exitCode, 0);
    const std::string unsignedNext = test::readFile(site("mac/next.json"));
    opened = publisher({ "open", site() });
    ASSERT_EQ(opened.exitCode, 0) << opened.output;
    // With nothing to sign, open moves the next list into place byte for byte.
    EXPECT_EQ(test::readFile(site("mac/files.json")), unsignedNext);
    EXPECT_FALSE(fs::exists(site("mac/files.json.sig")));
    EXPECT_FALSE(fs::exists(site("mac/next.json")));
}

// Whatever keeps open from making a sound live list leaves the site exactly as it was.
TEST_F(PreloadPublishTest, OpeningRefusesAndChangesNothing)
{
    ASSERT_EQ(publish("1", { "--key", key("private.pem") }).exitCode, 0);
    ASSERT_EQ(publish("2", { "--key", key("private.pem"), "--preload" }).exitCode, 0);
    const std::string next = test::readFile(site("mac/next.json"));
    const std::string nextSignature = test::readFile(site("mac/next.json.sig"));
    // This is the path the test helper gives for the pack of "world 2", which is release 2's
    // data/world.txt; one case removes it.
    const std::string missingPack = test::packUrl("world 2").substr(1);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> args;
        std::string firstLine;
    };
    // The cases run in order on one site; the last one publishes release 3 live, which the loop
    // does not undo, so it has to stay last.
    const std::vector<Case> cases = {
        { "no next release", [&] { fs::remove(site("mac/next.json")); }, { "--key", key("private.pem") },
            "tarvo2-publish: Açılacak sonraki sürüm yok: \"" + site("mac/next.json")
                + "\" bulunamadı (önce --preload ile yayımlayın)" },
        { "a broken next list", [&] { test::writeFile(site("mac/next.json"), "{\"files\":[]}"); },
            { "--key", key("private.pem") },
            "tarvo2-publish: Sonraki sürümün listesi bozuk: \"" + site("mac/next.json") + "\"" },
        { "a pack of the next release missing", [&] { fs::remove(site(missingPack)); },
            { "--key", key("private.pem") },
            "tarvo2-publish: mac/next.json: Listedeki data/world.txt dosyasının paketi sitede yok ya da boyu "
            "farklı: "
                + missingPack },
        { "a signed site without the key", [] {}, {},
            "tarvo2-publish: Site imzalı sürümler yayımlıyor (mac/files.json.sig): --key ile imzalayın; "
            "imzasız yayımlamak için önce o dosyayı silin" },
        { "a key that cannot sign", [] {}, { "--key", key("public.pem") },
            "tarvo2-publish: Özel anahtar okunamadı (Ed25519 PEM bekleniyor): \"" + key("public.pem")
                + "\"" },
        // Last: the live list stays release 3.
        { "a live list published after the next one",
            [&] {
                ASSERT_EQ(publish("3", { "--key", key("private.pem") }).exitCode, 0);
            },
            { "--key", key("private.pem") },
            "tarvo2-publish: Canlı liste (sıra 3) sonraki sürümden (sıra 2) sonra yayımlandı; açmak "
            "başlatıcıları eski bir sürüme döndürür. Sonraki sürümü --preload ile yeniden yayımlayın" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pack is read before arrange runs, because one arrange removes it and every case
        // restores it afterwards.
        const std::string pack = test::readFile(site(missingPack));
        c.arrange();
        // The snapshot is taken after arranging, so a refusal must leave the site exactly as the
        // case set it up.
        const std::map<std::string, std::string> before = siteFiles();
        std::vector<std::string> args = { "open", site() };
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto refused = publisher(args);
        EXPECT_EQ(refused.exitCode, 1) << refused.output;
        // The whole output must be the single refusal line followed by the closing line, and
        // nothing more.
        EXPECT_EQ(refused.output, c.firstLine + "\nHiçbir şey değişmedi.\n");
        EXPECT_EQ(siteFiles(), before);
        // Restoring the next list, its signature and the pack gives every later case the same
        // starting site.
        test::writeFile(site("mac/next.json"), next);
        test::writeFile(site("mac/next.json.sig"), nextSignature);
        test::writeFile(site(missingPack), pack);
    }

    // open without a site folder is a usage error, with exit code 2, unlike the refusals above,
    // which exit with 1; only its first line is compared.
    auto usage = publisher({ "open" });
    EXPECT_EQ(usage.exitCode, 2) << usage.output;
    EXPECT_EQ(usage.output.substr(0, usage.output.find('\n')), "tarvo2-publish: open, SİTE_KLASÖRÜ ister");
}

// Signing the site anew keeps the next release above the live one, with its opening time.
TEST_F(PreloadPublishTest, SigningAnewKeepsTheNextReleaseAhead)
{
    const std::string opensAt = inDays(2);
    ASSERT_EQ(publish("1", { "--key", key("private.pem") }).exitCode, 0);
    ASSERT_EQ(publish("2", { "--key", key("private.pem"), "--preload", "--opens-at", opensAt }).exitCode, 0);
    const ManifestPtr before = parseManifest(test::readFile(site("mac/next.json")));
    ASSERT_TRUE(before && before->serial);

    // --resign signs both the live list and the next list again.
    auto resigned = publisher({ "--resign", site(), "--key", key("private.pem") });
    ASSERT_EQ(resigned.exitCode, 0) << resigned.output;
    const std::string liveText = test::readFile(site("mac/files.json"));
    const std::string nextText = test::readFile(site("mac/next.json"));
    const std::string publicKey = test::readFile(key("public.pem"));
    EXPECT_TRUE(verifyBytes(liveText, test::readFile(site("mac/files.json.sig")), publicKey));
    EXPECT_TRUE(verifyBytes(nextText, test::readFile(site("mac/next.json.sig")), publicKey));
    const ManifestPtr live = parseManifest(liveText);
    const ManifestPtr next = parseManifest(nextText);
    ASSERT_TRUE(live && live->serial && next && next->serial);
    // The live list's new serial passes the old next serial, and the next list is then placed
    // above that, so it stays ahead.
    EXPECT_GT(*live->serial, *before->serial);
    EXPECT_GT(*next->serial, *live->serial);
    EXPECT_EQ(live->version->asString(), "1");
    EXPECT_EQ(next->version->asString(), "2");
    // Signing anew keeps the opening time as it was given.
    EXPECT_EQ(JsonValue::parse(nextText)->find("opens")->asString(), opensAt);
    EXPECT_NE(resigned.output.find("Sonraki sürüm yeniden imzalandı: sıra " + std::to_string(*next->serial)),
        std::string::npos)
        << resigned.output;
}

// --opens-at takes a UTC time in one spelling only, in the future and, for a signed list, before it
// expires; anything else is refused before anything is written.
TEST_F(PreloadPublishTest, AnOpeningTimeIsTakenOnlyInItsOneSpelling)
{
    // A signed release 1 makes the site signed, so each attempt below passes --key and the expiry
    // check applies.
    ASSERT_EQ(publish("1", { "--key", key("private.pem") }).exitCode, 0);
    const std::map<std::string, std::string> before = siteFiles();
    const std::string past = inDays(-1);
    // Twenty days out is refused as past the signed list's expiry under default validity, but
    // passes with --expires-in 30, as the end of the test shows.
    const std::string late = inDays(20);

    struct Case {
        std::vector<std::string> extra;
        int exitCode;
        std::string firstLine;
    };
    auto badSpelling = [](const std::string& text) {
        return "tarvo2-publish: --opens-at, UTC bir zaman ister, örneğin 2026-12-20T13:00:00Z: " + text;
    };
    std::vector<Case> cases;
    // Seven spellings are refused with exit code 2: a space separator, an offset, missing seconds,
    // a lowercase z, an impossible date (February 30), free text and an empty string.
    for (const char* text : { "2026-12-20 13:00:00", "2026-12-20T13:00:00+03:00", "2026-12-20T13:00Z",
             "2026-12-20T13:00:00z", "2026-02-30T13:00:00Z", "20 Aralık 13:00", "" })
        cases.push_back({ { "--preload", "--opens-at", text }, 2, badSpelling(text) });
    // --opens-at without --preload is also refused with exit code 2.
    cases.push_back(
        { { "--opens-at", inDays(1) }, 2, "tarvo2-publish: --opens-at yalnızca --preload ile verilir" });
    // Times that are past or too late exit with 1, and only the start of the message is checked,
    // since the rest names the current time or the expiry.
    cases.push_back({ { "--preload", "--opens-at", past }, 1,
        "tarvo2-publish: --opens-at geçmişte kalıyor: " + past + " (şimdi " });
    cases.push_back({ { "--preload", "--opens-at", late }, 1,
        "tarvo2-publish: --opens-at " + late + ", imzalı listenin geçerlilik sonundan (" });
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        // --key comes first so that each attempt publishes to the signed site, followed by the
        // case's own arguments.
        std::vector<std::string> extra = { "--key", key("private.pem") };
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        auto refused = publish("2", extra);
        EXPECT_EQ(refused.exitCode, c.exitCode) << refused.output;
        EXPECT_TRUE(refused.output.starts_with(c.firstLine)) << refused.output;
        // Every refusal leaves the site byte for byte as release 1 left it.
        EXPECT_EQ(siteFiles(), before);
    }

    // A longer validity lets the same opening time through.
    auto taken = publish(
        "2", { "--key", key("private.pem"), "--preload", "--opens-at", late, "--expires-in", "30" });
    EXPECT_EQ(taken.exitCode, 0) << taken.output;
}

} // namespace
} // namespace tarvo2
