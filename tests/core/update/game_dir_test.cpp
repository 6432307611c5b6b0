/*
 * Tests how the game folder is chosen from the environment and how the per-user folder in the
 * temporary directory is picked when there is no home directory. `resolve()` wraps
 * `gameDirFromEnvironment()`, and each case sets variables through `ScopedEnv`, which restores
 * them when it goes out of scope. The checks cover both the returned path and that the folder
 * exists on disk. The last test also runs a launcher with an empty game folder to its reported
 * failure.
 */
#include "core/base/env.h"
#include "core/launcher.h"

#include "support/fake_host.h"
#include "support/launcher_config.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {
namespace {

using test::ScopedEnv;

bool isDirectory(const std::string& path)
{
    struct stat st { };
    // `stat` follows links, so a link to a directory also counts as a directory here; the
    // private-folder test uses `lstat` where that matters.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class GameDirTest : public ::testing::Test {
protected:
    std::string resolve() { return gameDirFromEnvironment(); }

    test::TempDir m_tmp;
};

TEST_F(GameDirTest, OverrideIsUsedUnchangedAndCreated)
{
    // Pointing the data home at a temp path lets the test prove, at the end, that the default
    // folder under it was not created.
    ScopedEnv xdg("XDG_DATA_HOME", m_tmp.file("xdg").c_str());
    struct Case {
        const char* why;
        std::string value;
    };
    std::vector<Case> cases = {
        { "absolute, with missing parents", m_tmp.file("a/b/c") },
        { "trailing slash kept", m_tmp.file("slash/") },
        { "dot components kept", m_tmp.file("x/./y") },
        { "already there", m_tmp.path() },
    };
    for (const Case& c : cases) {
        ScopedEnv dir("VUREK2_LAUNCHER_DIR", c.value.c_str());
        // The override comes back byte for byte: a trailing slash and `./` components are not
        // normalised away.
        EXPECT_EQ(resolve(), c.value) << c.why;
        EXPECT_TRUE(isDirectory(c.value)) << c.why;
    }
    EXPECT_FALSE(isDirectory(m_tmp.file("xdg/Tarvo2"))) << "the default is not made when overridden";
}

TEST_F(GameDirTest, RelativeOverrideStaysRelativeToTheWorkingDirectory)
{
    const std::string previous = std::filesystem::current_path().string();
    // `chdir` changes the working directory of the whole process, so it is restored before any
    // assertion that could end the test early.
    ASSERT_EQ(chdir(m_tmp.path().c_str()), 0);
    {
        ScopedEnv dir("VUREK2_LAUNCHER_DIR", "games/tarvo");
        // A relative override is returned unchanged, not made absolute.
        EXPECT_EQ(resolve(), "games/tarvo");
    }
    ASSERT_EQ(chdir(previous.c_str()), 0);
    // Checked after restoring the old working directory, through an absolute path, so the folder
    // must have been made relative to the temp directory.
    EXPECT_TRUE(isDirectory(m_tmp.file("games/tarvo")));
}

TEST_F(GameDirTest, DefaultFollowsTheUserDataFolder)
{
    struct Case {
        const char* why;
        const char* override; // VUREK2_LAUNCHER_DIR
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    // Each case builds the expected path from the data home when it is set, absolute and
    // non-empty, and otherwise from the home path with its trailing slashes removed plus
    // `.local/share`.
    const std::vector<Case> cases = {
        { "empty override counts as unset", "", m_tmp.file("xdg1"), m_tmp.file("home1"),
            m_tmp.file("xdg1/Tarvo2") },
        { "data home wins over home", nullptr, m_tmp.file("xdg2"), m_tmp.file("home2"),
            m_tmp.file("xdg2/Tarvo2") },
        { "relative data home is ignored", nullptr, std::string("rel/xdg"), m_tmp.file("home3"),
            m_tmp.file("home3/.local/share/Tarvo2") },
        { "empty data home is ignored", nullptr, std::string(""), m_tmp.file("home4"),
            m_tmp.file("home4/.local/share/Tarvo2") },
        { "unset data home", nullptr, std::nullopt, m_tmp.file("home5"),
            m_tmp.file("home5/.local/share/Tarvo2") },
        { "trailing slashes of home", nullptr, std::nullopt, m_tmp.file("home6///"),
            m_tmp.file("home6/.local/share/Tarvo2") },
    };
    for (const Case& c : cases) {
        ScopedEnv dir("VUREK2_LAUNCHER_DIR", c.override);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg ? c.xdg->c_str() : nullptr);
        ScopedEnv home("HOME", c.home ? c.home->c_str() : nullptr);
        EXPECT_EQ(resolve(), c.expected) << c.why;
        EXPECT_TRUE(isDirectory(c.expected)) << c.why;
    }
}

TEST_F(GameDirTest, EmptyHomeFallsBackToThePasswdEntry)
{
    passwd* pw = getpwuid(getuid());
    // Skips when the database gives no usable home, including the common placeholder
    // `/nonexistent`.
    if (!pw || !pw->pw_dir || !*pw->pw_dir || std::string(pw->pw_dir) == "/nonexistent")
        GTEST_SKIP() << "this user has no home directory in the passwd database";
    std::string home = pw->pw_dir;
    // Trailing slashes are dropped the way the resolver drops them, but a bare `/` is kept.
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    const std::string expected = home + "/.local/share/Tarvo2";

    // The real folder may be made here; remove it again only if this test made it.
    const std::string share = home + "/.local/share";
    // Whether each level existed is recorded first, so cleanup removes only what this test
    // created.
    const bool hadShare = isDirectory(share), hadLocal = isDirectory(home + "/.local"),
               hadDir = isDirectory(expected);

    ScopedEnv dir("VUREK2_LAUNCHER_DIR", nullptr);
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    // An empty HOME is treated like a missing one, so the passwd entry is used instead.
    ScopedEnv emptyHome("HOME", "");
    EXPECT_EQ(resolve(), expected);

    std::error_code ec;
    // `remove` with an error code fails quietly on a non-empty folder, so nothing of the user's is
    // deleted.
    if (!hadDir)
        std::filesystem::remove(expected, ec);
    if (!hadShare)
        std::filesystem::remove(share, ec);
    if (!hadLocal)
        std::filesystem::remove(home + "/.local", ec);
}

// Without any home directory the game folder lies in a private folder of the temporary directory,
// and only in one that this user made: otherwise there is no game folder, and a run says so.
TEST_F(GameDirTest, PrivateFolderWithoutAHomeIsThisUsersOrNone)
{
    const std::string uid = std::to_string(getuid());
    struct Case {
        const char* why;
        std::string tmpdir;
        std::function<void(const std::string& base)> prepare;
        bool used;
    };
    std::vector<Case> cases = {
        { "made afresh", m_tmp.file("t1"), [](const std::string&) {}, true },
        { "already there, too open", m_tmp.file("t2"),
            [](const std::string& base) {
                ASSERT_EQ(mkdir(base.c_str(), 0777), 0);
                // `mkdir`'s mode is reduced by the umask, so `chmod` is needed to really leave the
                // folder open to everyone.
                chmod(base.c_str(), 0777);
            },
            true },
        { "temporary directory missing", m_tmp.file("t3/missing"), [](const std::string&) {}, false },
        { "temporary directory is a file", m_tmp.file("t4"),
            [&](const std::string&) { test::writeFile(m_tmp.file("t4"), "x"); }, false },
        { "a link to another folder", m_tmp.file("t5"),
            [&](const std::string& base) {
                std::filesystem::create_directories(m_tmp.file("elsewhere"));
                std::filesystem::create_directory_symlink(m_tmp.file("elsewhere"), base);
            },
            false },
        { "a file in its place", m_tmp.file("t6"),
            [](const std::string& base) { test::writeFile(base, "x"); }, false },
    };
    // Only root can give a folder to another user.
    if (geteuid() == 0)
        cases.push_back({ "someone else's", m_tmp.file("t7"),
            [](const std::string& base) {
                ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
                // Giving the folder to uid+1 needs root, which is why this case is added only when
                // running as root.
                ASSERT_EQ(chown(base.c_str(), getuid() + 1, getgid()), 0);
            },
            false });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The TMPDIR folders are created before every case, and creating one that exists does
        // nothing; the cases with a missing or file TMPDIR have no line here, so they keep their
        // broken state.
        std::filesystem::create_directories(m_tmp.file("t1"));
        std::filesystem::create_directories(m_tmp.file("t2"));
        std::filesystem::create_directories(m_tmp.file("t5"));
        std::filesystem::create_directories(m_tmp.file("t6"));
        std::filesystem::create_directories(m_tmp.file("t7"));
        // The expected private folder is `<tmpdir>/tarvo2-<uid>`, with one slash even though
        // TMPDIR is set with a trailing slash below.
        const std::string base = c.tmpdir + "/tarvo2-" + uid;
        c.prepare(base);
        ScopedEnv tmpdir("TMPDIR", (c.tmpdir + "/").c_str());
        const std::string dir = privateDataDir();
        if (c.used) {
            EXPECT_EQ(dir, base);
            struct stat st { };
            // `lstat` does not follow links, so a link in place of the folder cannot pass as a
            // directory here.
            ASSERT_EQ(lstat(base.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // The folder is left at mode 0700 even where the case made it 0777 first.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            EXPECT_EQ(dir, "");
        }
    }

    // A launcher without a game folder refuses to run rather than write anywhere else.
    test::FakeHost host;
    test::FakeClock clock;
    // An empty game folder in the config stands for having no game folder at all.
    Launcher launcher(host, clock, test::configFor({}, ""));
    launcher.startRun(nullptr);
    // `busy()` turns false once the run has finished; the extra wait and drain below deliver any
    // events posted by background work before the last one is checked.
    ASSERT_TRUE(host.drainUntil([&] { return !launcher.busy(); }));
    launcher.waitForBackgroundWork();
    host.drain();
    EXPECT_EQ(host.events().back(), "failed no-game-folder: Oyun klasörü bulunamadı.");
}

} // namespace
} // namespace tarvo2
