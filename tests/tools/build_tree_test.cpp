// Real build trees, published by tarvo2-publish, served by nginx and installed by tarvo2-update:
// the game folder then holds every file that the build shows through its links, byte for byte.
#include "support/build_trees.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;

// Every file below `root` as a program reading the folder would see it, links followed: relative
// path -> whether it is executable.
std::map<std::string, bool> filesSeenThrough(const std::string& root, const std::set<std::string>& skip = {})
{
    std::map<std::string, bool> files;
    auto options = fs::directory_options::follow_directory_symlink;
    for (auto it = fs::recursive_directory_iterator(root, options); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (skip.count(relative)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(it->path()))
            continue;
        const fs::perms mode = fs::status(it->path()).permissions();
        files[relative] = (mode & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec))
            != fs::perms::none;
    }
    return files;
}

class BuildTreeTest : public ::testing::Test {
protected:
    // Publishes `build`, installs it into a fresh game folder and checks that the game folder
    // holds exactly the files seen through the build, with their bytes and execute bits.
    void publishInstallAndCompare(
        const std::string& build, const std::string& run, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = { test::toolPath("tarvo2-publish"), build, m_temp.file("site"),
            "--release", "1", "--run", run };
        args.insert(args.end(), extra.begin(), extra.end());
        auto published = test::runProgram(args);
        ASSERT_EQ(published.exitCode, 0) << published.output;

        test::NginxServer server(m_temp.file("site"));
        ASSERT_TRUE(server.running());
        auto installed = test::runProgram({ test::toolPath("tarvo2-update") },
            { "VUREK2_LAUNCHER_BASE=" + server.base(), "VUREK2_LAUNCHER_DIR=" + m_temp.file("game") });
        ASSERT_EQ(installed.exitCode, 0) << installed.output;

        const std::map<std::string, bool> expected = filesSeenThrough(build);
        const std::map<std::string, bool> actual = filesSeenThrough(m_temp.file("game"),
            { "launcher-state.json", "last-update.txt", "launcher-self.json", "launcher-list.json",
                "launcher-list-record.json", "launcher.lock" });
        EXPECT_EQ(actual.size(), expected.size());
        for (const auto& [path, exec] : expected) {
            auto found = actual.find(path);
            if (found == actual.end()) {
                ADD_FAILURE() << "not installed: " << path;
                continue;
            }
            EXPECT_EQ(found->second, exec) << path;
            EXPECT_EQ(test::readFile(m_temp.file("game/" + path)), test::readFile(build + "/" + path))
                << path;
        }
        for (const auto& [path, exec] : actual)
            EXPECT_TRUE(expected.count(path)) << "installed but not in the build: " << path;
        // The game folder holds no links: every path is a file of its own.
        for (const auto& entry : fs::recursive_directory_iterator(m_temp.file("game")))
            EXPECT_FALSE(entry.is_symlink()) << entry.path();
    }

    test::TempDir m_temp;
};

TEST_F(BuildTreeTest, AnAppWithAFrameworkInstallsAsItsBuildShowsIt)
{
    test::makeFrameworkApp(m_temp.file("build"));
    publishInstallAndCompare(m_temp.file("build"), "Game.app");
}

// The system's documentation folder: thousands of files, links to folders and to files, and
// links into neighbouring folders of /usr/share.
TEST_F(BuildTreeTest, TheSystemDocumentationFolderInstallsAsItIs)
{
    const std::string doc = "/usr/share/doc";
    if (!fs::is_directory(doc) || !fs::is_regular_file(doc + "/libc6/copyright"))
        GTEST_SKIP() << doc << " is not there";
    publishInstallAndCompare(doc, "libc6/copyright", { "--follow-external" });
}

} // namespace
} // namespace tarvo2
