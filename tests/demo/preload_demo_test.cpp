// The demo's release published ahead, the way its README shows it: `demo.sh --preload` from a
// second shell while the demo runs, then `demo.sh --open`. The running demo is stood in for by its
// site with the first release; the rest is the demo's own (its key pair, its game build, the
// publisher's commands). No launcher is built: the bundles folder is given, and empty.
#include "core/release/manifest.h"
#include "core/release/release_check.h"
#include "core/release/signature.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

namespace tarvo2 {
namespace {

using test::readFile;

const std::string kScript = std::string(TARVO2_SOURCE_DIR) + "/scripts/demo.sh";

TEST(PreloadDemo, PublishesTheNextReleaseAheadAndOpensIt)
{
    test::TempDir dir;
    const std::string demoDir = dir.file("demo");
    const std::string site = demoDir + "/site";
    std::filesystem::create_directories(dir.file("bundles"));
    const std::vector<std::string> environment = {
        "TARVO2_BUILD_DIR=" + std::string(TARVO2_BINARY_DIR),
        "TARVO2_DEMO_DIR=" + demoDir,
        "TARVO2_DEMO_BUNDLES=" + dir.file("bundles"),
    };
    auto demo = [&](const std::string& mode) {
        return test::runProgram({ "/bin/bash", kScript, mode }, environment);
    };

    // Before the demo has published anything there is nothing to publish ahead of; the demo's keys
    // are made all the same.
    test::ProgramResult result = demo("--preload");
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("Önce demoyu başlatın: " + kScript), std::string::npos) << result.output;
    ASSERT_TRUE(test::exists(demoDir + "/keys/release-private.pem"));

    // The running demo's first release.
    test::writeFile(dir.file("build/bin/tarvo2-game"), "game");
    result = test::runProgram({ test::toolPath("tarvo2-publish"), dir.file("build"), site, "--release",
        "demo-1", "--run", "bin/tarvo2-game", "--key", demoDir + "/keys/release-private.pem" });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    test::writeFile(demoDir + "/release", "1\n");
    const std::string live = readFile(site + "/mac/files.json");
    const std::string publicKey = readFile(demoDir + "/keys/release-public.pem");

    result = demo("--open");
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(
        result.output.find("Açılacak sonraki sürüm yok; önce: " + kScript + " --preload"), std::string::npos)
        << result.output;

    result = demo("--preload");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("demo-2 önceden yayımlandı (açılış "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Açmak için: " + kScript + " --open"), std::string::npos) << result.output;
    EXPECT_EQ(readFile(site + "/mac/files.json"), live);
    const std::string next = readFile(site + "/mac/next.json");
    EXPECT_TRUE(verifyBytes(next, readFile(site + "/mac/next.json.sig"), publicKey));
    const ManifestPtr nextList = parseManifest(next);
    ASSERT_TRUE(nextList) << next;
    EXPECT_EQ(nextList->version->asString(), "demo-2");
    // It opens a few minutes from now, which launchers show as its opening time.
    const std::optional<JsonValue> document = JsonValue::parse(next);
    const JsonValue* opens = document->find("opens");
    ASSERT_TRUE(opens && opens->isString()) << next;
    const double opensAt = parseUtcTime(opens->asString()).value_or(0);
    EXPECT_GT(opensAt, double(std::time(nullptr)));
    EXPECT_LT(opensAt, double(std::time(nullptr)) + 10 * 60);

    result = demo("--open");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("demo-2 açıldı"), std::string::npos) << result.output;
    EXPECT_FALSE(test::exists(site + "/mac/next.json"));
    EXPECT_FALSE(test::exists(site + "/mac/next.json.sig"));
    const std::string opened = readFile(site + "/mac/files.json");
    EXPECT_TRUE(verifyBytes(opened, readFile(site + "/mac/files.json.sig"), publicKey));
    const ManifestPtr openedList = parseManifest(opened);
    ASSERT_TRUE(openedList && openedList->serial && nextList->serial);
    EXPECT_EQ(openedList->version->asString(), "demo-2");
    EXPECT_GT(*openedList->serial, *nextList->serial);
}

} // namespace
} // namespace tarvo2
