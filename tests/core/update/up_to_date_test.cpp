#include "core/release/manifest.h"
#include "core/update/state_file.h"
#include "core/update/up_to_date.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace tarvo2 {
namespace {

void setModTime(const std::string& path, time_t seconds, long nanoseconds = 0)
{
    timespec times[2] = { { seconds, nanoseconds }, { seconds, nanoseconds } };
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class UpToDateTest : public ::testing::Test {
protected:
    // Puts a game file in place with a known time and returns its manifest entry.
    FileEntry place(const std::string& path, const std::string& contents, time_t mod = 1700000000)
    {
        const std::string full = m_dir.file(path);
        test::writeFile(full, contents);
        setModTime(full, mod);
        return FileEntry(path, "/files/" + path, int64_t(contents.size()), test::sha256Hex(contents));
    }

    // Overwrites a file in place, keeping the time it had, as a same-second rewrite would.
    void rewriteKeepingTime(const std::string& path, const std::string& contents, time_t mod = 1700000000)
    {
        test::writeFile(m_dir.file(path), contents);
        setModTime(m_dir.file(path), mod);
    }

    test::TempDir m_dir;
};

TEST_F(UpToDateTest, EntryForReadsTheFileAsItIsNow)
{
    place("a", "hello", 1600000000);
    auto entry = entryFor(m_dir.file("a"), "DIGEST");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->isObject);
    EXPECT_EQ(entry->size, 5);
    EXPECT_EQ(entry->mod, 1600000000);
    EXPECT_EQ(entry->sha256, "DIGEST") << "the digest is recorded as given";

    setModTime(m_dir.file("a"), 1600000000, 999999999);
    EXPECT_EQ(entryFor(m_dir.file("a"), "x")->mod, 1600000000) << "fractions of a second are dropped";
    EXPECT_FALSE(entryFor(m_dir.file("missing"), "x"));
}

TEST_F(UpToDateTest, HashesOnceThenTrustsTheRecord)
{
    FileEntry entry = place("data/a.pak", "contents");
    StateStore store;
    EXPECT_TRUE(upToDate(m_dir.path(), entry, store));
    ASSERT_TRUE(store.contains("data/a.pak"));
    EXPECT_EQ(store.at("data/a.pak").size, 8);
    EXPECT_EQ(store.at("data/a.pak").mod, 1700000000);
    EXPECT_EQ(store.at("data/a.pak").sha256, entry.sha256());

    ASSERT_TRUE(saveState(m_dir.path(), store));
    StateStore next = loadState(m_dir.path());
    // Different bytes of the same length at the same second: only the record is consulted.
    rewriteKeepingTime("data/a.pak", "CONTENTS");
    EXPECT_TRUE(upToDate(m_dir.path(), entry, next)) << "the record vouches for the file unread";
    EXPECT_EQ(next.at("data/a.pak").sha256, entry.sha256());
}

TEST_F(UpToDateTest, TouchedFileIsHashedAgainAndItsRecordRenewed)
{
    FileEntry entry = place("a", "contents");
    StateStore store;
    store.set("a", StateEntry { true, 8, 1700000000, std::string(entry.sha256()) });
    setModTime(m_dir.file("a"), 1700000500);
    EXPECT_TRUE(upToDate(m_dir.path(), entry, store));
    EXPECT_EQ(store.at("a").mod, 1700000500);
    EXPECT_EQ(store.at("a").sha256, entry.sha256());

    // A record whose time matches but whose length does not is not trusted either.
    store.set("a", StateEntry { true, 9, 1700000500, std::string(entry.sha256()) });
    rewriteKeepingTime("a", "CONTENTS", 1700000500);
    EXPECT_FALSE(upToDate(m_dir.path(), entry, store));
    EXPECT_EQ(store.at("a").size, 8);
    EXPECT_EQ(store.at("a").sha256, test::sha256Hex("CONTENTS"));
}

TEST_F(UpToDateTest, WrongLengthIsOutOfDateWithoutTouchingTheStore)
{
    FileEntry entry = place("a", "contents");
    StateStore store;
    store.set("a", StateEntry { true, 3, 1, "old" });
    entry = FileEntry("a", entry.url(), 9, entry.sha256());
    EXPECT_FALSE(upToDate(m_dir.path(), entry, store));
    ASSERT_TRUE(store.contains("a"));
    EXPECT_EQ(store.at("a").sha256, "old") << "the old record stays until a download replaces it";
    EXPECT_EQ(store.size(), 1u);

    const FileEntry missing("gone", entry.url(), entry.size(), entry.sha256());
    EXPECT_FALSE(upToDate(m_dir.path(), missing, store));
    EXPECT_EQ(store.size(), 1u);
}

TEST_F(UpToDateTest, WrongContentsAreRecordedAndNotHashedAgain)
{
    FileEntry entry = place("a", "contents");
    rewriteKeepingTime("a", "CONTENTS");
    StateStore store;
    EXPECT_FALSE(upToDate(m_dir.path(), entry, store));
    ASSERT_TRUE(store.contains("a"));
    EXPECT_EQ(store.at("a").sha256, test::sha256Hex("CONTENTS")) << "the real digest is recorded";

    // Right bytes again, same length and second: the record still says wrong, so no hashing.
    rewriteKeepingTime("a", "contents");
    EXPECT_FALSE(upToDate(m_dir.path(), entry, store));
}

TEST_F(UpToDateTest, DigestsCompareWithoutRegardToCase)
{
    FileEntry entry = place("a", "contents");
    std::string upper(entry.sha256());
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    entry = FileEntry("a", entry.url(), entry.size(), upper);

    StateStore store;
    EXPECT_TRUE(upToDate(m_dir.path(), entry, store)) << "hashed";
    EXPECT_EQ(store.at("a").sha256, test::sha256Hex("contents")) << "recorded in lower case";
    EXPECT_TRUE(upToDate(m_dir.path(), entry, store)) << "from the record";

    store.set("a", StateEntry { true, 8, 1700000000, upper });
    entry = FileEntry("a", entry.url(), entry.size(), test::sha256Hex("contents"));
    EXPECT_TRUE(upToDate(m_dir.path(), entry, store)) << "an upper-case record";
}

TEST_F(UpToDateTest, UnusableRecordsNeverMatchUnread)
{
    FileEntry entry = place("a", "contents");
    struct Case {
        const char* why;
        std::string storeText;
        bool upToDate;
        bool rehashed;
    };
    const std::vector<Case> cases = {
        { "record without a digest", R"({"a":{"size":8,"mod":1700000000}})", false, false },
        { "digest not a string", R"({"a":{"size":8,"mod":1700000000,"sha256":1}})", false, false },
        { "record not an object", R"({"a":"x"})", true, true },
        { "length not a number", R"({"a":{"size":"8","mod":1700000000,"sha256":"x"}})", true, true },
        { "time missing", R"({"a":{"size":8,"sha256":"x"}})", true, true },
    };
    for (const Case& c : cases) {
        StateStore store = parseState(c.storeText);
        ASSERT_EQ(store.size(), 1u) << c.why;
        EXPECT_EQ(upToDate(m_dir.path(), entry, store), c.upToDate) << c.why;
        EXPECT_EQ(store.at("a").sha256 == std::optional<std::string>(std::string(entry.sha256())), c.rehashed)
            << c.why;
        if (c.rehashed) {
            EXPECT_EQ(store.at("a").raw, "") << c.why << ": a fresh record replaces the odd one";
        }
    }
}

TEST_F(UpToDateTest, UnreadableFileCountsAsOutOfDate)
{
    // A game directory that does not exist: nothing is up to date, nothing is recorded.
    {
        const FileEntry listed("a", "/a", 1, "x");
        StateStore none;
        EXPECT_FALSE(upToDate(m_dir.file("missing"), listed, none));
        const OpenDirectory missing(m_dir.file("missing"));
        EXPECT_EQ(missing.fd(), -1);
        EXPECT_FALSE(upToDate(missing, listed, none));
        EXPECT_TRUE(none.empty());
    }

    // A directory where the file should be: its length may even match, but it cannot be hashed.
    ASSERT_TRUE(std::filesystem::create_directory(m_dir.file("d")));
    struct stat st { };
    ASSERT_EQ(stat(m_dir.file("d").c_str(), &st), 0);
    const FileEntry entry("d", "/d", int64_t(st.st_size), "x");
    StateStore store;
    EXPECT_FALSE(upToDate(m_dir.path(), entry, store));
    EXPECT_TRUE(store.empty()) << "nothing is recorded for a file that cannot be hashed";
}

// A whole list checked at once, on several threads: the same verdicts as upToDate file by file, in
// list order, and the store learns the same records.
TEST_F(UpToDateTest, ListCheckedOnSeveralThreadsJudgesEveryFileAsOneByOne)
{
    const size_t count = kParallelCheckFrom + 537;
    std::vector<FileEntry> files;
    std::vector<size_t> expected;
    StateStore store;
    for (size_t i = 0; i < count; ++i) {
        const std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        FileEntry entry = place(path, "file " + std::to_string(i));
        if (i % 3 != 1) // a third have no record yet, and are hashed
            store.set(path, *entryFor(m_dir.file(path), entry.sha256()));
        files.push_back(entry);
    }
    // What makes a file out of date, spread over the list.
    std::filesystem::remove(m_dir.file(std::string(files[5].path())));
    rewriteKeepingTime(std::string(files[700].path()), "file 700 but longer");
    rewriteKeepingTime(std::string(files[1501].path()), "FILE 1501"); // no record: hashed, and wrong
    StateEntry wrongDigest = *entryFor(m_dir.file(std::string(files[2100].path())), std::string(64, '0'));
    store.set(files[2100].path(), wrongDigest);
    expected = { 5, 700, 1501, 2100 };

    for (unsigned threads : { 1u, 2u, 4u }) {
        StateStore judged = std::move(store);
        std::vector<size_t> reported;
        CheckOptions options;
        options.threads = threads;
        options.progress = [&](size_t done) { reported.push_back(done); };
        const std::optional<std::vector<size_t>> changed
            = changedFiles(OpenDirectory(m_dir.path()), files, judged, options);
        ASSERT_TRUE(changed) << threads << " threads";
        EXPECT_EQ(*changed, expected) << threads << " threads";
        ASSERT_FALSE(reported.empty());
        EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
        EXPECT_EQ(reported.back(), count);
        // The hashed files are recorded as they are, the wrong one with its own digest.
        EXPECT_EQ(judged.at(files[1].path()).sha256, files[1].sha256());
        EXPECT_NE(judged.at(files[1501].path()).sha256, files[1501].sha256());
        store = std::move(judged);
    }
}

// A check made before its list is parsed stats the files as the parse gives them, and judges the
// list it is finally given: the one parsed, or another when that one was refused, named its files
// twice or is not the one taken.
TEST_F(UpToDateTest, CheckBegunBeforeTheParseJudgesTheListItIsGiven)
{
    const size_t count = kParallelCheckFrom + 301;
    std::string entries;
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i) {
        paths.push_back("d" + std::to_string(i % 5) + "/f" + std::to_string(i));
        const FileEntry entry = place(paths.back(), "file " + std::to_string(i));
        entries += std::string(i ? "," : "") + R"({"path":")" + paths.back() + R"(","url":")"
            + std::string(entry.url()) + R"(","size":)" + std::to_string(entry.size()) + R"(,"sha256":")"
            + std::string(entry.sha256()) + "\"}";
    }
    const std::string list = R"({"run":"d1/f1","files":[)" + entries + "]}";
    // What makes a file out of date, early, in the middle and at the end of the list.
    std::filesystem::remove(m_dir.file(paths[3]));
    rewriteKeepingTime(paths[1200], "file 1200 but longer");
    rewriteKeepingTime(paths[count - 1], "FILE " + std::to_string(count - 1));
    const std::vector<size_t> expected = { 3, 1200, count - 1 };

    struct Case {
        const char* name;
        std::string parsed; // the list parsed while the check watches
        bool taken; // whether it is the list judged (else `list`, parsed afterwards)
    };
    const std::string firstHalf = list.substr(0, list.find(R"(,{"path":"d0/f1000")")) + "]}";
    const std::vector<Case> cases = {
        { "the list parsed", list, true },
        { "a broken list", list + " x", false },
        { "a list naming its files twice",
            R"({"files":[{"path":"a","url":"/a","size":1,"sha256":"00"}],)" + list.substr(1), true },
        { "another list", firstHalf, false },
    };
    for (const Case& c : cases) {
        StateStore store;
        for (size_t i = 1; i < count; i += 2) // half have a record, the others are hashed
            store.set(paths[i],
                StateEntry { true, int64_t(("file " + std::to_string(i)).size()), 1700000000,
                    test::sha256Hex("file " + std::to_string(i)), {} });
        const OpenDirectory dir(m_dir.path());
        CheckOptions options;
        options.threads = 2;
        FileCheck check(dir, options);
        const Outcome<ManifestPtr> parsed = readManifest(c.parsed);
        ASSERT_EQ(bool(parsed), std::string(c.name) != "a broken list") << c.name;
        const ManifestPtr taken = c.taken ? *parsed : *readManifest(list);
        ASSERT_EQ(taken->files.size(), count) << c.name;
        check.take(taken->files);
        const std::optional<std::vector<size_t>> changed = check.judge(store);
        ASSERT_TRUE(changed) << c.name;
        EXPECT_EQ(*changed, expected) << c.name;
        EXPECT_EQ(store.at(paths[2]).sha256, taken->files[2].sha256()) << c.name << ": hashed and recorded";
    }
}

TEST_F(UpToDateTest, StoppedListCheckEndsWithoutAVerdict)
{
    std::vector<FileEntry> files;
    for (size_t i = 0; i < kParallelCheckFrom + 100; ++i)
        files.push_back(place("f" + std::to_string(i), "x"));
    StateStore store;
    int asked = 0;
    CheckOptions options;
    options.threads = 2;
    options.stopped = [&] { return ++asked > 3; };
    EXPECT_FALSE(changedFiles(OpenDirectory(m_dir.path()), files, store, options));
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(store.size(), 3 * options.reportEvery) << "what was hashed before the stop stays learnt";
}

} // namespace
} // namespace tarvo2
