// The launcher's own files in the game folder when something other than a plain file stands in
// their place: the real tarvo2-update against nginx, on signed releases with a file large enough
// to be downloaded through a kept part, so that every own file is read and written.
#include "core/update/part_file.h"
#include "selfupdate/bundle_maker.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;

class OwnFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.running());
        const SealKeys keys = test::freshKeys();
        test::writeFile(m_temp.file("keys/private.pem"), keys.privatePem);
        test::writeFile(m_temp.file("keys/public.pem"), keys.publicPem);
    }

    std::string game(const std::string& relative = "") const { return m_temp.file("game/" + relative); }
    std::string state(const std::string& relative = "") const { return m_temp.file("state/" + relative); }

    // A signed release whose files all differ from the last one's.
    void publish(const std::string& version)
    {
        test::writeFile(m_temp.file("build/bin/game"), "game " + version);
        test::writeFile(m_temp.file("build/data/big.bin"), big(version));
        const test::ProgramResult published
            = test::runProgram({ test::toolPath("tarvo2-publish"), m_temp.file("build"), m_temp.file("site"),
                "--release", version, "--run", "bin/game", "--key", m_temp.file("keys/private.pem") });
        ASSERT_EQ(published.exitCode, 0) << published.output;
    }

    static std::string big(const std::string& version) { return test::content(size_t(3) << 20, version[0]); }

    test::TempDir m_temp;
    test::NginxServer m_server { m_temp.file("site") };
};

TEST_F(OwnFiles, AFifoInPlaceOfAnOwnFileReadsAsDamagedAndTheRunEndsReady)
{
    struct Row {
        const char* name;
        std::function<std::string()> path;
        // Whether the run puts a plain file in its place (or removes it); the log is only ever
        // appended to, so a FIFO there stays and the run writes no log.
        bool replaced = true;
    };
    const std::string bigFile = game("data/big.bin");
    const std::vector<Row> rows = {
        { "the state store", [&] { return game("launcher-state.json"); } },
        { "the list of parts", [&] { return game("launcher-parts.json"); } },
        { "the kept list's record", [&] { return game("launcher-list-record.json"); } },
        { "the kept list", [&] { return game("launcher-list.json"); } },
        { "the release floor", [&] { return game("launcher-release.json"); } },
        { "the time of the last update", [&] { return game("last-update.txt"); } },
        { "the folder's lock", [&] { return game("launcher.lock"); } },
        { "a part's record", [&] { return partRecordPathFor(bigFile); } },
        { "a part", [&] { return partPathFor(bigFile); } },
        { "the log", [&] { return state("Tarvo2/launcher.log"); }, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(game());
        fs::remove_all(state());
        fs::create_directories(game());
        fs::create_directories(state("Tarvo2"));
        auto update = [&] {
            auto updater = std::make_unique<test::ChildProcess>(
                std::vector<std::string> {
                    test::toolPath("tarvo2-update"), "--release-key", m_temp.file("keys/public.pem") },
                std::vector<std::string> { "VUREK2_LAUNCHER_BASE=" + m_server.base(),
                    "VUREK2_LAUNCHER_DIR=" + game(), "XDG_STATE_HOME=" + state() });
            return updater;
        };
        publish("1");
        ASSERT_EQ(update()->wait(), 0);

        publish("2");
        const std::string path = row.path();
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
        auto updater = update();
        // A bound that only a hang reaches: the run takes well under a second here.
        const std::optional<int> status = updater->waitAtMost(std::chrono::seconds(60));
        ASSERT_TRUE(status.has_value()) << "hangs on the FIFO\n" << updater->output();
        EXPECT_EQ(*status, 0) << updater->output();
        EXPECT_NE(updater->output().find("status: Oyun hazır."), std::string::npos) << updater->output();
        EXPECT_EQ(test::readFile(game("bin/game")), "game 2");
        EXPECT_TRUE(test::readFile(bigFile) == big("2")) << "data/big.bin is not release 2's";
        struct stat st { };
        const bool present = ::lstat(path.c_str(), &st) == 0;
        if (row.replaced) {
            EXPECT_TRUE(!present || S_ISREG(st.st_mode)) << path;
        } else {
            EXPECT_TRUE(present && S_ISFIFO(st.st_mode)) << path;
        }

        // And the next run finds the game as the last one left it.
        fs::remove(path);
        auto again = update();
        EXPECT_EQ(again->wait(), 0) << again->output();
        EXPECT_EQ(again->output().find("status: Oyun dosyaları indiriliyor…"), std::string::npos)
            << again->output();
    }
}

} // namespace
} // namespace tarvo2
