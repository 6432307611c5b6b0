#include "core/base/json.h"
#include "core/release/manifest.h"
#include "core/update/state_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarvo2 {
namespace {

class StateFileTest : public ::testing::Test {
protected:
    test::TempDir m_dir;
};

TEST_F(StateFileTest, MissingOrDamagedStoreReadsEmpty)
{
    EXPECT_TRUE(loadState(m_dir.path()).empty()) << "no file";
    EXPECT_TRUE(loadState(m_dir.file("no/such/dir")).empty());
    const std::vector<std::string> damaged = {
        "",
        "   ",
        "{",
        R"({"a":{"size":1})",
        "[]",
        R"([{"a":1}])",
        R"("text")",
        "12",
        "null",
        R"({"a":{"size":1,"mod":2,"sha256":"x"}} trailing)",
        "\xff\xfe{}",
        std::string("{}\0garbage", 10),
    };
    for (const std::string& bytes : damaged) {
        test::writeFile(m_dir.file(kStateFileName), bytes);
        EXPECT_TRUE(loadState(m_dir.path()).empty()) << '"' << bytes << '"';
        EXPECT_TRUE(parseState(bytes).empty()) << '"' << bytes << '"';
    }
    std::error_code ec;
    std::filesystem::remove(m_dir.file(kStateFileName), ec);
    std::filesystem::create_directory(m_dir.file(kStateFileName), ec);
    EXPECT_TRUE(loadState(m_dir.path()).empty()) << "a directory in place of the file";
    std::filesystem::remove(m_dir.file(kStateFileName), ec);

    // Neither a FIFO that nobody writes to (reading it would wait for ever) nor a link, even to a
    // good store, is the launcher's own file: each reads as damaged, and saving puts a plain file
    // in its place.
    const std::string good = R"({"a":{"size":1,"mod":2,"sha256":"x"}})";
    test::writeFile(m_dir.file("elsewhere.json"), good);
    for (const char* kind : { "FIFO", "link" }) {
        SCOPED_TRACE(kind);
        const std::string path = m_dir.file(kStateFileName);
        ASSERT_EQ(
            kind[0] == 'F' ? ::mkfifo(path.c_str(), 0644) : ::symlink("elsewhere.json", path.c_str()), 0);
        EXPECT_TRUE(loadState(m_dir.path()).empty());
        EXPECT_TRUE(saveState(m_dir.path(), parseState(good)));
        struct stat st { };
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(loadState(m_dir.path()).size(), 1u);
        std::filesystem::remove(path);
    }
    EXPECT_EQ(test::readFile(m_dir.file("elsewhere.json")), good) << "the link's target is untouched";
}

TEST_F(StateFileTest, SavesCompactlyAndLoadsBack)
{
    StateStore store;
    store.set("bin/game", StateEntry { true, 5, 1700000000, "ab" });
    ASSERT_TRUE(saveState(m_dir.path(), store));
    EXPECT_EQ(test::readFile(m_dir.file(kStateFileName)),
        R"({"bin/game":{"size":5,"mod":1700000000,"sha256":"ab"}})");

    store.set("data/\"quoted\" \\ name\n.pak", StateEntry { true, -1, -5, std::string(64, 'f') });
    store.set("big", StateEntry { true, INT64_MAX, INT64_MIN, "" });
    store.set("partial", StateEntry { true, 1, 2, std::nullopt });
    ASSERT_TRUE(saveState(m_dir.path(), store));
    const std::string saved = test::readFile(m_dir.file(kStateFileName));
    EXPECT_EQ(saved.find_first_of(" \n\t"), saved.find(" \\\\ "))
        << "no whitespace outside strings: " << saved;

    StateStore loaded = loadState(m_dir.path());
    ASSERT_EQ(loaded.size(), store.size());
    store.forEach([&loaded](const StateRecord& entry) {
        const std::string path(entry.path);
        ASSERT_TRUE(loaded.contains(path)) << path;
        const StateRecord back = loaded.at(path);
        EXPECT_TRUE(back.isObject) << path;
        EXPECT_EQ(back.size, entry.size) << path;
        EXPECT_EQ(back.mod, entry.mod) << path;
        EXPECT_EQ(back.sha256, entry.sha256) << path;
        EXPECT_EQ(back.raw, "") << path;
    });
    EXPECT_EQ(serializeState(loaded).size(), saved.size());
}

// The identity of the saved file: a write replaces it with a new one.
struct FileIdentity {
    ino_t inode = 0;
    timespec modified {};
    bool operator==(const FileIdentity& o) const
    {
        return inode == o.inode && modified.tv_sec == o.modified.tv_sec
            && modified.tv_nsec == o.modified.tv_nsec;
    }
};

FileIdentity identityOf(const std::string& path)
{
    struct stat st { };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return { st.st_ino, st.st_mtim };
}

TEST_F(StateFileTest, SavingWritesOnlyWhatChanged)
{
    const std::string file = m_dir.file(kStateFileName);
    const std::string saved = R"({"b":{"size":1,"mod":2,"sha256":"x"},"a":{"size":3,"mod":4,"sha256":"y"}})";
    test::writeFile(file, saved);

    StateStore store = loadState(m_dir.path());
    FileIdentity before = identityOf(file);
    ASSERT_TRUE(saveState(m_dir.path(), store));
    EXPECT_TRUE(identityOf(file) == before) << "a store that holds what the file holds is not written";

    store.set("c", StateEntry { true, 5, 6, "z" });
    store.erase("c");
    ASSERT_TRUE(saveState(m_dir.path(), store));
    EXPECT_FALSE(identityOf(file) == before) << "a changed store is written, even when changed back";
    EXPECT_EQ(test::readFile(file), saved) << "in the order the records were read";
    before = identityOf(file);
    ASSERT_TRUE(saveState(m_dir.path(), store));
    EXPECT_TRUE(identityOf(file) == before) << "once written, the same store is not written again";

    // Someone else replaced the file: saving puts the store's records back.
    test::writeFile(file + ".new", "{}");
    std::filesystem::rename(file + ".new", file);
    ASSERT_TRUE(saveState(m_dir.path(), store));
    EXPECT_EQ(test::readFile(file), saved);
    std::filesystem::remove(file);
    ASSERT_TRUE(saveState(m_dir.path(), store));
    EXPECT_EQ(test::readFile(file), saved) << "a deleted file is written again";

    // A file in any other shape than the saved one is rewritten in that shape at the next save.
    const std::vector<std::string> others = {
        R"({"b": {"size":1,"mod":2,"sha256":"x"}})",
        R"({"b":{"size":1,"mod":2,"sha256":"x"},"b":{"size":1,"mod":2,"sha256":"x"}})",
        R"({"b":{"size":1,"mod":2,"sha256":"x","extra":1}})",
    };
    for (const std::string& text : others) {
        test::writeFile(file, text);
        const FileIdentity read = identityOf(file);
        StateStore odd = loadState(m_dir.path());
        ASSERT_TRUE(saveState(m_dir.path(), odd));
        EXPECT_FALSE(identityOf(file) == read) << text;
        EXPECT_EQ(test::readFile(file), serializeState(odd)) << text;
    }
}

TEST_F(StateFileTest, KeepsRecordsOfOtherShapesAsRead)
{
    const std::string text
        = R"({"list":[1,2],"text":"s","nothing":null,"extra":{"size":1,"mod":2,"sha256":"a","note":true},)"
          R"("odd":{"size":"1","mod":2.0},"ok":{"size":3,"mod":4,"sha256":"b"}})";
    test::writeFile(m_dir.file(kStateFileName), text);
    StateStore store = loadState(m_dir.path());
    ASSERT_EQ(store.size(), 6u);
    EXPECT_FALSE(store.at("list").isObject);
    EXPECT_FALSE(store.at("nothing").isObject);
    EXPECT_TRUE(store.at("extra").isObject);
    EXPECT_EQ(store.at("extra").size, 1);
    EXPECT_EQ(store.at("extra").sha256, "a");
    EXPECT_FALSE(store.at("odd").size) << "a string is not a length";
    EXPECT_EQ(store.at("odd").mod, 2) << "a whole double is a time";
    EXPECT_FALSE(store.at("odd").sha256);

    ASSERT_TRUE(saveState(m_dir.path(), store));
    auto before = JsonValue::parse(text);
    auto after = JsonValue::parse(test::readFile(m_dir.file(kStateFileName)));
    ASSERT_TRUE(before && after);
    EXPECT_TRUE(*before == *after) << after->serialize();
    EXPECT_NE(test::readFile(m_dir.file(kStateFileName)).find(R"("mod":2.0)"), std::string::npos);
}

// The store as saved is read by a direct reader; every other spelling by the general parser.
// Both must give the same records, and the direct reader must refuse what is not JSON.
TEST_F(StateFileTest, SavedShapeAndOtherSpellingsReadAlike)
{
    const std::vector<std::string> texts = {
        R"({})",
        R"({"a":{"size":1,"mod":2,"sha256":"ab"}})",
        R"({"a":{"size":-0,"mod":-2,"sha256":""},"b/c d":{"size":9223372036854775807,"mod":0,"sha256":"é"}})",
        R"({"a":{"size":1,"mod":2,"sha256":"x"},"a":{"size":3,"mod":4,"sha256":"y"}})",
        "{\"dosya/\xc3\xa7\xc4\xb1\":{\"size\":1,\"mod\":2,\"sha256\":\"x\"}}\n",
        R"({"a":{"size":9223372036854775808,"mod":2,"sha256":"x"}})",
        R"({"a":{"size":1.5,"mod":2,"sha256":"x"}})",
        R"({"a":{"mod":2,"size":1,"sha256":"x"}})",
        // The direct reader has read "a" when "b" sends the whole text to the general parser.
        R"({"a":{"size":1,"mod":2,"sha256":"x"},"b":{"size":3,"mod":4,"sha256":"y","extra":1}})",
    };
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
        StateStore general = parseState(spaced(text));
        EXPECT_EQ(direct.size(), general.size()) << text;
        direct.forEach([&](const StateRecord& entry) {
            ASSERT_TRUE(general.contains(entry.path)) << text;
            const StateRecord other = general.at(entry.path);
            EXPECT_EQ(entry.size, other.size) << text;
            EXPECT_EQ(entry.mod, other.mod) << text;
            EXPECT_EQ(entry.sha256, other.sha256) << text;
            EXPECT_EQ(entry.raw.empty(), other.raw.empty()) << text;
        });
    }
    EXPECT_EQ(parseState(R"({"a":{"size":1,"mod":2,"sha256":"x"}})").at("a").raw, "");
    EXPECT_EQ(parseState(R"({"a":{"size":1,"mod":2,"sha256":"x"}})").at("a").sha256, "x");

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

// A store far larger than the reader's window (1 MiB) is read in pieces: records cross the
// window's edges, and one record is larger than the window. Read with the list it is checked
// against, the records of listed files share the list's texts and stay valid after everybody
// else has let the list go.
TEST_F(StateFileTest, LargeStoreReadInPiecesAndSharingTheList)
{
    StateStore written;
    std::string files;
    for (int i = 0; i < 30000; ++i) {
        const std::string path = "data/" + std::string(size_t(i % 97) + 1, 'p') + "/f" + std::to_string(i);
        const std::string sha = std::string(63, "0123456789abcdef"[i % 16]) + char('a' + i % 6);
        // The list changed a little since: a few files are new, a few digests differ, a few
        // records belong to files no longer listed.
        if (i % 1000 != 7) {
            written.set(path, StateEntry { true, i, 1700000000 + i, sha });
        }
        if (i % 1000 != 500) {
            files += files.empty() ? "" : ",";
            files += R"({"path":")" + path + R"(","url":"/f","size":1,"sha256":")"
                + (i % 1000 == 300 ? std::string(64, 'e') : sha) + R"("})";
        }
    }
    const std::string huge = "big/" + std::string(3 << 20, 'h');
    written.set(huge, StateEntry { true, 1, 2, "c" });
    written.set("last", StateEntry { true, 3, 4, "d" });
    ASSERT_TRUE(saveState(m_dir.path(), written));
    ASSERT_GT(test::readFile(m_dir.file(kStateFileName)).size(), size_t(4) << 20);

    ManifestPtr list = parseManifest(R"({"run":"data/x","files":[)" + files + "]}");
    ASSERT_TRUE(list);
    const std::string firstPath(list->files[0].path());
    StateStore plain = loadState(m_dir.path());
    StateStore shared = loadState(m_dir.path(), list);
    list.reset();
    for (const StateStore* store : { &plain, &shared }) {
        ASSERT_EQ(store->size(), written.size());
        ASSERT_TRUE(store->sameAs()) << "read as saved";
        written.forEach([store](const StateRecord& entry) {
            const std::optional<StateRecord> back = store->find(entry.path);
            ASSERT_TRUE(back) << entry.path.substr(0, 40);
            EXPECT_EQ(back->path, entry.path);
            EXPECT_EQ(back->size, entry.size) << entry.path.substr(0, 40);
            EXPECT_EQ(back->mod, entry.mod) << entry.path.substr(0, 40);
            EXPECT_EQ(back->sha256, entry.sha256) << entry.path.substr(0, 40);
        });
        EXPECT_EQ(serializeState(*store), test::readFile(m_dir.file(kStateFileName)));
    }

    // The first record's texts are the list's own (kept alive by the store), not copies.
    ManifestPtr again = parseManifest(R"({"run":"data/x","files":[)" + files + "]}");
    StateStore sharing = loadState(m_dir.path(), again);
    EXPECT_EQ(sharing.at(firstPath).path.data(), again->files[0].path().data());
    EXPECT_EQ(sharing.at(firstPath).sha256->data(), again->files[0].sha256().data());
}

// The records a run adds for the files of its list (no store on disk yet, as at a first install)
// share the list's path and digest texts instead of copying them, but never a digest spelt
// otherwise than the one computed, nor the texts of another list; they stay valid after the run
// lets the list go, and save and read back as written.
TEST_F(StateFileTest, RecordsAddedForListedFilesShareItsTexts)
{
    const std::string upper(64, 'A'), lower(64, 'a'), other(64, 'b');
    ManifestPtr list = parseManifest(R"({"run":"x","files":[{"path":"x","url":"/x","size":1,"sha256":")"
        + upper + R"("},{"path":"d/y","url":"/y","size":2,"sha256":")" + other + R"("}]})");
    ManifestPtr another = parseManifest(
        R"({"run":"z","files":[{"path":"z","url":"/z","size":3,"sha256":")" + other + R"("}]})");
    ASSERT_TRUE(list && another);
    StateStore store = loadState(m_dir.path(), list);
    ASSERT_TRUE(store.empty());
    store.set(list->files[0], StateEntry { true, 1, 10, lower });
    store.set(list->files[1], StateEntry { true, 2, 20, other });
    store.set(another->files[0], StateEntry { true, 3, 30, other });
    store.set(list->files[1], StateEntry { true, 2, 21, other }); // replaced where it stands

    EXPECT_EQ(store.at("d/y").path.data(), list->files[1].path().data());
    EXPECT_EQ(store.at("d/y").sha256->data(), list->files[1].sha256().data());
    EXPECT_EQ(store.at("x").path.data(), list->files[0].path().data());
    EXPECT_NE(store.at("z").path.data(), another->files[0].path().data())
        << "another list's texts are copied";
    EXPECT_NE(store.at("z").sha256->data(), another->files[0].sha256().data());
    list.reset();
    another.reset();

    const std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> expected
        = { { "x", 1, 10, lower }, { "d/y", 2, 21, other }, { "z", 3, 30, other } };
    ASSERT_TRUE(saveState(m_dir.path(), store));
    const StateStore back = loadState(m_dir.path());
    for (const StateStore* s : { static_cast<const StateStore*>(&store), &back }) {
        ASSERT_EQ(s->size(), expected.size());
        for (const auto& [path, size, mod, sha] : expected) {
            const StateRecord record = s->at(path);
            EXPECT_EQ(record.size, size) << path;
            EXPECT_EQ(record.mod, mod) << path;
            EXPECT_EQ(record.sha256, sha) << path << ": the digest computed, as spelt";
        }
    }
}

// A store read against the list it is checked with, whose records repeat a path or leave the
// list's order: one record a path, the last one read, and each found where it is asked for.
TEST_F(StateFileTest, RepeatedRecordsReadAgainstTheListKeepTheLastOne)
{
    auto record = [](const char* path, int size) {
        return "\"" + std::string(path) + R"(":{"size":)" + std::to_string(size)
            + R"(,"mod":5,"sha256":"aa"})";
    };
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> records;
        std::vector<std::pair<const char*, int>> expected; // path and size, in store order
    };
    const Case cases[] = {
        { "in list order", { { "a", 1 }, { "b", 2 }, { "c", 3 } }, { { "a", 1 }, { "b", 2 }, { "c", 3 } } },
        { "a listed path again at the end", { { "a", 1 }, { "b", 2 }, { "a", 9 } },
            { { "a", 9 }, { "b", 2 } } },
        { "out of order, then repeated", { { "c", 3 }, { "a", 1 }, { "c", 8 }, { "b", 2 } },
            { { "c", 8 }, { "a", 1 }, { "b", 2 } } },
        { "an unlisted path between", { { "a", 1 }, { "z", 4 }, { "b", 2 }, { "z", 7 }, { "b", 6 } },
            { { "a", 1 }, { "z", 7 }, { "b", 6 } } },
        { "a path far ahead in the list, met again in order",
            { { "p19", 4 }, { "a", 1 }, { "b", 2 }, { "c", 3 }, { "p10", 6 }, { "p19", 5 } },
            { { "p19", 5 }, { "a", 1 }, { "b", 2 }, { "c", 3 }, { "p10", 6 } } },
    };
    // a, b, c, p03 ... p19: a record more than a few files ahead of the last one found is not
    // looked for in the list.
    std::string files;
    for (int i = 0; i < 20; ++i) {
        const std::string path
            = i < 3 ? std::string(1, char('a' + i)) : "p" + std::to_string(i / 10) + std::to_string(i % 10);
        files += std::string(files.empty() ? "" : ",") + R"({"path":")" + path
            + R"(","url":"/f","size":1,"sha256":"aa"})";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = "{";
        for (const auto& [path, size] : c.records)
            bytes += (bytes.size() > 1 ? "," : "") + record(path, size);
        test::writeFile(m_dir.file(kStateFileName), bytes + "}");
        ManifestPtr list = parseManifest(R"({"run":"a","files":[)" + files + "]}");
        ASSERT_TRUE(list);
        StateStore store = loadState(m_dir.path(), list);
        ASSERT_EQ(store.size(), c.expected.size());
        EXPECT_EQ(bool(store.sameAs()), c.records.size() == c.expected.size()) << "read as saved";
        std::vector<std::pair<std::string, int64_t>> order;
        store.forEach(
            [&](const StateRecord& r) { order.emplace_back(std::string(r.path), r.size.value_or(-1)); });
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(order[i].first, c.expected[i].first);
            EXPECT_EQ(order[i].second, c.expected[i].second);
            // Asked out of order too, so that the index is what finds it.
            const auto& [path, size] = c.expected[c.expected.size() - 1 - i];
            const std::optional<StateRecord> found = store.find(path);
            ASSERT_TRUE(found) << path;
            EXPECT_EQ(found->size, size) << path;
        }
        EXPECT_FALSE(store.find("d"));
        EXPECT_TRUE(store.erase(c.expected.back().first));
        EXPECT_FALSE(store.find(c.expected.back().first));
        EXPECT_EQ(store.size(), c.expected.size() - 1);
    }
}

} // namespace
} // namespace tarvo2
