/*
 * Tests the display-settings file helpers against real files in a fresh temporary directory.
 * cfgLines splits vurek2.cfg into lines, readDisplaySettings turns those lines into width, height
 * and window mode, and saveWidth rewrites the file with the three display keys. Reading always
 * goes through cfgLines first, because readDisplaySettings takes lines, not a path. Each case
 * writes the starting bytes, calls the function under test with the directory, and then compares
 * the returned values or the exact bytes left on disk. The save tests also cover symbolic links, a
 * concurrent writer driven through a per-attempt hook, and failures that must leave existing files
 * as they were.
 */
#include "settings/game_config.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using tarvo2::test::TempDir;

namespace {

// The separator saveWidth writes between a key and its value; the expected save outputs are built
// from it.
const std::string T6 = "\t\t\t\t\t\t";
// The exact message saveWidth returns for a size outside the allowed range; the cases compare it
// byte for byte.
const std::string kInvalid = "Geçersiz çözünürlük.";
// Every write failure message starts with this prefix, and a reason always follows it (see
// expectFailure).
const std::string kFailPrefix = "Ayarlar kaydedilemedi: ";

// Builds the file saveWidth writes when no existing line holds any of the three keys: WIDTH,
// HEIGHT and WINDOWED in that order, windowed written as 1 or 0, and each line ending in a line
// feed. For example, cfgOf(800, 600, false) ends with "WINDOWED", six tabs, "0" and a line feed.
std::string cfgOf(int64_t w, int64_t h, bool windowed)
{
    return "WIDTH" + T6 + std::to_string(w) + "\nHEIGHT" + T6 + std::to_string(h) + "\nWINDOWED" + T6
        + (windowed ? "1" : "0") + "\n";
}

// ---- Splitting into lines -------------------------------------------------------------------

struct LinesCase {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
};

TEST(GameConfigLines, SplitsAtEveryLineBreakAndDropsTrailingEmptyLines)
{
    // LF, VT, FF, NEL, LS and PS each end a line, and so does a lone CR, which is why CR LF yields
    // an empty line in between. Only empty trailing lines are dropped; lines holding only
    // whitespace stay. A multi-byte break counts only when its UTF-8 is well formed, so a stray
    // 0x85 byte stays text and a broken lead byte stays at the end of the line before LS.
    const std::vector<LinesCase> cases = {
        { "empty file", "", {} },
        { "only line feeds", "\n\n\n", {} },
        { "no final line feed", "A 1\nB 2", { "A 1", "B 2" } },
        { "CR LF leaves an empty line", "A 1\r\nB 2\r\n", { "A 1", "", "B 2" } },
        { "blank lines inside stay", "A\n\n  \n\t\nB\n\n", { "A", "", "  ", "\t", "B" } },
        { "trailing blanks that are not empty stay", "A\n \n\n", { "A", " " } },
        { "VT and FF", "A\vB\fC", { "A", "B", "C" } },
        { "NEL, LS and PS", "A\u0085B\u2028C\u2029D", { "A", "B", "C", "D" } },
        { "a stray 0x85 byte is no line break",
            "A\x85"
            "B",
            { "A\x85"
              "B" } },
        { "a broken lead byte before LS",
            "A\xE2"
            "\xE2\x80\xA8"
            "B",
            { "A\xE2", "B" } },
    };
    // A fresh directory per case keeps one case's file from leaking into the next, and the case
    // name tags any failure.
    for (const LinesCase& c : cases) {
        TempDir dir;
        tarvo2::test::writeFile(dir.file("vurek2.cfg"), c.text);
        EXPECT_EQ(tarvo2::cfgLines(dir.path()), c.lines) << c.name;
    }
}

TEST(GameConfigLines, MissingOrUnreadableFileHasNoLines)
{
    TempDir dir;
    EXPECT_TRUE(tarvo2::cfgLines(dir.path()).empty());
    // A folder in the file's place cannot be read as a file, so cfgLines still yields no lines
    // instead of failing.
    ASSERT_EQ(::mkdir(dir.file("vurek2.cfg").c_str(), 0755), 0);
    EXPECT_TRUE(tarvo2::cfgLines(dir.path()).empty());
}

// ---- Reading the display values -------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::string text;
    int64_t width;
    int64_t height;
    bool windowed;
};

TEST(GameConfigRead, ReadsWidthHeightAndWindowMode)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // With no matching line, the defaults are 1024 × 768 in window mode. Keys match
    // case-insensitively for ASCII letters only, and the value is the second whitespace-separated
    // piece, where Unicode space separators split but a zero-width space does not. The last
    // matching line wins. Numbers take an optional sign and the leading digits, give 0 without
    // digits, and saturate at the int64 limits. Only the exact piece "0" means full screen ("00"
    // does not). A byte-order mark is skipped only at the start of the file.
    const std::vector<ReadCase> cases = {
        { "empty file gives the defaults", "", 1024, 768, true },
        { "tabs between key and value",
            "WIDTH\t\t\t\t\t\t1920\nHEIGHT\t\t\t\t\t\t1080\nWINDOWED\t\t\t\t\t\t0\n", 1920, 1080, false },
        { "lower-case keys, one space", "width 1280\nheight 720\nwindowed 0\n", 1280, 720, false },
        { "key without value is skipped", "WIDTH\nHEIGHT\nWINDOWED\n", 1024, 768, true },
        { "key and value joined by '=' is one piece", "WIDTH=1280\n", 1024, 768, true },
        { "the last line of a key wins", "WIDTH 1280\nWIDTH 1920\n", 1920, 768, true },
        { "text after the value is ignored", "WIDTH 1600 # geniş\n", 1600, 768, true },
        { "WINDOWED 2 is window mode", "WINDOWED 2\n", 1024, 768, true },
        { "WINDOWED true is window mode", "WINDOWED true\n", 1024, 768, true },
        { "WINDOWED 00 is window mode", "WINDOWED 0\nWINDOWED 00\n", 1024, 768, true },
        { "WINDOWED 0 after 1 is full screen", "WINDOWED 1\nWINDOWED 0\n", 1024, 768, false },
        { "digits up to the first other character", "WIDTH 1280px\nHEIGHT +720\n", 1280, 720, true },
        { "no digits gives 0", "WIDTH abc\nHEIGHT -\n", 0, 0, true },
        { "negative numbers", "WIDTH -5\n", -5, 768, true },
        { "too large saturates", "WIDTH 99999999999999999999\nHEIGHT -99999999999999999999\n", kMax, kMin,
            true },
        { "64-bit limits exactly", "WIDTH 9223372036854775807\nHEIGHT -9223372036854775808\n", kMax, kMin,
            true },
        { "no-break space and ideographic space split", "WIDTH\u00A01600\nHEIGHT\u3000900\n", 1600, 900,
            true },
        { "other space separators split", "WIDTH\u2007\u202F1600\nHEIGHT\u1680\u205F900\n", 1600, 900, true },
        { "zero-width space does not split", "WIDTH\u200B1600\n", 1024, 768, true },
        { "dotless i is another letter", "w\u0131dth 1600\n", 1024, 768, true },
        { "CR LF file", "WIDTH 1280\r\nHEIGHT 720\r\nWINDOWED 0\r\n", 1280, 720, false },
        { "NEL, LS and PS end lines", "WIDTH 1280\u0085HEIGHT 720\u2028WINDOWED 0\u2029", 1280, 720, false },
        { "not UTF-8: the other lines still count",
            "# \xE7\xF6z\xFCn\xFCrl\xFCk\nWIDTH 1366\nHEIGHT 768\xFF\n", 1366, 768, true },
        { "a byte-order mark before the first key", "\xEF\xBB\xBFWIDTH 1600\nHEIGHT 900\n", 1600, 900, true },
        { "a byte-order mark only counts at the start", "HEIGHT 900\n\xEF\xBB\xBFWIDTH 1600\n", 1024, 900,
            true },
    };
    for (const ReadCase& c : cases) {
        TempDir dir;
        tarvo2::test::writeFile(dir.file("vurek2.cfg"), c.text);
        // Lines pass through cfgLines first, so the line-break rules above also decide which key
        // lines the reader sees.
        const tarvo2::DisplaySettings s = tarvo2::readDisplaySettings(tarvo2::cfgLines(dir.path()));
        EXPECT_EQ(s.width, c.width) << c.name;
        EXPECT_EQ(s.height, c.height) << c.name;
        EXPECT_EQ(s.windowed, c.windowed) << c.name;
    }
}

// ---- Saving ----------------------------------------------------------------------------------

struct SaveCase {
    const char* name;
    std::optional<std::string> before; // nullopt: no file
    int64_t width;
    int64_t height;
    bool windowed;
    // nullopt when the save succeeds; otherwise the exact message saveWidth must return.
    std::optional<std::string> message;
    std::optional<std::string> after; // nullopt: still no file
};

TEST(GameConfigSave, WritesExactlyTheExpectedBytes)
{
    const std::string other = "# oyun ayarları\nSOUND 1\n\nNAME Oyuncu\n";
    // The first line of each key, matched as in reading, is replaced in place by the upper-case
    // key, six tabs and the value. Keys that have no line are appended in the order WIDTH, HEIGHT,
    // WINDOWED. Every other line keeps its bytes and place, trailing empty lines are dropped, and
    // output uses line feeds only. Width and height must lie in 800..16384 and 600..16384
    // inclusive; a refused size leaves the file untouched and creates none.
    const std::vector<SaveCase> cases = {
        { "no file: three lines", std::nullopt, 1024, 768, true, std::nullopt, cfgOf(1024, 768, true) },
        { "empty file", "", 1280, 720, false, std::nullopt, cfgOf(1280, 720, false) },
        { "lower-case key with one space is rewritten in place", "# yorum\nwidth 1280\n\nSOUND 1\n", 1600,
            900, true, std::nullopt,
            "# yorum\nWIDTH" + T6 + "1600\n\nSOUND 1\nHEIGHT" + T6 + "900\nWINDOWED" + T6 + "1\n" },
        { "a key without value is replaced", "HEIGHT\nWIDTH\n", 1920, 1080, false, std::nullopt,
            "HEIGHT" + T6 + "1080\nWIDTH" + T6 + "1920\nWINDOWED" + T6 + "0\n" },
        { "WIDTH=1280 is kept and a WIDTH line appended", "WIDTH=1280\n", 1366, 768, true, std::nullopt,
            "WIDTH=1280\n" + cfgOf(1366, 768, true) },
        { "the first of two WIDTH lines is replaced", "WIDTH 1280\nWIDTH 1920\n", 1600, 900, true,
            std::nullopt, "WIDTH" + T6 + "1600\nWIDTH 1920\nHEIGHT" + T6 + "900\nWINDOWED" + T6 + "1\n" },
        { "other lines keep their text and place", other + "windowed 1 # pencere\n", 800, 600, false,
            std::nullopt, other + "WINDOWED" + T6 + "0\nWIDTH" + T6 + "800\nHEIGHT" + T6 + "600\n" },
        { "CR LF: line feeds only, an empty line between former lines",
            "WIDTH 1280\r\nHEIGHT 720\r\nSOUND 1\r\n", 1920, 1080, true, std::nullopt,
            "WIDTH" + T6 + "1920\n\nHEIGHT" + T6 + "1080\n\nSOUND 1\nWINDOWED" + T6 + "1\n" },
        { "trailing empty lines are dropped", "SOUND 1\n\n\n\r\n\n", 1024, 768, true, std::nullopt,
            "SOUND 1\n" + cfgOf(1024, 768, true) },
        { "NEL, LS and PS become line feeds", "SOUND 1\u0085WIDTH 1\u2028NAME a b\u2029", 1280, 800, true,
            std::nullopt,
            "SOUND 1\nWIDTH" + T6 + "1280\nNAME a b\nHEIGHT" + T6 + "800\nWINDOWED" + T6 + "1\n" },
        { "not UTF-8: other lines keep their bytes",
            "# \xE7\xF6z\xFCn\xFCrl\xFCk\r\nWIDTH 1280\nNAME \xFF\xFE\x85x\nheight \xC3\n", 1600, 900, false,
            std::nullopt,
            "# \xE7\xF6z\xFCn\xFCrl\xFCk\n\nWIDTH" + T6 + "1600\nNAME \xFF\xFE\x85x\nHEIGHT" + T6
                + "900\nWINDOWED" + T6 + "0\n" },
        { "a byte-order mark stays at the start and hides no key", "\xEF\xBB\xBFWIDTH 1600\nSOUND 1\n", 1280,
            720, true, std::nullopt,
            "\xEF\xBB\xBFWIDTH" + T6 + "1280\nSOUND 1\nHEIGHT" + T6 + "720\nWINDOWED" + T6 + "1\n" },
        { "a file holding only a byte-order mark", "\xEF\xBB\xBF", 1280, 720, true, std::nullopt,
            "\xEF\xBB\xBF" + cfgOf(1280, 720, true) },
        { "800 x 600 is accepted", other, 800, 600, true, std::nullopt, other + cfgOf(800, 600, true) },
        { "16384 x 16384 is accepted", std::nullopt, 16384, 16384, false, std::nullopt,
            cfgOf(16384, 16384, false) },
        { "width 799 is refused", other, 799, 600, true, kInvalid, other },
        { "width 16385 is refused", other, 16385, 600, true, kInvalid, other },
        { "height 599 is refused", other, 800, 599, true, kInvalid, other },
        { "height 16385 is refused", other, 800, 16385, true, kInvalid, other },
        { "a refused size creates no file", std::nullopt, 0, 0, true, kInvalid, std::nullopt },
        { "saturated values are refused", std::nullopt, std::numeric_limits<int64_t>::max(),
            std::numeric_limits<int64_t>::min(), true, kInvalid, std::nullopt },
    };
    for (const SaveCase& c : cases) {
        TempDir dir;
        const std::string path = dir.file("vurek2.cfg");
        if (c.before)
            tarvo2::test::writeFile(path, *c.before);
        // saveWidth returns nullopt on success or a message, so the optional is compared whole.
        // The comparison expects readFile to give "<missing>" when no file exists.
        EXPECT_EQ(tarvo2::saveWidth(dir.path(), c.width, c.height, c.windowed), c.message) << c.name;
        EXPECT_EQ(tarvo2::test::readFile(path), c.after ? *c.after : "<missing>") << c.name;
    }
}

TEST(GameConfigSave, SavedValuesReadBack)
{
    // A lower-case key in a CR LF file is rewritten, and the reader sees the new values, including
    // full screen from WINDOWED 0.
    TempDir dir;
    tarvo2::test::writeFile(dir.file("vurek2.cfg"), "width 1280\r\nWINDOWED 1\r\n");
    ASSERT_EQ(tarvo2::saveWidth(dir.path(), 2560, 1440, false), std::nullopt);
    const tarvo2::DisplaySettings s = tarvo2::readDisplaySettings(tarvo2::cfgLines(dir.path()));
    EXPECT_EQ(s.width, 2560);
    EXPECT_EQ(s.height, 1440);
    EXPECT_FALSE(s.windowed);
}

TEST(GameConfigSave, SymbolicLinkStaysAndTheFileItLeadsToIsRewritten)
{
    struct Case {
        const char* name;
        std::string link; // what vurek2.cfg points to, relative to the game folder
        std::vector<std::string> chain; // further links on the way: "name -> target", inside the game folder
        std::string file; // the file that really holds the settings (relative), or "" when missing
    };
    // Covers a direct link, a chain through a second link, and a link whose target does not exist
    // yet. In every case, saveWidth must write through the link rather than replace it.
    const std::vector<Case> cases = {
        { "a relative link to a file elsewhere", "../ayarlar/vurek2.cfg", {}, "../ayarlar/vurek2.cfg" },
        { "a link through a second link", "ara.cfg", { "ara.cfg -> ../ayarlar/vurek2.cfg" },
            "../ayarlar/vurek2.cfg" },
        { "a link to a file not made yet", "../ayarlar/yeni.cfg", {}, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string game = dir.file("game");
        ::mkdir(game.c_str(), 0755);
        ::mkdir(dir.file("ayarlar").c_str(), 0755);
        // A relative link target resolves against the link's own folder, so "../ayarlar/..."
        // reaches the sibling of game.
        ASSERT_EQ(::symlink(c.link.c_str(), (game + "/vurek2.cfg").c_str()), 0);
        for (const std::string& link : c.chain) {
            const size_t arrow = link.find(" -> ");
            ASSERT_EQ(
                ::symlink(link.substr(arrow + 4).c_str(), (game + "/" + link.substr(0, arrow)).c_str()), 0);
        }
        // The file that really holds the settings: the named target when it exists, otherwise the
        // link's own target, which saveWidth has to create.
        const std::string real = game + "/" + (c.file.empty() ? c.link : c.file);
        if (!c.file.empty())
            tarvo2::test::writeFile(real, "WIDTH 1600\nSOUND 1\n");

        // Reading follows the link, giving 1600 from the existing target or the default 1024 when
        // the target is missing.
        EXPECT_EQ(tarvo2::readDisplaySettings(tarvo2::cfgLines(game)).width, c.file.empty() ? 1024 : 1600);
        ASSERT_EQ(tarvo2::saveWidth(game, 1280, 720, false), std::nullopt);
        struct stat st { };
        // lstat does not follow the link, so a symbolic-link mode here proves the save did not
        // replace vurek2.cfg with a regular file.
        ASSERT_EQ(::lstat((game + "/vurek2.cfg").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept";
        EXPECT_EQ(tarvo2::test::readFile(real),
            c.file.empty() ? cfgOf(1280, 720, false)
                           : "WIDTH" + T6 + "1280\nSOUND 1\nHEIGHT" + T6 + "720\nWINDOWED" + T6 + "0\n");
        // Reading through the link after the save shows the new width landed in the target.
        EXPECT_EQ(tarvo2::readDisplaySettings(tarvo2::cfgLines(game)).width, 1280);
    }
}

TEST(GameConfigSave, AWriteByTheGameMeanwhileIsNeverRolledBack)
{
    // `meanwhile` plays the game, writing its settings between the launcher's read and its rename.
    struct Case {
        const char* name;
        // Called by saveWidth through the hook with its attempt number; the cases act on attempt 1
        // or on every attempt.
        std::function<void(const std::string& path, int attempt)> game;
        std::optional<std::string> message;
        std::string after;
    };
    const std::string kGiveUp = kFailPrefix
        + "vurek2.cfg başka bir program tarafından sürekli değiştiriliyor; biraz sonra yeniden deneyin.";
    // Whatever the game wrote must survive. After a change, saveWidth works from the game's new
    // content (VOLUME 7 or 8 is kept) or from no file, and it gives up with kGiveUp when every
    // attempt sees a change.
    const std::vector<Case> cases = {
        { "the game replaces the file once",
            [](const std::string& path, int attempt) {
                if (attempt == 1) {
                    tarvo2::test::writeFile(path + ".game", "WIDTH 1024\nVOLUME 7\n");
                    ::rename((path + ".game").c_str(), path.c_str());
                }
            },
            std::nullopt, "WIDTH" + T6 + "1920\nVOLUME 7\nHEIGHT" + T6 + "1080\nWINDOWED" + T6 + "1\n" },
        { "the game rewrites the file in place, same length",
            [](const std::string& path, int attempt) {
                if (attempt == 1) {
                    // Sets the modification time to 2000000000 seconds while UTIME_OMIT keeps the
                    // access time, so a rewrite with the same length still shows a changed
                    // timestamp.
                    struct timespec later[2] = { { 0, UTIME_OMIT }, { 2000000000, 0 } };
                    tarvo2::test::writeFile(path, "WIDTH 1024\nVOLUME 8\n");
                    ::utimensat(AT_FDCWD, path.c_str(), later, 0);
                }
            },
            std::nullopt, "WIDTH" + T6 + "1920\nVOLUME 8\nHEIGHT" + T6 + "1080\nWINDOWED" + T6 + "1\n" },
        { "the game removes the file",
            [](const std::string& path, int attempt) {
                // Once the file is gone, the retry creates it afresh with only the three display
                // lines.
                if (attempt == 1)
                    ::unlink(path.c_str());
            },
            std::nullopt, cfgOf(1920, 1080, true) },
        { "the game never stops writing",
            [](const std::string& path, int attempt) {
                // Replaces the file on every attempt. The expected "VOLUME 5" shows the last hook
                // call passes attempt 5, and that file is left as the game wrote it.
                tarvo2::test::writeFile(path + ".game", "VOLUME " + std::to_string(attempt) + "\n");
                ::rename((path + ".game").c_str(), path.c_str());
            },
            kGiveUp, "VOLUME 5\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("vurek2.cfg");
        tarvo2::test::writeFile(path, "WIDTH 1024\nVOLUME 3\n");
        EXPECT_EQ(
            tarvo2::saveWidth(dir.path(), 1920, 1080, true, [&](int attempt) { c.game(path, attempt); }),
            c.message);
        EXPECT_EQ(tarvo2::test::readFile(path), c.after);
        // Only vurek2.cfg may remain, so neither the launcher's temporary file nor the game's
        // ".game" file may be left behind.
        EXPECT_EQ(std::distance(
                      std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
            1)
            << "no temporary left behind";
    }
}

// ---- Failures --------------------------------------------------------------------------------

void expectFailure(const std::optional<std::string>& message)
{
    // ASSERT stops here when the message is missing, so the dereferences below run only on a
    // value.
    ASSERT_TRUE(message.has_value());
    // rfind with position 0 can only match at the start, so a result of 0 means the message begins
    // with kFailPrefix.
    EXPECT_EQ(message->rfind(kFailPrefix, 0), 0u) << *message;
    EXPECT_GT(message->size(), kFailPrefix.size()) << "no reason given: " << *message;
}

TEST(GameConfigSave, FailedWriteReportsTheReason)
{
    // The game directory lies below a regular file, so nothing can be created there (even for root).
    TempDir dir;
    tarvo2::test::writeFile(dir.file("plain-file"), "x");
    const std::string gameDir = dir.file("plain-file/game");
    // The game folder's parent is a regular file, so creating anything there fails for every user;
    // the plain file must stay unchanged.
    expectFailure(tarvo2::saveWidth(gameDir, 1280, 720, true));
    EXPECT_EQ(tarvo2::test::readFile(dir.file("plain-file")), "x");
}

TEST(GameConfigSave, ExistingFileThatCannotBeReadIsNotReplaced)
{
    // What the launcher cannot read, it must not replace: a folder in the file's place, or a
    // FIFO (which must not make the launcher wait for a writer either).
    {
        TempDir dir;
        // Writing into "vurek2.cfg/inside" makes vurek2.cfg a folder, which neither reads as lines
        // nor may be replaced.
        tarvo2::test::writeFile(dir.file("vurek2.cfg/inside"), "keep");
        EXPECT_TRUE(tarvo2::cfgLines(dir.path()).empty());
        expectFailure(tarvo2::saveWidth(dir.path(), 1280, 720, true));
        EXPECT_EQ(tarvo2::test::readFile(dir.file("vurek2.cfg/inside")), "keep");
    }
    {
        TempDir dir;
        ASSERT_EQ(::mkfifo(dir.file("vurek2.cfg").c_str(), 0644), 0);
        EXPECT_TRUE(tarvo2::cfgLines(dir.path()).empty());
        // A FIFO gets its own exact reason, and the lstat check below shows it is still a FIFO
        // after the save.
        EXPECT_EQ(tarvo2::saveWidth(dir.path(), 1280, 720, true),
            kFailPrefix + "vurek2.cfg sıradan bir dosya değil");
        struct stat st { };
        ASSERT_EQ(::lstat(dir.file("vurek2.cfg").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

TEST(GameConfigSave, ReadOnlyFolderKeepsTheOldFile)
{
    // Root ignores folder permissions, so the refusal could not be observed.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    TempDir dir;
    const std::string gameDir = dir.file("game");
    tarvo2::test::writeFile(gameDir + "/vurek2.cfg", "WIDTH 1280\n");
    // Without write permission on the folder, no temporary file or rename can be made there, so
    // the save must fail and keep the old bytes. Write permission is restored before the content
    // check.
    ASSERT_EQ(::chmod(gameDir.c_str(), 0555), 0);
    expectFailure(tarvo2::saveWidth(gameDir, 1920, 1080, true));
    ::chmod(gameDir.c_str(), 0755);
    EXPECT_EQ(tarvo2::test::readFile(gameDir + "/vurek2.cfg"), "WIDTH 1280\n");
}

} // namespace
