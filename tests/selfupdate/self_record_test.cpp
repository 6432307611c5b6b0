/*
 * Tests the small record of launcher self-update state kept in the game folder, the address the
 * update link opens, and how that link is shown. loadSelf is fed a table of damaged files, and
 * each one must give empty members instead of an error. saveSelf's output is checked both as raw
 * JSON text and by reading it back through loadSelf. downloadAddress must accept an offered url
 * only when it is a single-slash path on the site. showUpdateLink is called from a worker thread
 * to show that it only posts work for the host's main queue.
 */
#include "selfupdate/self_record.h"

#include "core/base/json.h"
#include "core/launcher.h"
#include "support/fake_host.h"
#include "support/launcher_config.h"
#include "support/launcher_seam.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <thread>

namespace tarvo2 {
namespace {

using test::writeFile;

// Sixty-four characters each, the length of a hex SHA-256 digest; these tests only need the values
// to come back unchanged.
const std::string kZip(64, 'a');
const std::string kExe(64, 'b');

TEST(SelfRecordLoad, ReadsTheThreeMembersAndTreatsEveryDefectAsEmpty)
{
    // Each case gives the text written under kSelfRecordName, or no file at all, and the three
    // members loadSelf must then report.
    struct Case {
        const char* name;
        std::optional<std::string> file; // nullopt: no file
        std::optional<std::string> zip;
        std::optional<std::string> exe;
        int64_t tries;
    };
    // zip and exe are taken only when they are strings, while tries is lenient: the string " 3x"
    // gives 3 from its leading number, 2.7 is cut to 2, and members of other types give 0.
    const std::vector<Case> cases = {
        { "no file", std::nullopt, std::nullopt, std::nullopt, 0 },
        { "empty file", "", std::nullopt, std::nullopt, 0 },
        { "invalid text", "{\"zip\":", std::nullopt, std::nullopt, 0 },
        { "an array", "[\"" + kZip + "\"]", std::nullopt, std::nullopt, 0 },
        { "a bare number", "42", std::nullopt, std::nullopt, 0 },
        { "an empty object", "{}", std::nullopt, std::nullopt, 0 },
        { "a full record", "{\"zip\":\"" + kZip + "\",\"exe\":\"" + kExe + "\",\"tries\":1}", kZip, kExe, 1 },
        { "members of other types", "{\"zip\":5,\"exe\":null,\"tries\":[1]}", std::nullopt, std::nullopt, 0 },
        { "tries as a numeric string", "{\"tries\":\" 3x\"}", std::nullopt, std::nullopt, 3 },
        { "tries with a fraction", "{\"tries\":2.7}", std::nullopt, std::nullopt, 2 },
        { "other members ignored", "{\"zip\":\"" + kZip + "\",\"note\":\"x\"}", kZip, std::nullopt, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so a file written by one case never reaches the next.
        test::TempDir dir;
        if (c.file)
            writeFile(dir.file(kSelfRecordName), *c.file);
        // loadSelf is given the folder, not the file; it looks up kSelfRecordName inside it.
        SelfRecord record = loadSelf(dir.path());
        EXPECT_EQ(record.zip, c.zip);
        EXPECT_EQ(record.exe, c.exe);
        EXPECT_EQ(record.tries, c.tries);
    }
    // A FIFO in the record's place reads as no record instead of waiting for a writer.
    test::TempDir dir;
    // Opening a FIFO for reading in the usual way blocks until a writer appears, so the test would
    // hang rather than fail if loadSelf did that.
    ASSERT_EQ(::mkfifo(dir.file(kSelfRecordName).c_str(), 0644), 0);
    SelfRecord record = loadSelf(dir.path());
    EXPECT_EQ(record.zip, std::nullopt);
    EXPECT_EQ(record.tries, 0);
}

TEST(SelfRecordSave, WritesExactlyTheThreeMembersCompactly)
{
    test::TempDir dir;
    // The earlier record has an extra member, so the test can show that saveSelf replaces the
    // whole file instead of merging into it.
    writeFile(dir.file(kSelfRecordName), "{\"zip\":\"old\",\"note\":\"gone after save\"}");
    saveSelf(dir.path(), kZip, kExe, 2);
    std::string text = test::readFile(dir.file(kSelfRecordName));
    // The digests hold no whitespace, so any space, newline or tab here would come from
    // pretty-printing.
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
    auto parsed = JsonValue::parse(text);
    ASSERT_TRUE(parsed && parsed->isObject()) << text;
    // Exactly three members: the earlier note is gone.
    EXPECT_EQ(parsed->asObject().size(), 3u);
    EXPECT_EQ(parsed->find("zip")->asString(), kZip);
    EXPECT_EQ(parsed->find("exe")->asString(), kExe);
    // tries must be written as an integer, not as a fraction or a string.
    EXPECT_TRUE(parsed->find("tries")->isIntegral());
    EXPECT_EQ(parsed->find("tries")->asInt64(), 2);

    SelfRecord back = loadSelf(dir.path());
    EXPECT_EQ(back.zip, kZip);
    EXPECT_EQ(back.tries, 2);

    // A game folder that cannot be written: nothing happens, nothing is reported.
    saveSelf(dir.file("missing/folder"), kZip, kExe, 1);
    EXPECT_FALSE(test::exists(dir.file("missing/folder")));
}

// Builds a manifest whose launcher member is the parsed text, or has no such member for nullopt;
// text that does not parse fails the calling test instead of silently leaving the member empty.
ManifestPtr withLauncher(const std::optional<std::string>& launcherJson)
{
    auto manifest = std::make_shared<Manifest>();
    if (launcherJson) {
        manifest->launcher = JsonValue::parse(*launcherJson);
        EXPECT_TRUE(manifest->launcher) << *launcherJson;
    }
    return manifest;
}

TEST(DownloadAddress, UsesTheOfferedUrlOnlyWhenItIsAPathOnTheSite)
{
    const std::string site = "https://site.test";
    struct Case {
        const char* name;
        std::optional<std::string> launcher;
        std::string address;
    };
    // Every url that is not a path starting with exactly one slash and free of at signs and
    // backslashes falls back to the fixed /download/mac page, as do a url that is not a string and
    // an entry that is not an object.
    const std::vector<Case> cases = {
        { "offered archive", "{\"url\":\"/launcher/ab12.zip\"}", "https://site.test/launcher/ab12.zip" },
        { "two leading slashes", "{\"url\":\"//evil.test/x.zip\"}", "https://site.test/download/mac" },
        { "no leading slash", "{\"url\":\"launcher/x.zip\"}", "https://site.test/download/mac" },
        { "at sign", "{\"url\":\"/x@evil.test/x.zip\"}", "https://site.test/download/mac" },
        { "backslash", "{\"url\":\"/x\\\\y.zip\"}", "https://site.test/download/mac" },
        { "url not a string", "{\"url\":5}", "https://site.test/download/mac" },
        { "launcher not an object", "\"/launcher/x.zip\"", "https://site.test/download/mac" },
        { "no launcher entry", std::nullopt, "https://site.test/download/mac" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(downloadAddress(site, withLauncher(c.launcher).get()), c.address);
    }
    // A null manifest, as before any list has arrived, also gives the download page.
    EXPECT_EQ(downloadAddress(site, nullptr), "https://site.test/download/mac");
}

TEST(UpdateLink, IsOfferedOnTheMainThreadAndOpensTheOfferedAddress)
{
    test::FakeHost host;
    test::FakeClock clock;
    // The launcher supplies the config and list that the end of this test reads.
    Launcher launcher(host, clock, test::configFor("https://site.test"));

    // Three calls from a worker thread; each must only post to the host, so nothing is recorded
    // until this thread drains the queue.
    std::thread([&] {
        showUpdateLink(host, true);
        showUpdateLink(host, true);
        showUpdateLink(host, false);
    }).join();
    EXPECT_TRUE(host.events().empty()); // nothing touched off the main thread
    // Draining runs the posted work in call order, and a repeated "shown" is kept rather than
    // merged.
    host.drain();
    EXPECT_EQ(host.takeEvents(),
        (std::vector<std::string> {
            "launcher-offer shown", "launcher-offer shown", "launcher-offer hidden" }));

    // What the link opens: the download page before any manifest, then the offered build.
    EXPECT_EQ(downloadAddress(launcher.config().origins.site, launcher.list().get()),
        "https://site.test/download/mac");
    // setList installs a manifest without any fetch; downloadAddress needs only url, as the table
    // above shows.
    LauncherTestSeam::setList(
        launcher, withLauncher("{\"url\":\"/launcher/ab12.zip\",\"sha256\":\"x\",\"size\":3}"));
    EXPECT_EQ(downloadAddress(launcher.config().origins.site, launcher.list().get()),
        "https://site.test/launcher/ab12.zip");
}

} // namespace
} // namespace tarvo2
