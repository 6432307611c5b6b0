/*
 * Exercises parseManifest, the release-list reader, against JSON texts assembled by small helpers.
 * body wraps one files entry and some top-level members, goodFile builds an entry that passes
 * every check, and manifestWith parses a whole list. The tests check several things: which fields
 * a Manifest and each FileEntry expose, how exec, chunks and size values are read, which lists are
 * refused with the one shared error text, and whether the Kept and TextsOnly byte modes yield the
 * same entries. listChangedTo and isContentAddressed are tested last, on manifests made by the
 * same helpers.
 */
#include "core/release/manifest.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvo2 {
namespace {

// A 64-character lowercase hex digest used as the sha256 of every entry goodFile builds, so those
// entries carry a digest of the full length.
const std::string kSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A manifest body with one replaceable file entry and replaceable top-level members.
std::string body(const std::string& file, const std::string& top = R"("run":"bin/game")")
{
    // With the default top this gives {"run":"bin/game","files":[X]}, because run is the one
    // member a valid list needs besides files.
    return "{" + top + R"(,"files":[)" + file + "]}";
}

// The entry's path matches the default run, and its url has the /pack/ form with 32 hex digits, so
// it is content-addressed. extra is spliced in just before the closing brace and must begin with a
// comma, as in goodFile(R"(,"exec":1)").
std::string goodFile(const std::string& extra = "")
{
    return R"({"path":"bin/game","url":"/pack/0123456789abcdef0123456789abcdef.bin","size":4,"sha256":")"
        + kSha + "\"" + extra + "}";
}

// Parses one list that holds every known member, an unknown member with nested values and two
// entries. It checks that values come back as given: version and launcher stay raw JSON values,
// sha256 keeps its case and its length, and a size spelled 1e1 reads as 10.
TEST(ParseManifest, ReadsEveryField)
{
    const std::string text = R"({
        "version": "2026.12.1",
        "run": "Tarvo2.app/Contents/MacOS/Tarvo2",
        "launcher": {"url": "/download/launcher.zip", "size": 100, "sha256": "AB"},
        "unknown": {"nested": [1, 2, {"x": null}]},
        "files": [
            {"path": "Tarvo2.app/Contents/MacOS/Tarvo2", "url": "/pack/0123456789abcdef0123456789abcdef.bin",
             "size": 1234, "sha256": "ABC", "exec": true, "mode": "ignored"},
            {"path": "data/a b.pak", "url": "/files/data/a%20b.pak", "size": 1e1, "sha256": "short"}
        ]
    })";
    // error starts non-empty, so the check below shows that a successful parse clears it rather
    // than leaving it untouched.
    std::string error = "stale";
    ManifestPtr manifest = parseManifest(text, &error);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(error, "");
    ASSERT_TRUE(manifest->version);
    EXPECT_EQ(manifest->version->asString(), "2026.12.1");
    EXPECT_EQ(manifest->run, "Tarvo2.app/Contents/MacOS/Tarvo2");
    ASSERT_TRUE(manifest->launcher);
    // launcher is kept as a JSON value and read through find, not turned into fields of its own.
    EXPECT_EQ(manifest->launcher->find("sha256")->asString(), "AB");
    ASSERT_EQ(manifest->files.size(), 2u);

    const FileEntry& first = manifest->files[0];
    EXPECT_EQ(first.path(), "Tarvo2.app/Contents/MacOS/Tarvo2");
    EXPECT_EQ(first.url(), "/pack/0123456789abcdef0123456789abcdef.bin");
    EXPECT_EQ(first.size(), 1234);
    // sizeDouble gives the same length as a double; the size tests below compare both forms.
    EXPECT_EQ(first.sizeDouble(), 1234.0);
    EXPECT_EQ(first.sha256(), "ABC") << "kept as given; case is handled when comparing";
    // The second entry has no exec member and reads false, so a missing exec means not executable.
    EXPECT_TRUE(first.exec());

    const FileEntry& second = manifest->files[1];
    EXPECT_EQ(second.path(), "data/a b.pak");
    EXPECT_EQ(second.size(), 10) << "a whole number in any spelling";
    EXPECT_EQ(second.sizeDouble(), 10.0);
    EXPECT_EQ(second.sha256(), "short") << "a digest of the wrong length is accepted";
    EXPECT_FALSE(second.exec());
}

// Texts with escapes are unescaped; keys are compared unescaped; repeated keys keep the last
// value; the entries stay valid for as long as the manifest, wherever their texts came from.
TEST(ParseManifest, EscapesAndRepeatedKeys)
{
    {
        // This list holds two files members. The first has an escaped key, an escaped path and a
        // repeated url, and it is dropped as a whole because the later files member replaces it.
        ManifestPtr manifest
            = parseManifest(R"({"run":"bin/game","files":[)"
                            R"({"p\u0061th":"data/\"q\" \u00fc.pak","url":"/files/x","url":"/files/y",)"
                            R"("size":1,"sha256":"a\/b"},)"
                            R"({"path":"plain","url":"/u","size":2,"sha256":"c"}],)"
                            R"("files":[{"path":"last","url":"/l","size":3,"sha256":"d"},)"
                            R"({"path":"two\u0020words","url":"/t","size":4,"sha256":"e"}]})");
        ASSERT_TRUE(manifest);
        ASSERT_EQ(manifest->files.size(), 2u) << "the second files member replaces the first";
        EXPECT_EQ(manifest->files[0].path(), "last");
        EXPECT_EQ(manifest->files[1].path(), "two words");

        ManifestPtr first
            = parseManifest(R"({"run":"bin/game","files":[)"
                            R"({"p\u0061th":"data/\"q\" \u00fc.pak","url":"/files/x","url":"/files/y",)"
                            R"("size":1,"sha256":"a\/b"}]})");
        ASSERT_TRUE(first);
        ASSERT_EQ(first->files.size(), 1u);
        EXPECT_EQ(first->files[0].path(), "data/\"q\" \u00fc.pak");
        EXPECT_EQ(first->files[0].url(), "/files/y");
        EXPECT_EQ(first->files[0].sha256(), "a/b");
    }
    // An entry made on its own keeps its texts, in every copy, moved or assigned, for as long as
    // one of them lives.
    FileEntry last;
    std::vector<FileEntry> copies;
    {
        // The constructor takes path, url, size, sha256, exec and chunks; the entries pushed below
        // pass only the first four.
        const FileEntry own(std::string("made/") + "here", std::string("/u"), 7, std::string(64, 'f'), true,
            "/index/0123456789abcdef0123456789abcdef.bin");
        FileEntry copy = own;
        FileEntry moved = std::move(copy);
        // copies starts with three copies of moved. Then 100 more entries alternate: odd i copies
        // own, and even i builds a fresh entry whose path is i p's and whose size is i. So index 3
        // comes from i=0 with an empty path, index 4 holds own, and index 5 comes from i=2 with
        // path pp and size 2.
        copies.assign(3, moved);
        for (int i = 0; i < 100; ++i)
            copies.push_back(i % 2 ? own : FileEntry(std::string(i, 'p'), "/v", i, "sha"));
        // last copies copies[1] before it is overwritten. Every container outlives own, copy and
        // moved, which die when the block closes, so the loop below shows the texts survive their
        // sources.
        last = copies[1];
        copies[1] = copies[2]; // over an entry that shares the same texts
        copies[2] = FileEntry(); // and one with none
    }
    // All four hold own's texts: last, the untouched copies[0], copies[1] after assignment from
    // copies[2], and copies[4], pushed for i=1.
    for (const FileEntry* entry : { &last, &copies[0], &copies[1], &copies[4] }) {
        EXPECT_EQ(entry->path(), "made/here");
        EXPECT_EQ(entry->url(), "/u");
        EXPECT_EQ(entry->size(), 7);
        EXPECT_EQ(entry->sizeDouble(), 7.0);
        EXPECT_EQ(entry->sha256(), std::string(64, 'f'));
        EXPECT_TRUE(entry->exec());
        EXPECT_EQ(entry->chunks(), "/index/0123456789abcdef0123456789abcdef.bin");
    }
    // copies[2] was assigned a default entry, and copies[3] came from i=0, whose path has zero
    // characters.
    EXPECT_EQ(copies[2].path(), "");
    EXPECT_EQ(copies[3].path(), "");
    EXPECT_EQ(copies[5].path(), "pp");
    EXPECT_EQ(copies[5].size(), 2);
}

// With only run and files, version and launcher stay empty pointers. A member that is present
// stays present even when it is null or not an object, so absence and null can be told apart.
TEST(ParseManifest, OptionalMembersStayAbsent)
{
    ManifestPtr manifest = parseManifest(body(goodFile()));
    ASSERT_TRUE(manifest);
    EXPECT_FALSE(manifest->version);
    EXPECT_FALSE(manifest->launcher);

    manifest = parseManifest(body(goodFile(), R"("run":"bin/game","version":null,"launcher":"x")"));
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(manifest->version) << "a null version is present";
    EXPECT_TRUE(manifest->version->isNull());
    ASSERT_TRUE(manifest->launcher);
    EXPECT_TRUE(manifest->launcher->isString());
}

// The cases show the exec rule, and none of them refuses the list. true and any nonzero number
// read true, including fractions, negatives and a value beyond 64 bits. The strings "true" and "1"
// read true and every other string reads false. null, arrays and objects read false.
TEST(ParseManifest, ReadsExecFlag)
{
    struct Case {
        std::string value;
        bool exec;
    };
    const std::vector<Case> cases = {
        { "true", true },
        { "false", false },
        { "1", true },
        { "0", false },
        { "-1", true },
        { "0.0", false },
        { "0.5", true },
        { "18446744073709551615", true },
        { R"("true")", true },
        { R"("1")", true },
        { R"("false")", false },
        { R"("0")", false },
        { R"("yes")", false },
        { R"("")", false },
        { "null", false },
        { "[]", false },
        { "{}", false },
    };
    for (const Case& c : cases) {
        // goodFile splices ,"exec":value into the only entry, so files[0] is the entry under test.
        ManifestPtr manifest = parseManifest(body(goodFile(R"(,"exec":)" + c.value)));
        ASSERT_TRUE(manifest) << c.value;
        EXPECT_EQ(manifest->files[0].exec(), c.exec) << "exec " << c.value;
    }
}

// `chunks` names the file's chunk index when it has the index url's form; anything else is
// ignored (the file is then fetched whole), as launchers that know no chunks ignore the member.
TEST(ParseManifest, ReadsChunkIndexUrl)
{
    // The upper-case hex digits are kept as given, so the expected chunks value is index itself.
    const std::string index = "/index/0123456789abcdef0123456789ABCDEF.bin";
    struct Case {
        std::string extra;
        std::string chunks;
    };
    // Only a string of the form /index/ + 32 hex digits + .bin is taken. The cases cover 31
    // digits, the /pack/ prefix, an absolute url, a number, an object, null, repeated keys where
    // the last value decides, and escaped slashes that read as the plain form.
    const std::vector<Case> cases = {
        { R"(,"chunks":")" + index + "\"", index }, { "", "" },
        { R"(,"chunks":"/index/0123456789abcdef0123456789abcde.bin")", "" }, // 31 digits
        { R"(,"chunks":"/pack/0123456789abcdef0123456789abcdef.bin")", "" },
        { R"(,"chunks":"https://cdn.example/index/0123456789abcdef0123456789abcdef.bin")", "" },
        { R"(,"chunks":42)", "" }, { R"(,"chunks":{"url":")" + index + "\"}", "" },
        { R"(,"chunks":null)", "" },
        { R"(,"chunks":")" + index + R"(","chunks":7)", "" }, // the last one counts
        { R"(,"chunks":7,"chunks":")" + index + "\"", index },
        { R"(,"chunks":"\/index\/0123456789abcdef0123456789ABCDEF.bin")", index }, // escapes are read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        ManifestPtr manifest = parseManifest(body(goodFile(c.extra)));
        ASSERT_TRUE(manifest);
        EXPECT_EQ(manifest->files[0].chunks(), c.chunks);
    }
    // Damaged JSON inside the member is damaged JSON all the same.
    EXPECT_FALSE(parseManifest(body(goodFile(R"(,"chunks":[1,)"))));
    // An entry made by hand keeps its own copy.
    std::string url = index;
    // The entry is built from url, then url is overwritten in place with x's of the same length. A
    // chunks value that still equals index shows the entry does not refer to the caller's string.
    const FileEntry entry("a", "/pack/x", 1, "00", false, url);
    url.assign(url.size(), 'x');
    EXPECT_EQ(entry.chunks(), index);
}

// A length is a whole number of bytes from 0 to 2^53, in any spelling JSON has for one; the
// others are refused with the broken lists below.
TEST(ParseManifest, ReadsSizesAsWholeBytes)
{
    struct Case {
        std::string value;
        int64_t size;
    };
    // kMaxFileSize is the top of the range, 2^53 = 9007199254740992, reached here in both integer
    // and exponent spelling. -0 and -0.0 read as 0, and 4.0 and 1e3 as the whole numbers 4 and
    // 1000.
    const std::vector<Case> cases = {
        { "0", 0 },
        { "-0", 0 },
        { "-0.0", 0 },
        { "4.0", 4 },
        { "1e3", 1000 },
        { "9007199254740992", kMaxFileSize },
        { "9.007199254740992e15", kMaxFileSize },
    };
    for (const Case& c : cases) {
        // The entry has exactly one size member, placed last, so the value under test reaches the
        // parser as written.
        std::string file = R"({"path":"a","url":"/a","sha256":"x","size":)" + c.value + "}";
        ManifestPtr manifest = parseManifest(body(file));
        ASSERT_TRUE(manifest) << c.value;
        EXPECT_EQ(manifest->files[0].size(), c.size) << c.value;
        EXPECT_EQ(manifest->files[0].sizeDouble(), double(c.size)) << c.value;
    }
}

// Each case must fail in both byte modes and leave the one shared error text. Launcher-owned
// paths, tested further down, add the file's name to that text.
TEST(ParseManifest, RefusesBrokenLists)
{
    // A files member with one valid entry, for the cases that vary only run.
    const std::string kGoodFiles = R"("files":[)" + goodFile() + "]";
    struct Case {
        const char* why;
        std::string text;
    };
    // In order, the list covers: malformed JSON and wrong top-level shapes; a run that is missing,
    // mistyped, empty, absolute, or holds .., a colon or a backslash; entries missing or mistyping
    // members; sizes outside whole bytes 0 to 2^53; the path and url rules, where a url must begin
    // with a single slash and hold no @ or backslash; JSON errors inside ignored members, which
    // are still parsed; 100000 levels of nesting; and one spelling per path, including duplicates
    // after unescaping and a file listed where another needs a folder.
    const std::vector<Case> cases = {
        { "not JSON", "<html>503</html>" },
        { "empty body", "" },
        { "truncated", body(goodFile()).substr(0, 60) },
        { "trailing garbage", body(goodFile()) + " x" },
        { "top level is an array", "[" + goodFile() + "]" },
        { "top level is a string", R"("files")" },
        { "files missing", R"({"run":"bin/game"})" },
        { "files empty", R"({"run":"bin/game","files":[]})" },
        { "files is an object", R"({"run":"bin/game","files":{"a":)" + goodFile() + "}}" },
        { "run missing", "{" + kGoodFiles + "}" },
        { "run not a string", R"({"run":5,)" + kGoodFiles + "}" },
        { "run empty", R"({"run":"",)" + kGoodFiles + "}" },
        { "run absolute", R"({"run":"/bin/game",)" + kGoodFiles + "}" },
        { "run with ..", R"({"run":"bin/../../game",)" + kGoodFiles + "}" },
        { "run with colon", R"({"run":"C:game",)" + kGoodFiles + "}" },
        { "run with backslash", R"({"run":"bin\\game",)" + kGoodFiles + "}" },
        { "entry not an object", body(R"("bin/game")") },
        { "second entry not an object", body(goodFile() + ",null") },
        { "path missing", body(R"({"url":"/a","size":1,"sha256":"x"})") },
        { "url missing", body(R"({"path":"a","size":1,"sha256":"x"})") },
        { "size missing", body(R"({"path":"a","url":"/a","sha256":"x"})") },
        { "sha256 missing", body(R"({"path":"a","url":"/a","size":1})") },
        { "size a string", body(R"({"path":"a","url":"/a","size":"1","sha256":"x"})") },
        { "size null", body(R"({"path":"a","url":"/a","size":null,"sha256":"x"})") },
        // A length that is not a whole number of bytes up to 2^53 would let the space check add
        // up to less than the download needs (a negative subtracts, a huge one wraps).
        { "size negative", body(R"({"path":"a","url":"/a","size":-29000000,"sha256":"x"})") },
        { "size minus one", body(R"({"path":"a","url":"/a","size":-1,"sha256":"x"})") },
        { "size a fraction", body(R"({"path":"a","url":"/a","size":4.5,"sha256":"x"})") },
        { "size a small fraction", body(R"({"path":"a","url":"/a","size":0.001,"sha256":"x"})") },
        { "size negative fraction", body(R"({"path":"a","url":"/a","size":-3.5,"sha256":"x"})") },
        { "size 2^53+1", body(R"({"path":"a","url":"/a","size":9007199254740993,"sha256":"x"})") },
        { "size 2^63-1", body(R"({"path":"a","url":"/a","size":9223372036854775807,"sha256":"x"})") },
        { "size 2^64-1", body(R"({"path":"a","url":"/a","size":18446744073709551615,"sha256":"x"})") },
        { "size beyond 64 bits",
            body(R"({"path":"a","url":"/a","size":36893488147419103232,"sha256":"x"})") },
        { "size 1e30", body(R"({"path":"a","url":"/a","size":1e30,"sha256":"x"})") },
        { "size -1e30", body(R"({"path":"a","url":"/a","size":-1e30,"sha256":"x"})") },
        { "size 1e16", body(R"({"path":"a","url":"/a","size":1e16,"sha256":"x"})") },
        { "two sizes of 2^63-1",
            body(R"({"path":"a","url":"/a","size":9223372036854775807,"sha256":"x"},)"
                 R"({"path":"b","url":"/b","size":9223372036854775807,"sha256":"x"})") },
        { "a good size, then a negative one",
            body(R"({"path":"a","url":"/a","size":30000000,"sha256":"x"},)"
                 R"({"path":"b","url":"/b","size":-29000000,"sha256":"x"})") },
        { "sha256 a number", body(R"({"path":"a","url":"/a","size":1,"sha256":12})") },
        { "path a number", body(R"({"path":1,"url":"/a","size":1,"sha256":"x"})") },
        { "url an array", body(R"({"path":"a","url":["/a"],"size":1,"sha256":"x"})") },
        { "path absolute", body(R"({"path":"/etc/passwd","url":"/a","size":1,"sha256":"x"})") },
        { "path with ..", body(R"({"path":"a/../../b","url":"/a","size":1,"sha256":"x"})") },
        { "path with colon", body(R"({"path":"a:b","url":"/a","size":1,"sha256":"x"})") },
        { "path empty", body(R"({"path":"","url":"/a","size":1,"sha256":"x"})") },
        { "url relative", body(R"({"path":"a","url":"pack/a.bin","size":1,"sha256":"x"})") },
        { "url protocol-relative", body(R"({"path":"a","url":"//evil.example/a","size":1,"sha256":"x"})") },
        { "url with at sign", body(R"({"path":"a","url":"/a@evil.example","size":1,"sha256":"x"})") },
        { "url with backslash", body(R"({"path":"a","url":"/a\\b","size":1,"sha256":"x"})") },
        { "url absolute", body(R"({"path":"a","url":"https://evil.example/a","size":1,"sha256":"x"})") },
        { "bad entry after many good ones", body(goodFile() + "," + goodFile() + R"(,{"path":"a"})") },
        { "invalid JSON inside an ignored member", body(goodFile(), R"("run":"bin/game","extra":[1 2])") },
        { "bad atom in an ignored member", body(goodFile(), R"("run":"bin/game","extra":tru)") },
        { "bad null in an ignored entry member", body(goodFile(R"(,"mode":nul)")) },
        { "bad number in an ignored entry member", body(goodFile(R"(,"mtime":1e999)")) },
        { "bad escape in an ignored string", body(goodFile(R"(,"note":"\x")")) },
        { "bad escape in a key", body(goodFile(R"(,"\q":1)")) },
        { "bad escape in the path", body(R"({"path":"a\qb","url":"/a","size":1,"sha256":"x"})") },
        { "control character in the path",
            body("{\"path\":\"a\tb\",\"url\":\"/a\",\"size\":1,\"sha256\":\"x\"}") },
        { "unclosed entry", R"({"run":"bin/game","files":[{"path":"a","url":"/a","size":1,"sha256":"x"]})" },
        { "second document", body(goodFile()) + body(goodFile()) },
        { "nesting deeper than a parser allows",
            body(goodFile(),
                R"("run":"bin/game","extra":)" + std::string(100000, '[') + std::string(100000, ']')) },
        { "invalid UTF-8",
            body(goodFile(),
                "\"run\":\"bin/g\xff"
                "ame\"") },
        // One spelling per file: every other spelling of a path is refused, and so is a file
        // listed twice or listed where another listed file needs a folder.
        { "path with a dot component", body(R"({"path":"./bin/game","url":"/a","size":1,"sha256":"x"})") },
        { "path with an empty component", body(R"({"path":"bin//game","url":"/a","size":1,"sha256":"x"})") },
        { "path ending in a slash", body(R"({"path":"bin/game/","url":"/a","size":1,"sha256":"x"})") },
        { "path with an escaped NUL",
            body(R"({"path":"bin/game\u0000x","url":"/a","size":1,"sha256":"x"})") },
        { "path with an escaped line feed",
            body(R"({"path":"bin/ga\nme","url":"/a","size":1,"sha256":"x"})") },
        { "run with an escaped NUL", body(goodFile(), R"("run":"bin/game\u0000x")") },
        { "the same path twice", body(goodFile() + "," + goodFile()) },
        { "the same path twice, one escaped",
            body(goodFile() + R"(,{"path":"bin\/g\u0061me","url":"/a","size":1,"sha256":"x"})") },
        { "a file and a path below it",
            body(goodFile() + R"(,{"path":"bin/game/x","url":"/a","size":1,"sha256":"x"})") },
        { "a path below a file listed later",
            body(R"({"path":"bin","url":"/a","size":1,"sha256":"x"},)" + goodFile()) },
    };
    for (const Case& c : cases) {
        // Kept keeps the body as received and TextsOnly keeps only the entries' texts; a refusal
        // must be the same in both.
        for (const ListBytes bytes : { ListBytes::Kept, ListBytes::TextsOnly }) {
            std::string error;
            EXPECT_FALSE(parseManifest(c.text, &error, bytes)) << c.why;
            EXPECT_EQ(error, "dosya listesi bozuk") << c.why;
        }
    }
    // With a null error pointer, a refused list still returns null and has nowhere to write the
    // reason.
    EXPECT_FALSE(parseManifest("[]", nullptr)) << "no out-parameter";

    // A release may not list the launcher's own files, nor anything below them: the reason names
    // the file.
    for (const std::string file :
        { "launcher-state.json", "last-update.txt", "launcher-self.json", "launcher-state.json/x" }) {
        // Each launcher-owned name is appended as a second entry after a good one, so the refusal
        // comes from the name alone.
        std::string error;
        EXPECT_FALSE(parseManifest(
            body(goodFile() + R"(,{"path":")" + file + R"(","url":"/a","size":1,"sha256":"x"})"), &error))
            << file;
        // The reason quotes the first path component. find returns npos when there is no slash,
        // and substr then keeps the whole name; launcher-state.json/x is cut to
        // launcher-state.json.
        EXPECT_EQ(error,
            "dosya listesi bozuk: \"" + file.substr(0, file.find('/')) + "\" launcher'ın kendi dosyası")
            << file;
    }
    // Names that only resemble them are the game's own.
    for (const char* file :
        { "data/launcher-state.json", "launcher-state.json.bak", "vurek2.cfg", "log.txt", "data/pak.part" })
        EXPECT_TRUE(parseManifest(body(
            goodFile() + R"(,{"path":")" + std::string(file) + R"(","url":"/a","size":1,"sha256":"x"})")))
            << file;
    // 900 nested brackets in an ignored member are accepted while 100000 are refused, so the
    // parser's depth limit lies between the two.
    EXPECT_TRUE(parseManifest(
        body(goodFile(), R"("run":"bin/game","extra":)" + std::string(900, '[') + std::string(900, ']'))))
        << "deep nesting within the parser's limit is valid JSON";
}

// A list read keeping only its files' texts reads as the same list as one that keeps its bytes,
// whatever the order of the members, their spaces, escapes, repeated keys and ignored members,
// and however large the list (the memory behind the texts is given back while it is read).
TEST(ParseManifest, KeepingOnlyTheTextsReadsTheSameList)
{
    // entry(i) spells entry i in one of five ways, chosen by i % 5. path groups files 1000 to a
    // folder, url pads n with a's to 32 characters, and sha is 56 copies of one hex digit, then
    // e's, then n.
    auto entry = [](int i) {
        const std::string n = std::to_string(i);
        // For i=12, n is "12" and the padding is 8 - 2 = 6 e's. sha is 56 copies of
        // "0123456789abcdef"[12], which is 'c', followed by eeeeee12: 64 characters in all, as for
        // any n shorter than 8 digits.
        const std::string sha
            = std::string(56, "0123456789abcdef"[i % 16]) + std::string(8 - n.size() % 8, 'e') + n;
        const std::string path = "data/zone_" + std::to_string(i / 1000) + "/file_" + n + ".pak";
        // 32 - n.size() a's plus n's digits make 32 hex characters, so every entry's url is
        // content-addressed.
        const std::string url = "/pack/" + std::string(32 - n.size(), 'a') + n + ".bin";
        switch (i % 5) {
        case 0:
            return R"({"path":")" + path + R"(","url":")" + url + R"(","size":)" + n + R"(,"sha256":")" + sha
                + "\"}";
        case 1: // another order, spaces, an ignored member and a chunk index
            return R"({ "sha256" : ")" + sha
                + R"(" , "chunks": "/index/0123456789abcdef0123456789abcdef.bin", )"
                  R"("note": {"x": [1, "two"]}, "size": )"
                + n + R"(, "url": ")" + url + R"(", "path": ")" + path + "\" }";
        case 2: // an escaped path, exec as text
            return R"({"path":"data\/zone_)" + std::to_string(i / 1000) + "/file_" + n
                + R"(.pak","exec":"true","url":")" + url + R"(","size":)" + n + R"(,"sha256":")" + sha
                + "\"}";
        case 3: // repeated keys keep the last value
            // size 1 then n means n must win, and the later url replaces /files/old. chunks 7 is
            // not a string and is ignored.
            return R"({"url":"/files/old","path":")" + path + R"(","url":")" + url + R"(","size":1,"size":)"
                + n + R"(,"sha256":")" + sha + R"(","chunks":7})";
        default: // a chunk index that is not one's url is ignored
            return R"({"path":")" + path + R"(","url":")" + url + R"(","size":)" + n + R"(,"sha256":")" + sha
                + R"(","chunks":"/index/nothex.bin","exec":1})";
        }
    };
    // run names entry 0's path, which every list has. The members before and after files, serial
    // among them, must read the same in both modes.
    auto list = [&](int count) {
        std::string text
            = R"({"version":"v","run":"data/zone_0/file_0.pak","launcher":{"url":"/l.zip"},"files":[)";
        for (int i = 0; i < count; ++i)
            text += (i ? ",\n" : "") + entry(i);
        return text + R"(],"serial":3,"after":[true,false]})";
    };
    // list(40000) spreads entries over 40 folders, zone_0 to zone_39. The last text is the list
    // with two files members, where only the second one counts.
    for (const std::string& text : { list(1), list(7), list(40000),
             std::string(R"({"run":"bin/game",)"
                         R"("files":[{"p\u0061th":"data/\"q\" \u00fc.pak","url":"/files/x","url":"/files/y",)"
                         R"("size":1,"sha256":"a\/b"},{"path":"plain","url":"/u","size":2,"sha256":"c"}],)"
                         R"("files":[{"path":"last","url":"/l","size":3,"sha256":"d"},)"
                         R"({"path":"two\u0020words","url":"/t","size":4,"sha256":"e"}]})") }) {
        const ManifestPtr kept = parseManifest(text, nullptr, ListBytes::Kept);
        const ManifestPtr texts = parseManifest(text, nullptr, ListBytes::TextsOnly);
        ASSERT_TRUE(kept);
        ASSERT_TRUE(texts);
        EXPECT_EQ(kept->body, text) << "the bytes as they came";
        // In TextsOnly mode the body must come out shorter than the text received.
        EXPECT_LT(texts->body.size(), text.size());
        EXPECT_EQ(texts->run, kept->run);
        EXPECT_EQ(texts->serial, kept->serial);
        // version and launcher compare equal with == between modes, whether both are present, as
        // in the generated lists, or both absent, as in the last text.
        EXPECT_TRUE(texts->version == kept->version);
        EXPECT_TRUE(texts->launcher == kept->launcher);
        ASSERT_EQ(texts->files.size(), kept->files.size());
        for (size_t i = 0; i < kept->files.size(); ++i) {
            const FileEntry& a = kept->files[i];
            const FileEntry& b = texts->files[i];
            ASSERT_EQ(b.path(), a.path()) << i;
            ASSERT_EQ(b.url(), a.url()) << i;
            ASSERT_EQ(b.size(), a.size()) << i;
            ASSERT_EQ(b.sha256(), a.sha256()) << i;
            ASSERT_EQ(b.exec(), a.exec()) << i;
            ASSERT_EQ(b.chunks(), a.chunks()) << i;
        }
    }
}

// Parses a list with the given top members whose files are goodFile plus files - 1 one-byte
// entries at data/1, data/2 and so on. A list that fails is reported with its top members, and the
// null pointer is still returned.
ManifestPtr manifestWith(const std::string& top, int files = 1)
{
    std::string list = goodFile();
    for (int i = 1; i < files; ++i)
        list += R"(,{"path":"data/)" + std::to_string(i) + R"(","url":"/a","size":1,"sha256":"x"})";
    ManifestPtr manifest = parseManifest("{" + top + R"(,"files":[)" + list + "]}");
    EXPECT_TRUE(manifest) << top;
    return manifest;
}

// Each case is checked in both directions. Changes in version (as a JSON value), run, the file
// count or the launcher's sha256 (case included) count. Member order, the launcher's url and a
// file's url, size or digest do not.
TEST(ListChangedTo, FollowsTheReleaseRules)
{
    const std::string base = R"("version":"7","run":"bin/game","launcher":{"sha256":"AA"})";
    ManifestPtr current = manifestWith(base);
    struct Case {
        const char* why;
        ManifestPtr next;
        bool changed;
    };
    // Same top members as base, but the one entry has another url, size and sha256. listChangedTo
    // does not count this as a change of list.
    ManifestPtr otherFileDigest = parseManifest(
        R"({"version":"7","run":"bin/game","launcher":{"sha256":"AA"},"files":[{"path":"bin/game","url":"/x","size":9,"sha256":"00"}]})");
    const std::vector<Case> cases = {
        { "same release", manifestWith(base), false },
        { "same release, member order differs",
            manifestWith(R"("launcher":{"sha256":"AA","url":"/new"},"run":"bin/game","version":"7")"),
            false },
        { "only a file's contents differ", otherFileDigest, false },
        { "version differs", manifestWith(R"("version":"8","run":"bin/game","launcher":{"sha256":"AA"})"),
            true },
        { "version as a number", manifestWith(R"("version":7,"run":"bin/game","launcher":{"sha256":"AA"})"),
            true },
        { "version missing", manifestWith(R"("run":"bin/game","launcher":{"sha256":"AA"})"), true },
        { "run differs", manifestWith(R"("version":"7","run":"bin/game2","launcher":{"sha256":"AA"})"),
            true },
        { "file count differs", manifestWith(base, 2), true },
        { "launcher digest differs",
            manifestWith(R"("version":"7","run":"bin/game","launcher":{"sha256":"BB"})"), true },
        { "launcher digest differs in case only",
            manifestWith(R"("version":"7","run":"bin/game","launcher":{"sha256":"aa"})"), true },
        { "launcher missing", manifestWith(R"("version":"7","run":"bin/game")"), true },
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.next) << c.why;
        EXPECT_EQ(listChangedTo(current.get(), c.next.get()), c.changed) << c.why;
        EXPECT_EQ(listChangedTo(c.next.get(), current.get()), c.changed) << c.why << " (swapped)";
    }
}

// A null on either side, or on both, counts as changed. A list without a version counts as changed
// even against itself, while a versioned list against itself does not.
TEST(ListChangedTo, MissingValues)
{
    ManifestPtr plain = manifestWith(R"("version":1,"run":"bin/game")");
    EXPECT_TRUE(listChangedTo(nullptr, plain.get()));
    EXPECT_TRUE(listChangedTo(plain.get(), nullptr));
    EXPECT_TRUE(listChangedTo(nullptr, nullptr));
    EXPECT_FALSE(listChangedTo(plain.get(), plain.get()));

    ManifestPtr unversioned = manifestWith(R"("run":"bin/game")");
    EXPECT_TRUE(listChangedTo(unversioned.get(), unversioned.get())) << "without a version every list is new";

    ManifestPtr numericVersion = manifestWith(R"("version":1.0,"run":"bin/game")");
    EXPECT_FALSE(listChangedTo(plain.get(), numericVersion.get())) << "1 and 1.0 are the same JSON value";

    // A launcher that is not an object, or one without a digest, counts as an empty digest.
    for (const char* launcher : { R"("launcher":"x")", R"("launcher":[1])", R"("launcher":{"url":"/l.zip"})",
             R"("launcher":{"sha256":""})", R"("launcher":null)" }) {
        // Each of these launchers gives an empty digest, which matches plain, a list with no
        // launcher at all.
        ManifestPtr other = manifestWith(std::string(R"("version":1,"run":"bin/game",)") + launcher);
        EXPECT_FALSE(listChangedTo(plain.get(), other.get())) << launcher;
    }
    ManifestPtr numericDigest = manifestWith(R"("version":1,"run":"bin/game","launcher":{"sha256":0})");
    EXPECT_TRUE(listChangedTo(plain.get(), numericDigest.get()))
        << "a digest that is not a string is not empty";
}

// Only /pack/ followed by exactly 32 hex digits, in either case, and a lowercase .bin is
// content-addressed. A wrong digit, length, extension, prefix case or prefix is refused, and so is
// an empty string.
TEST(ContentAddressed, RecognisesPackUrls)
{
    struct Case {
        std::string url;
        bool packed;
    };
    const std::vector<Case> cases = {
        { "/pack/0123456789abcdef0123456789abcdef.bin", true },
        { "/pack/0123456789ABCDEF0123456789ABCDEF.bin", true },
        { "/pack/0123456789abcdef0123456789abcdeg.bin", false },
        { "/pack/0123456789abcdef0123456789abcde.bin", false },
        { "/pack/0123456789abcdef0123456789abcdef0.bin", false },
        { "/pack/0123456789abcdef0123456789abcdef.BIN", false },
        { "/pack/0123456789abcdef0123456789abcdef.zip", false },
        { "/Pack/0123456789abcdef0123456789abcdef.bin", false },
        { "/files/0123456789abcdef0123456789abcde.bin", false },
        { "/pack/x.bin", false },
        { "", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isContentAddressed(c.url), c.packed) << c.url;
}

} // namespace
} // namespace tarvo2
