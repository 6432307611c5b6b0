/*
 * Checks the store that keeps, for each game-relative path, a file's size, whole-second
 * modification time and SHA-256 digest, so later runs can skip hashing. The first tests write a
 * store file into a temporary directory and read it back through loadState, parseState,
 * serializeState and saveState. They check what survives the round trip, which records keep their
 * original text, and when saving actually writes the file. The later tests drive upToDate against
 * real files whose bytes and times the fixture sets. Record and file must agree on both length and
 * second, so place and rewriteKeepingTime set the time explicitly.
 */
#include "core/json.h"
#include "core/manifest.h"
#include "core/state_store.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace tarvo2 {
namespace {

// Sets access and modification time to the same value. A failed ASSERT here only returns from this
// helper after recording a fatal failure, so the calling test keeps running.
void setModTime(const std::string& path, time_t seconds, long nanoseconds = 0)
{
    // The first timespec is the access time and the second the modification time; a nonzero
    // nanosecond part puts the file partway into a second, as EntryForReadsTheFileAsItIsNow does
    // with 999999999.
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Builds a record from its three fields; passing std::nullopt for the digest gives a record that
// has none, which later tests use as an unusable record.
StateEntry record(int64_t size, int64_t mod, std::optional<std::string> sha)
{
    StateEntry entry;
    entry.size = size;
    entry.mod = mod;
    entry.sha256 = std::move(sha);
    return entry;
}

class StateStoreTest : public ::testing::Test {
protected:
    // Puts a game file in place with a known time and returns its manifest entry.
    FileEntry place(const std::string& path, const std::string& contents, time_t mod = 1700000000)
    {
        // Resolves the game-relative path inside the test's own directory, so nothing leaks
        // between tests.
        const std::string full = m_dir.file(path);
        test::writeFile(full, contents);
        setModTime(full, mod);
        // Size and digest come from the bytes just written, so the entry matches the file until a
        // test rewrites it or swaps in a different listed size or digest; none of these tests
        // fetches the URL.
        return FileEntry(path, "/files/" + path, int64_t(contents.size()), test::sha256Hex(contents));
    }

    // Overwrites a file in place, keeping the time it had, as a same-second rewrite would.
    void rewriteKeepingTime(const std::string& path, const std::string& contents, time_t mod = 1700000000)
    {
        // Writing a file sets its time to now.
        test::writeFile(m_dir.file(path), contents);
        // Putting the old second back means that a rewrite with the same length is invisible to a
        // size-and-time check. That is exactly the case in which upToDate must rely on the record.
        setModTime(m_dir.file(path), mod);
    }

    // Serves as both the game directory and the folder that holds the store file named
    // kStateFileName.
    test::TempDir m_dir;
};

// Anything that is not a readable JSON object of records loads as an empty store rather than
// failing.
TEST_F(StateStoreTest, MissingOrDamagedStoreReadsEmpty)
{
    EXPECT_TRUE(loadState(m_dir.path()).empty()) << "no file";
    EXPECT_TRUE(loadState(m_dir.file("no/such/dir")).empty());
    // The cases are blank text, a cut-off object, arrays, a bare string, a number, null, text
    // after a valid object, bytes that are not valid UTF-8, and an embedded NUL. The NUL case uses
    // the length constructor so the NUL and the bytes after it stay in the string.
    const std::vector<std::string> damaged = {
        "", "   ", "{", R"({"a":{"size":1})", "[]", R"([{"a":1}])", R"("text")", "12", "null",
        R"({"a":{"size":1,"mod":2,"sha256":"x"}} trailing)", "\xff\xfe{}", std::string("{}\0garbage", 10),
    };
    for (const std::string& bytes : damaged) {
        test::writeFile(m_dir.file(kStateFileName), bytes);
        EXPECT_TRUE(loadState(m_dir.path()).empty()) << '"' << bytes << '"';
        // The same texts passed straight to parseState, without the file system, must also give an
        // empty store.
        EXPECT_TRUE(parseState(bytes).empty()) << '"' << bytes << '"';
    }
    // The error_code overloads keep remove and create_directory from throwing if the path is
    // already in some other state.
    std::error_code ec;
    std::filesystem::remove(m_dir.file(kStateFileName), ec);
    std::filesystem::create_directory(m_dir.file(kStateFileName), ec);
    EXPECT_TRUE(loadState(m_dir.path()).empty()) << "a directory in place of the file";
}

// Saving writes the records in a compact form, and loading gives back every field, including
// escaped paths and extreme numbers.
TEST_F(StateStoreTest, SavesCompactlyAndLoadsBack)
{
    StateStore store;
    store.set("bin/game", record(5, 1700000000, "ab"));
    ASSERT_TRUE(saveState(m_dir.path(), store));
    // The exact expected text fixes the field order as size, mod, sha256 and rules out any
    // whitespace.
    EXPECT_EQ(test::readFile(m_dir.file(kStateFileName)), R"({"bin/game":{"size":5,"mod":1700000000,"sha256":"ab"}})");

    // A key containing a quote, a backslash and a newline checks that escaping on save and
    // unescaping on load round-trip exactly.
    store.set("data/\"quoted\" \\ name\n.pak", record(-1, -5, std::string(64, 'f')));
    // The int64 extremes and an empty digest must survive. An empty digest is a present but empty
    // string, which is not the same as no digest.
    store.set("big", record(INT64_MAX, INT64_MIN, ""));
    store.set("partial", record(1, 2, std::nullopt));
    ASSERT_TRUE(saveState(m_dir.path(), store));
    const std::string saved = test::readFile(m_dir.file(kStateFileName));
    // The only whitespace allowed in the output is inside the escaped key: the space before the
    // escaped backslash. The first space, newline or tab must therefore sit exactly where that
    // spaced backslash begins. A raw newline or a space after a colon would come earlier.
    EXPECT_EQ(saved.find_first_of(" \n\t"), saved.find(" \\\\ ")) << "no whitespace outside strings: " << saved;

    StateStore loaded = loadState(m_dir.path());
    ASSERT_EQ(loaded.size(), store.size());
    // Iterates over the original store and looks each record up in the loaded one, so a missing or
    // altered record fails under its own path.
    store.forEach([&loaded](const StateRecord& entry) {
        const std::string path(entry.path);
        ASSERT_TRUE(loaded.contains(path)) << path;
        const StateRecord back = loaded.at(path);
        EXPECT_TRUE(back.isObject) << path;
        EXPECT_EQ(back.size, entry.size) << path;
        EXPECT_EQ(back.mod, entry.mod) << path;
        EXPECT_EQ(back.sha256, entry.sha256) << path;
        // A record read in the saved shape keeps no raw text of its own; it is written again from
        // its fields.
        EXPECT_EQ(back.raw, "") << path;
    });
    // Serializing the loaded store must give output as long as the saved file, so nothing grows or
    // shrinks over the round trip.
    EXPECT_EQ(serializeState(loaded).size(), saved.size());
}

// The identity of the saved file: a write replaces it with a new one.
struct FileIdentity {
    // The inode shows whether the path now names a different file.
    ino_t inode = 0;
    // Nanosecond precision makes a write within the same second still count as a change.
    timespec modified {};
    bool operator==(const FileIdentity& o) const
    {
        // Both parts must match for two snapshots to count as the same file. A save that wrote
        // anything, whether by replacing the file or by writing into it, therefore shows up as a
        // difference.
        return inode == o.inode && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

// Uses EXPECT rather than ASSERT, so if stat fails the test goes on with a zeroed identity that
// will not equal a real one.
FileIdentity identityOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim};
}

// Saving skips the write only when the store still holds what was last read or written and the
// file on disk is still that file.
TEST_F(StateStoreTest, SavingWritesOnlyWhatChanged)
{
    const std::string file = m_dir.file(kStateFileName);
    // The keys are deliberately out of alphabetical order (b before a), so the test can tell that
    // order is preserved rather than sorted.
    const std::string saved = R"({"b":{"size":1,"mod":2,"sha256":"x"},"a":{"size":3,"mod":4,"sha256":"y"}})";
    test::writeFile(file, saved);

    StateStore store = loadState(m_dir.path());
    FileIdentity before = identityOf(file);
    ASSERT_TRUE(saveState(m_dir.path(), store));
    // Loading and then saving an unchanged store must leave both the inode and the time untouched.
    EXPECT_TRUE(identityOf(file) == before) << "a store that holds what the file holds is not written";

    // Adding a record and erasing it again leaves the same records, but the store now counts as
    // changed.
    store.set("c", record(5, 6, "z"));
    store.erase("c");
    ASSERT_TRUE(saveState(m_dir.path(), store));
    EXPECT_FALSE(identityOf(file) == before) << "a changed store is written, even when changed back";
    // Even after the store counts as changed, the text written is byte for byte the original,
    // because the records keep the order in which they were read.
    EXPECT_EQ(test::readFile(file), saved) << "in the order the records were read";
    before = identityOf(file);
    ASSERT_TRUE(saveState(m_dir.path(), store));
    EXPECT_TRUE(identityOf(file) == before) << "once written, the same store is not written again";

    // Someone else replaced the file: saving puts the store's records back.
    test::writeFile(file + ".new", "{}");
    // After this rename the store itself is unchanged, so only the check against the file on disk
    // can make saveState write again.
    std::filesystem::rename(file + ".new", file);
    ASSERT_TRUE(saveState(m_dir.path(), store));
    EXPECT_EQ(test::readFile(file), saved);
    // A missing store file also no longer matches what was saved, so the next save recreates it.
    std::filesystem::remove(file);
    ASSERT_TRUE(saveState(m_dir.path(), store));
    EXPECT_EQ(test::readFile(file), saved) << "a deleted file is written again";

    // A file in any other shape than the saved one is rewritten in that shape at the next save.
    const std::vector<std::string> others = {
        R"({"b": {"size":1,"mod":2,"sha256":"x"}})",
        R"({"b":{"size":1,"mod":2,"sha256":"x"},"b":{"size":1,"mod":2,"sha256":"x"}})",
        R"({"b":{"size":1,"mod":2,"sha256":"x","extra":1}})",
    };
    // The three other shapes are a space after a colon, a duplicated key and an extra field. Each
    // is loaded and saved once, and each time the file must be replaced.
    for (const std::string& text : others) {
        test::writeFile(file, text);
        const FileIdentity read = identityOf(file);
        StateStore odd = loadState(m_dir.path());
        ASSERT_TRUE(saveState(m_dir.path(), odd));
        EXPECT_FALSE(identityOf(file) == read) << text;
        // Whatever records the odd file loaded as, the file afterwards holds exactly their
        // serialized form.
        EXPECT_EQ(test::readFile(file), serializeState(odd)) << text;
    }
}

// Many records added, replaced, erased and added again: every lookup finds what the last change
// left, and the order is the order in which the paths were first added.
TEST_F(StateStoreTest, KeepsItsRecordsThroughManyChanges)
{
    // Worked numbers: 5000 records are added; the 2500 even paths are erased; paths with i % 4 ==
    // 1 are replaced in place; paths with i % 4 == 0 are added again, which is 1250 more. That
    // leaves 2500 + 1250 = 3750.
    StateStore store;
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; ++i)
        store.set("f" + std::to_string(i), record(i, 0, "a"));
    for (int i = 0; i < kCount; i += 2)
        ASSERT_TRUE(store.erase("f" + std::to_string(i)));
    // Erasing a path that was already erased, or one that never existed, returns false instead of
    // failing.
    EXPECT_FALSE(store.erase("f0")) << "already gone";
    EXPECT_FALSE(store.erase("never"));
    // Setting a path that is already present replaces its record but keeps its position in the
    // order.
    for (int i = 1; i < kCount; i += 4)
        store.set("f" + std::to_string(i), record(-i, 1, std::nullopt));
    for (int i = 0; i < kCount; i += 4)
        store.set("f" + std::to_string(i), record(i, 2, "b"));
    // kCount / 2 counts the surviving odd paths and kCount / 4 the re-added multiples of four;
    // 5000 gives 3750.
    ASSERT_EQ(store.size(), size_t(kCount / 2 + kCount / 4));

    for (int i = 0; i < kCount; ++i) {
        const std::string path = "f" + std::to_string(i);
        std::optional<StateRecord> found = store.find(path);
        // Paths with i % 4 == 2 were erased and never added back, so find must return nothing for
        // them.
        if (i % 2 == 0 && i % 4 != 0) {
            EXPECT_FALSE(found) << path;
            continue;
        }
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(found->path, path);
        if (i % 4 == 0) {
            EXPECT_EQ(found->size, i);
            EXPECT_EQ(found->sha256, "b");
        } else if (i % 4 == 1) {
            EXPECT_EQ(found->size, -i);
            EXPECT_FALSE(found->sha256);
        } else {
            EXPECT_EQ(found->size, i);
            EXPECT_EQ(found->sha256, "a");
        }
    }

    std::vector<int> order;
    // substr(1) drops the leading 'f', so each path turns back into the number it was built from.
    store.forEach([&order](const StateRecord& r) { order.push_back(std::stoi(std::string(r.path.substr(1)))); });
    // The odd paths kept their places; the erased and re-added ones follow, in the order re-added.
    std::vector<int> expected;
    for (int i = 1; i < kCount; i += 2)
        expected.push_back(i);
    for (int i = 0; i < kCount; i += 4)
        expected.push_back(i);
    EXPECT_EQ(order, expected);

    // Moving from the store must leave the source empty, with no lookups still finding old paths.
    StateStore moved = std::move(store);
    EXPECT_EQ(moved.size(), size_t(kCount / 2 + kCount / 4));
    EXPECT_TRUE(store.empty()) << "a moved-from store is empty";
    EXPECT_FALSE(store.contains("f1"));
}

// Records that are not in the usual shape are kept, and those with their original text are written
// back as they were read.
TEST_F(StateStoreTest, KeepsRecordsOfOtherShapesAsRead)
{
    // Six keys: three are not objects, one has an extra field, one has a string size and a double
    // time, and one is ordinary.
    const std::string text =
        R"({"list":[1,2],"text":"s","nothing":null,"extra":{"size":1,"mod":2,"sha256":"a","note":true},)"
        R"("odd":{"size":"1","mod":2.0},"ok":{"size":3,"mod":4,"sha256":"b"}})";
    test::writeFile(m_dir.file(kStateFileName), text);
    StateStore store = loadState(m_dir.path());
    // None of the odd entries is dropped on load; all six stay in the store.
    ASSERT_EQ(store.size(), 6u);
    EXPECT_FALSE(store.at("list").isObject);
    EXPECT_FALSE(store.at("nothing").isObject);
    EXPECT_TRUE(store.at("extra").isObject);
    EXPECT_EQ(store.at("extra").size, 1);
    EXPECT_EQ(store.at("extra").sha256, "a");
    // A quoted number is not accepted as a size, so that field is left empty.
    EXPECT_FALSE(store.at("odd").size) << "a string is not a length";
    // 2.0 has no fractional part, so it is accepted as the time 2.
    EXPECT_EQ(store.at("odd").mod, 2) << "a whole double is a time";
    EXPECT_FALSE(store.at("odd").sha256);

    ASSERT_TRUE(saveState(m_dir.path(), store));
    // Comparing parsed values rather than text allows layout differences between the input and the
    // output, but not differences in content.
    auto before = JsonValue::parse(text);
    auto after = JsonValue::parse(test::readFile(m_dir.file(kStateFileName)));
    ASSERT_TRUE(before && after);
    EXPECT_TRUE(*before == *after) << after->serialize();
    // The odd record comes back with its exact spelling 2.0. It is written from its kept text, not
    // re-serialized from its fields.
    EXPECT_NE(test::readFile(m_dir.file(kStateFileName)).find(R"("mod":2.0)"), std::string::npos);
}

// The store as saved is read by a direct reader; every other spelling by the general parser.
// Both must give the same records, and the direct reader must refuse what is not JSON.
TEST_F(StateStoreTest, SavedShapeAndOtherSpellingsReadAlike)
{
    // These texts cover an empty object, minus zero, the int64 maximum, a duplicate key, a
    // non-ASCII key with a trailing newline, a size one past int64, a fractional size, and fields
    // in another order.
    const std::vector<std::string> texts = {
        R"({})",
        R"({"a":{"size":1,"mod":2,"sha256":"ab"}})",
        R"({"a":{"size":-0,"mod":-2,"sha256":""},"b/c d":{"size":9223372036854775807,"mod":0,"sha256":"é"}})",
        R"({"a":{"size":1,"mod":2,"sha256":"x"},"a":{"size":3,"mod":4,"sha256":"y"}})",
        "{\"dosya/\xc3\xa7\xc4\xb1\":{\"size\":1,\"mod\":2,\"sha256\":\"x\"}}\n",
        R"({"a":{"size":9223372036854775808,"mod":2,"sha256":"x"}})",
        R"({"a":{"size":1.5,"mod":2,"sha256":"x"}})",
        R"({"a":{"mod":2,"size":1,"sha256":"x"}})",
    };
    // Inserts a space after every colon and comma. The text is then no longer in the saved shape,
    // so parseState has to take the other reading path. None of the strings in texts contains
    // either character, so only the layout changes.
    auto spaced = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            out += c;
            if (c == ':' || c == ',')
                out += ' ';
        }
        return out;
    };
    for (const std::string& text : texts) {
        StateStore direct = parseState(text);
        // The spaced text is read by the general parser, while the unchanged text goes through the
        // direct reader where it can.
        StateStore general = parseState(spaced(text));
        EXPECT_EQ(direct.size(), general.size()) << text;
        direct.forEach([&](const StateRecord& entry) {
            ASSERT_TRUE(general.contains(entry.path)) << text;
            const StateRecord other = general.at(entry.path);
            EXPECT_EQ(entry.size, other.size) << text;
            EXPECT_EQ(entry.mod, other.mod) << text;
            EXPECT_EQ(entry.sha256, other.sha256) << text;
            // The two readers need not hold the same raw text, but they must agree on whether a
            // record kept any.
            EXPECT_EQ(entry.raw.empty(), other.raw.empty()) << text;
        });
    }
    // A record in exactly the saved shape, read by the direct reader, keeps no raw text and still
    // carries its digest.
    EXPECT_EQ(parseState(R"({"a":{"size":1,"mod":2,"sha256":"x"}})").at("a").raw, "");
    EXPECT_EQ(parseState(R"({"a":{"size":1,"mod":2,"sha256":"x"}})").at("a").sha256, "x");

    // Each of these is invalid JSON: a leading zero, a trailing comma, an extra or a missing
    // brace, a bare minus sign, an unterminated string, a byte that is not valid UTF-8, and a raw
    // tab inside a string. The whole store must then read as empty.
    const std::vector<std::string> broken = {
        R"({"a":{"size":01,"mod":2,"sha256":"x"}})",
        R"({"a":{"size":1,"mod":2,"sha256":"x"},})",
        R"({"a":{"size":1,"mod":2,"sha256":"x"}}})",
        R"({"a":{"size":1,"mod":2,"sha256":"x"})",
        R"({"a":{"size":-,"mod":2,"sha256":"x"}})",
        R"({"a":{"size":1,"mod":2,"sha256":"x)",
        "{\"a\":{\"size\":1,\"mod\":2,\"sha256\":\"\xff\"}}",
        "{\"a\":{\"size\":1,\"mod\":2,\"sha256\":\"tab\there\"}}",
    };
    for (const std::string& text : broken)
        EXPECT_TRUE(parseState(text).empty()) << text;
}

// entryFor builds a record from a stat of the file as it is now, taking the digest from the
// caller.
TEST_F(StateStoreTest, EntryForReadsTheFileAsItIsNow)
{
    place("a", "hello", 1600000000);
    // The digest passed in is stored without being checked against the file's contents.
    auto entry = entryFor(m_dir.file("a"), "DIGEST");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->isObject);
    EXPECT_EQ(entry->size, 5);
    EXPECT_EQ(entry->mod, 1600000000);
    EXPECT_EQ(entry->sha256, "DIGEST") << "the digest is recorded as given";

    setModTime(m_dir.file("a"), 1600000000, 999999999);
    // A time of 1600000000 s plus 999999999 ns is recorded as 1600000000. Only whole seconds are
    // kept, and they are truncated, not rounded.
    EXPECT_EQ(entryFor(m_dir.file("a"), "x")->mod, 1600000000) << "fractions of a second are dropped";
    // A file that does not exist has no record.
    EXPECT_FALSE(entryFor(m_dir.file("missing"), "x"));
}

TEST_F(StateStoreTest, HashesOnceThenTrustsTheRecord)
{
    FileEntry entry = place("data/a.pak", "contents");
    StateStore store;
    // The store starts empty, so upToDate has to hash the file. It then records the file's size,
    // time and computed digest under the manifest path.
    EXPECT_TRUE(upToDate(m_dir.path(), entry, store));
    ASSERT_TRUE(store.contains("data/a.pak"));
    EXPECT_EQ(store.at("data/a.pak").size, 8);
    EXPECT_EQ(store.at("data/a.pak").mod, 1700000000);
    EXPECT_EQ(store.at("data/a.pak").sha256, entry.sha256());

    ASSERT_TRUE(saveState(m_dir.path(), store));
    // The record is saved and loaded again, so the trusted record is the one a later run would
    // read.
    StateStore next = loadState(m_dir.path());
    // Different bytes of the same length at the same second: only the record is consulted.
    rewriteKeepingTime("data/a.pak", "CONTENTS");
    // The file now holds other bytes, but its size and second match the record, and the record's
    // digest matches the listing.
    EXPECT_TRUE(upToDate(m_dir.path(), entry, next)) << "the record vouches for the file unread";
    EXPECT_EQ(next.at("data/a.pak").sha256, entry.sha256());
}

TEST_F(StateStoreTest, TouchedFileIsHashedAgainAndItsRecordRenewed)
{
    // Records whose time or size no longer match are thrown away, and the file is hashed again.
    FileEntry entry = place("a", "contents");
    StateStore store;
    store.set("a", record(8, 1700000000, std::string(entry.sha256())));
    setModTime(m_dir.file("a"), 1700000500);
    // The file's time moved 500 seconds past the record, so the file is hashed again. It still
    // matches the listing, and the record is refreshed with the new time.
    EXPECT_TRUE(upToDate(m_dir.path(), entry, store));
    EXPECT_EQ(store.at("a").mod, 1700000500);
    EXPECT_EQ(store.at("a").sha256, entry.sha256());

    // A record whose time matches but whose length does not is not trusted either.
    store.set("a", record(9, 1700000500, std::string(entry.sha256())));
    // The file is 8 bytes and the record says 9, so the record is not used. Hashing then finds
    // CONTENTS, which does not match the listing.
    rewriteKeepingTime("a", "CONTENTS", 1700000500);
    EXPECT_FALSE(upToDate(m_dir.path(), entry, store));
    // The replacement record describes the file as it actually is, with size 8 and the real
    // digest, even though the result is out of date.
    EXPECT_EQ(store.at("a").size, 8);
    EXPECT_EQ(store.at("a").sha256, test::sha256Hex("CONTENTS"));
}

TEST_F(StateStoreTest, WrongLengthIsOutOfDateWithoutTouchingTheStore)
{
    // The listing now claims 9 bytes while the file has 8. The size check alone settles this case:
    // nothing is hashed and the old record stays.
    FileEntry entry = place("a", "contents");
    StateStore store;
    store.set("a", record(3, 1, "old"));
    entry = FileEntry("a", entry.url(), 9, entry.sha256());
    EXPECT_FALSE(upToDate(m_dir.path(), entry, store));
    ASSERT_TRUE(store.contains("a"));
    EXPECT_EQ(store.at("a").sha256, "old") << "the old record stays until a download replaces it";
    EXPECT_EQ(store.size(), 1u);

    // A listed file that is not on disk is reported out of date, and nothing is added to the
    // store.
    const FileEntry missing("gone", entry.url(), entry.size(), entry.sha256());
    EXPECT_FALSE(upToDate(m_dir.path(), missing, store));
    EXPECT_EQ(store.size(), 1u);
}

// The bytes were changed without changing the size or the second, and there is no record, so the
// mismatch can only be found by hashing.
TEST_F(StateStoreTest, WrongContentsAreRecordedAndNotHashedAgain)
{
    FileEntry entry = place("a", "contents");
    rewriteKeepingTime("a", "CONTENTS");
    StateStore store;
    EXPECT_FALSE(upToDate(m_dir.path(), entry, store));
    ASSERT_TRUE(store.contains("a"));
    EXPECT_EQ(store.at("a").sha256, test::sha256Hex("CONTENTS")) << "the real digest is recorded";

    // Right bytes again, same length and second: the record still says wrong, so no hashing.
    rewriteKeepingTime("a", "contents");
    // The old content is back, but size and second still match the record, so the record's wrong
    // digest decides the result and the file is not read.
    EXPECT_FALSE(upToDate(m_dir.path(), entry, store));
}

// An upper-case listed digest still matches, both when the file is hashed and when the record is
// used.
TEST_F(StateStoreTest, DigestsCompareWithoutRegardToCase)
{
    FileEntry entry = place("a", "contents");
    std::string upper(entry.sha256());
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    entry = FileEntry("a", entry.url(), entry.size(), upper);

    StateStore store;
    EXPECT_TRUE(upToDate(m_dir.path(), entry, store)) << "hashed";
    // The digest is stored in the form it was computed, lower case, not in the form the listing
    // gave.
    EXPECT_EQ(store.at("a").sha256, test::sha256Hex("contents")) << "recorded in lower case";
    EXPECT_TRUE(upToDate(m_dir.path(), entry, store)) << "from the record";

    // Writing an upper-case digest into the record directly checks the comparison in the other
    // direction.
    store.at("a").sha256 = upper;
    entry = FileEntry("a", entry.url(), entry.size(), test::sha256Hex("contents"));
    EXPECT_TRUE(upToDate(m_dir.path(), entry, store)) << "an upper-case record";
}

TEST_F(StateStoreTest, UnusableRecordsNeverMatchUnread)
{
    FileEntry entry = place("a", "contents");
    struct Case {
        const char* why;
        std::string storeText;
        bool upToDate;
        bool rehashed;
    };
    // Records without a usable digest but with matching size and time are reported out of date
    // without hashing, and they are left in place. Records whose shape makes size or time unusable
    // are hashed again and replaced.
    const std::vector<Case> cases = {
        {"record without a digest", R"({"a":{"size":8,"mod":1700000000}})", false, false},
        {"digest not a string", R"({"a":{"size":8,"mod":1700000000,"sha256":1}})", false, false},
        {"record not an object", R"({"a":"x"})", true, true},
        {"length not a number", R"({"a":{"size":"8","mod":1700000000,"sha256":"x"}})", true, true},
        {"time missing", R"({"a":{"size":8,"sha256":"x"}})", true, true},
    };
    for (const Case& c : cases) {
        StateStore store = parseState(c.storeText);
        ASSERT_EQ(store.size(), 1u) << c.why;
        EXPECT_EQ(upToDate(m_dir.path(), entry, store), c.upToDate) << c.why;
        // rehashed is inferred from the result: after hashing, the record holds the file's true
        // digest. A record left alone still holds its own digest, or none.
        EXPECT_EQ(store.at("a").sha256 == std::optional<std::string>(std::string(entry.sha256())), c.rehashed) << c.why;
        if (c.rehashed) {
            // A replacement record is a normal record built from fields, so it keeps no raw text.
            EXPECT_EQ(store.at("a").raw, "") << c.why << ": a fresh record replaces the odd one";
        }
    }
}

TEST_F(StateStoreTest, UnreadableFileCountsAsOutOfDate)
{
    // A game directory that does not exist: nothing is up to date, nothing is recorded.
    {
        const FileEntry listed("a", "/a", 1, "x");
        StateStore none;
        // This overload takes the game directory as a path; below, an OpenDirectory that failed to
        // open, shown by fd -1, must behave the same way.
        EXPECT_FALSE(upToDate(m_dir.file("missing"), listed, none));
        const OpenDirectory missing(m_dir.file("missing"));
        EXPECT_EQ(missing.fd(), -1);
        EXPECT_FALSE(upToDate(missing, listed, none));
        EXPECT_TRUE(none.empty());
    }

    // A directory where the file should be: its length may even match, but it cannot be hashed.
    ASSERT_TRUE(std::filesystem::create_directory(m_dir.file("d")));
    struct stat st {};
    ASSERT_EQ(stat(m_dir.file("d").c_str(), &st), 0);
    const FileEntry entry("d", "/d", int64_t(st.st_size), "x");
    StateStore store;
    EXPECT_FALSE(upToDate(m_dir.path(), entry, store));
    // A failed hash leaves no record, not even one for the wrong contents.
    EXPECT_TRUE(store.empty()) << "nothing is recorded for a file that cannot be hashed";
}

}  // namespace
}  // namespace tarvo2
