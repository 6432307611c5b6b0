// tarvo2-publish's chunks: large files cut into chunk files and an index that the list names.
#include "core/release/chunk_index.h"
#include "core/release/manifest.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Each byte is the low eight bits of one draw from a 64-bit Mersenne Twister, so a seed always
// gives the same bytes. The tests use seeds 1 to 5 so that no two files share content by chance;
// the only duplicate, data/copy.pak, is the same string written twice.
std::string randomBytes(size_t n, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = char(random());
    return out;
}

// When the text has no newline, find returns npos and substr(0, npos) gives the whole text, so a
// one-line output compares as it is.
std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

class ChunkPublishTest : public ::testing::Test {
protected:
    // With the default empty argument these return the folder itself with a trailing slash, which
    // is what publish() hands to tarvo2-publish.
    std::string build(const std::string& relative = "") const { return m_temp.file("build/" + relative); }
    std::string site(const std::string& relative = "") const { return m_temp.file("site/" + relative); }

    // The default `--chunks-from 256K` applies only when no options are passed: any `extra`
    // replaces it entirely. So `{ "--no-chunks" }` or `{ "--chunk-level", "19" }` run without the
    // 256K threshold and fall back to the tool's own default.
    test::ProgramResult publish(
        const std::string& version, std::vector<std::string> extra = { "--chunks-from", "256K" })
    {
        std::vector<std::string> args = { test::toolPath("tarvo2-publish"), build(), site(), "--release",
            version, "--run", "bin/game" };
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runProgram(args);
    }

    // Parses the list that the latest publish wrote. On a parse error it records a failure and
    // returns null, and callers dereference the result.
    ManifestPtr list()
    {
        std::string error;
        ManifestPtr parsed = parseManifest(test::readFile(site("mac/files.json")), &error);
        EXPECT_TRUE(parsed) << error;
        return parsed;
    }

    // Linear search by path. A missing path records a failure naming it and yields nullptr.
    const FileEntry* entry(const Manifest& manifest, std::string_view path)
    {
        for (const FileEntry& file : manifest.files) {
            if (file.path() == path)
                return &file;
        }
        ADD_FAILURE() << "not listed: " << path;
        return nullptr;
    }

    // Reads the index that an entry names and puts the file together from the chunk files, as a
    // launcher without any old copy would: the bytes must be the file's.
    std::optional<ChunkIndex> checkChunks(const FileEntry& file, const ChunkRule& rule = kChunkRule)
    {
        const std::string url(file.chunks());
        EXPECT_TRUE(isChunkIndexUrl(url)) << url;
        // The URL's first character, its leading slash, is dropped so that the rest joins under
        // the site folder.
        const std::string bytes = test::readFile(site(url.substr(1)));
        // The index file's name must follow from its own bytes. Two files with identical content,
        // such as noise.pak and copy.pak, therefore share one index.
        EXPECT_EQ(chunkIndexUrl(bytes), url) << "the index is named by its content";
        std::optional<ChunkIndex> index = parseChunkIndex(bytes);
        EXPECT_TRUE(index);
        if (!index)
            return std::nullopt;
        // The rule, size and digest in the index must match what the list says of the file, so
        // that a launcher can trust either one.
        EXPECT_EQ(index->rule, rule);
        EXPECT_EQ(int64_t(index->fileSize), file.size());
        EXPECT_EQ(hexOf(index->fileDigest), file.sha256());
        std::string whole;
        // Each chunk is read by its digest, decoded by openChunk into a buffer of exactly
        // chunk.size bytes, and appended in index order. The final hash proves that the order and
        // the sizes are right.
        for (const IndexedChunk& chunk : index->chunks) {
            const std::string stored = test::readFile(site(chunkUrl(chunk.digest).substr(1)));
            std::string out(chunk.size, '\0');
            EXPECT_TRUE(openChunk(stored, chunk, reinterpret_cast<unsigned char*>(out.data())));
            whole += out;
        }
        EXPECT_EQ(test::sha256Hex(whole), file.sha256());
        return index;
    }

    // Every file of a site folder with its inode, so that a rewrite shows.
    std::map<std::string, ino_t> filesIn(const std::string& folder) const
    {
        // The error_code overload makes a folder that was never created (no chunks published) give
        // an empty map instead of throwing.
        std::map<std::string, ino_t> result;
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(site(folder), ec)) {
            // `st` is zero-initialised and the stat result is not checked, so a file that cannot
            // be stat'ed is recorded with inode 0. A file replaced by a new one gets a new inode,
            // while one left alone keeps its inode.
            struct stat st { };
            ::stat(item.path().c_str(), &st);
            result[item.path().filename().string()] = st.st_ino;
        }
        return result;
    }

    TempDir m_temp;
};

TEST_F(ChunkPublishTest, LargeFilesGetChunksThatMakeUpTheFile)
{
    test::writeFile(build("bin/game"), "game");
    fs::permissions(build("bin/game"), fs::perms(0755));
    // 900 << 10 = 921600 random bytes, well above the 256 KiB threshold.
    const std::string noise = randomBytes(900 << 10, 1);
    // Text compresses; each distinct chunk is stored once however often it occurs.
    std::string text;
    // Grows in lines until it reaches at least 716800 bytes. Each line names text.size() % 977, so
    // lines differ but the text is highly compressible and repeats enough to give duplicate
    // chunks.
    while (text.size() < (700 << 10))
        text += "level 1 door 4 opens when the light in room " + std::to_string(text.size() % 977)
            + " is on\n";
    test::writeFile(build("data/noise.pak"), noise);
    test::writeFile(build("data/text.pak"), text);
    test::writeFile(build("data/copy.pak"), noise);
    // (256 << 10) - 1 = 262143 bytes, one below 262144. Together with the 4-byte game file, it
    // leaves exactly three chunked files: noise, text and copy.
    test::writeFile(build("data/small.pak"), randomBytes((256 << 10) - 1, 2));

    const test::ProgramResult result = publish("1");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("Parçalar: 3 dosya"), std::string::npos) << result.output;

    ManifestPtr manifest = list();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(entry(*manifest, "bin/game")->chunks(), "");
    EXPECT_EQ(entry(*manifest, "data/small.pak")->chunks(), "") << "one byte short of --chunks-from";
    // copy.pak has the same bytes as noise.pak, so both entries name the same index URL.
    EXPECT_EQ(entry(*manifest, "data/copy.pak")->chunks(), entry(*manifest, "data/noise.pak")->chunks());

    std::optional<ChunkIndex> noiseIndex = checkChunks(*entry(*manifest, "data/noise.pak"));
    std::optional<ChunkIndex> textIndex = checkChunks(*entry(*manifest, "data/text.pak"));
    ASSERT_TRUE(noiseIndex && textIndex);
    for (const IndexedChunk& chunk : noiseIndex->chunks)
        EXPECT_EQ(chunk.storage, ChunkStorage::Plain) << "random bytes do not get smaller";
    for (const IndexedChunk& chunk : textIndex->chunks)
        EXPECT_EQ(chunk.storage, ChunkStorage::Zstd);
    // Two index files: one shared by noise.pak and copy.pak, and one for text.pak.
    EXPECT_EQ(filesIn("index").size(), 2u);
    std::set<Sha256Digest> distinct;
    for (const ChunkIndex* index : { &*noiseIndex, &*textIndex }) {
        for (const IndexedChunk& chunk : index->chunks)
            distinct.insert(chunk.digest);
    }
    // Summing over noise.pak and text.pak only, since copy.pak's chunks are noise.pak's. Fewer
    // distinct digests than chunks means some chunk of the text occurs more than once.
    EXPECT_LT(distinct.size(), noiseIndex->chunks.size() + textIndex->chunks.size())
        << "the text repeats itself";
    EXPECT_EQ(filesIn("chunk").size(), distinct.size()) << "one file per distinct chunk";

    // Nothing is left behind but the chunk and index files themselves.
    EXPECT_TRUE(test::leftoverTemporaries(site()).empty());
}

// 2 << 20 = 2097152 random bytes. Equal maps before and after the second publish mean that no
// chunk or index file was added, removed or replaced, because inodes are compared too.
TEST_F(ChunkPublishTest, APublishWritesOnlyNewChunksAndKeepsTheOldOnes)
{
    test::writeFile(build("bin/game"), "game");
    std::string data = randomBytes(2 << 20, 3);
    test::writeFile(build("data/world.pak"), data);
    ASSERT_EQ(publish("1").exitCode, 0);
    const std::string firstIndex(entry(*list(), "data/world.pak")->chunks());
    const auto chunks = filesIn("chunk");
    const auto indexes = filesIn("index");

    const test::ProgramResult same = publish("2");
    ASSERT_EQ(same.exitCode, 0) << same.output;
    EXPECT_NE(same.output.find(", 0 yeni parça (0 bayt), 0 yeni parça dizini."), std::string::npos)
        << same.output;
    EXPECT_EQ(filesIn("chunk"), chunks);
    EXPECT_EQ(filesIn("index"), indexes);

    // A small change in the middle: a few new chunks and a new index; every old file stays.
    data.replace(1 << 20, 100, randomBytes(100, 4));
    test::writeFile(build("data/world.pak"), data);
    const test::ProgramResult changed = publish("3");
    ASSERT_EQ(changed.exitCode, 0) << changed.output;
    const std::string secondIndex(entry(*list(), "data/world.pak")->chunks());
    EXPECT_NE(secondIndex, firstIndex);
    checkChunks(*entry(*list(), "data/world.pak"));
    const auto after = filesIn("chunk");
    EXPECT_GE(after.size(), chunks.size() + 1);
    EXPECT_LE(after.size(), chunks.size() + 2);
    // at() throws if an old chunk file disappeared, which gtest reports as a failure. An equal
    // inode shows that the file was not written again.
    for (const auto& [name, inode] : chunks)
        EXPECT_EQ(after.at(name), inode) << "chunks of older releases stay, unwritten";
    // The first release's index must survive, so a launcher still on release 1 can use it.
    EXPECT_TRUE(fs::exists(site(firstIndex.substr(1))));
}

// A chunk file on the site whose length cannot be its chunk's (longer than the chunk, or empty) is
// damage: it is written anew. One of a possible length is taken as it is, and the index says how.
TEST_F(ChunkPublishTest, RewritesADamagedChunkFile)
{
    test::writeFile(build("bin/game"), "game");
    // 600 KiB of random bytes is above the 256 KiB threshold and cut into at least two chunks.
    // Chunks 0 and 1 are then damaged: one gets a byte appended, the other is emptied.
    test::writeFile(build("data/world.pak"), randomBytes(600 << 10, 5));
    ASSERT_EQ(publish("1").exitCode, 0);
    std::optional<ChunkIndex> index = parseChunkIndex(
        test::readFile(site(std::string(entry(*list(), "data/world.pak")->chunks()).substr(1))));
    ASSERT_TRUE(index);
    const std::string longer = site(chunkUrl(index->chunks[0].digest).substr(1));
    const std::string empty = site(chunkUrl(index->chunks[1].digest).substr(1));
    test::writeFile(longer, test::readFile(longer) + "x");
    test::writeFile(empty, "");

    const test::ProgramResult again = publish("2");
    ASSERT_EQ(again.exitCode, 0) << again.output;
    // The republish must count exactly these two chunks as new, and checkChunks then proves that
    // the rewritten files decode.
    EXPECT_NE(again.output.find(", 2 yeni parça ("), std::string::npos) << again.output;
    checkChunks(*entry(*list(), "data/world.pak"));
}

TEST_F(ChunkPublishTest, OptionsTurnChunksOffAndSetTheLevelAndSize)
{
    test::writeFile(build("bin/game"), "game");
    // 5 MiB of a single byte value: the content never suggests a cut, so chunk lengths show the
    // rule's maximum.
    test::writeFile(build("data/world.pak"), std::string(5 << 20, 'w'));

    // With chunks off, no entry names an index and no chunk folder is created.
    ASSERT_EQ(publish("1", { "--no-chunks" }).exitCode, 0);
    EXPECT_EQ(entry(*list(), "data/world.pak")->chunks(), "");
    EXPECT_FALSE(fs::exists(site("chunk")));

    // The default: from 4 MiB up.
    const test::ProgramResult result = publish("2", { "--chunk-level", "19" });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    checkChunks(*entry(*list(), "data/world.pak"));

    // Smaller or larger chunks: the index carries the rule they were cut by.
    struct Size {
        const char* option;
        ChunkRule rule;
    };
    for (const Size size :
        { Size { "16K", { 4 << 10, 16 << 10, 64 << 10 } }, Size { "1M", { 256 << 10, 1 << 20, 4 << 20 } } }) {
        SCOPED_TRACE(size.option);
        // Republishes the same release name "2" for each size; only the index and the chunks it
        // names are checked.
        const test::ProgramResult sized = publish("2", { "--chunk-size", size.option });
        ASSERT_EQ(sized.exitCode, 0) << sized.output;
        const std::optional<ChunkIndex> index = checkChunks(*entry(*list(), "data/world.pak"), size.rule);
        ASSERT_TRUE(index);
        // The last chunk is skipped because it holds the remainder. For 1M, 5 MiB splits into 4
        // MiB plus 1 MiB; for 16K, it is 80 chunks of 64 KiB.
        for (size_t i = 0; i + 1 < index->chunks.size(); ++i)
            EXPECT_EQ(index->chunks[i].size, size.rule.maxSize) << "5 MiB of one byte is cut at the maximum";
    }

    struct Case {
        std::vector<std::string> extra;
        std::string firstLine;
    };
    // Usage errors: missing value, unknown suffix, zero, negative, overflowing size, level outside
    // 1 to 19, and chunk sizes that are out of range or not a power of two. Each is expected to
    // exit with status 2 and this first line.
    const Case cases[] = {
        { { "--chunks-from" }, "tarvo2-publish: --chunks-from bir değer ister" },
        { { "--chunks-from", "4X" }, "tarvo2-publish: --chunks-from bir boyut ister (örneğin 4M): 4X" },
        { { "--chunks-from", "0" }, "tarvo2-publish: --chunks-from bir boyut ister (örneğin 4M): 0" },
        { { "--chunks-from", "-1M" }, "tarvo2-publish: --chunks-from bir boyut ister (örneğin 4M): -1M" },
        { { "--chunks-from", "99999999999999999999" },
            "tarvo2-publish: --chunks-from bir boyut ister (örneğin 4M): 99999999999999999999" },
        { { "--chunk-level", "0" }, "tarvo2-publish: --chunk-level 1 ile 19 arasında bir sayı ister: 0" },
        { { "--chunk-level", "20" }, "tarvo2-publish: --chunk-level 1 ile 19 arasında bir sayı ister: 20" },
        { { "--chunk-level", "3x" }, "tarvo2-publish: --chunk-level 1 ile 19 arasında bir sayı ister: 3x" },
        { { "--chunk-size", "8K" },
            "tarvo2-publish: --chunk-size 16K ile 1M arasında ikinin kuvveti bir boyut ister (örneğin 32K): "
            "8K" },
        { { "--chunk-size", "2M" },
            "tarvo2-publish: --chunk-size 16K ile 1M arasında ikinin kuvveti bir boyut ister (örneğin 32K): "
            "2M" },
        { { "--chunk-size", "48K" },
            "tarvo2-publish: --chunk-size 16K ile 1M arasında ikinin kuvveti bir boyut ister (örneğin 32K): "
            "48K" },
        { { "--chunk-size", "32Q" },
            "tarvo2-publish: --chunk-size 16K ile 1M arasında ikinin kuvveti bir boyut ister (örneğin 32K): "
            "32Q" },
    };
    for (const Case& c : cases) {
        const test::ProgramResult bad = publish("3", c.extra);
        EXPECT_EQ(bad.exitCode, 2) << bad.output;
        EXPECT_EQ(firstLine(bad.output), c.firstLine);
    }
    // After every rejected run, the list still names release 2, so a usage error leaves the site
    // untouched.
    EXPECT_EQ(list()->version->asString(), "2");
}

} // namespace
} // namespace tarvo2
