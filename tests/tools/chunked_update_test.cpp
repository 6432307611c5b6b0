// Chunked releases end to end: tarvo2-publish cuts a large file into chunks, nginx serves the
// site, and tarvo2-update brings an older copy up to date by fetching only the chunks that
// changed, or the whole file when the chunks cannot give it.
#include "support/child_process.h"
#include "support/chunked_file.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSize = 3 << 20;

class ChunkedUpdateTest : public ::testing::Test {
protected:
    std::string build(const std::string& relative) const { return m_temp.file("build/" + relative); }
    std::string site(const std::string& relative) const { return m_temp.file("site/" + relative); }
    std::string installed(const std::string& relative) const { return m_temp.file("game/" + relative); }

    void publish(const std::string& version)
    {
        const auto result = test::runProgram({ test::toolPath("tarvo2-publish"), m_temp.file("build"),
            m_temp.file("site"), "--release", version, "--run", "bin/game", "--chunks-from", "1M" });
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    void update()
    {
        const auto result = test::runProgram({ test::toolPath("tarvo2-update") },
            { "VUREK2_LAUNCHER_BASE=" + m_server.base(), "VUREK2_LAUNCHER_DIR=" + m_temp.file("game") });
        ASSERT_EQ(result.exitCode, 0) << result.output;
        ASSERT_NE(result.output.find("status: Oyun hazır.\n"), std::string::npos) << result.output;
    }

    // Requests logged since the last call, and the body bytes they sent.
    struct Served {
        size_t packs = 0;
        size_t indexes = 0;
        size_t chunks = 0;
        uint64_t bytes = 0;
    };
    Served servedSinceLast()
    {
        const std::vector<test::NginxServer::Request> all = m_server.requests();
        Served served;
        for (size_t i = m_seen; i < all.size(); ++i) {
            const test::NginxServer::Request& request = all[i];
            served.packs += request.uri.starts_with("/pack/");
            served.indexes += request.uri.starts_with("/index/");
            served.chunks += request.uri.starts_with("/chunk/");
            served.bytes += request.bytes;
        }
        m_seen = all.size();
        return served;
    }

    test::TempDir m_temp;
    test::NginxServer m_server { m_temp.file("site") };
    size_t m_seen = 0;
    std::set<std::string> m_firstChunks; // the chunk files of the first release
};

TEST_F(ChunkedUpdateTest, AnOlderCopyIsBroughtUpToDateFromTheChangedChunks)
{
    const std::string old = test::randomBytes(kSize, 1);
    struct Row {
        const char* name;
        std::string next;
        std::function<void()> before; // after the new release is published
        enum { Chunks, Whole, Rest } way; // Rest: the chunks up to the damaged one, then the rest whole
    };
    const Row rows[] = {
        { "a small change in the middle", std::string(old).replace(kSize / 2, 100, std::string(100, '!')), {},
            Row::Chunks },
        { "an insertion at the start", "a new header " + old, {}, Row::Chunks },
        { "the file shrinks", old.substr(0, kSize - 700000) + old.substr(kSize - 300000), {}, Row::Chunks },
        { "no old copy", std::string(old).replace(10, 1, "?"),
            [this] { fs::remove(installed("data/world.pak")); }, Row::Whole },
        { "a chunk served wrong", std::string(old).replace(kSize / 3, 1, "#"),
            [this] {
                // Every chunk of the new release that the old one lacks is damaged on the site.
                for (const auto& item : fs::directory_iterator(site("chunk"))) {
                    if (!m_firstChunks.count(item.path().filename().string()))
                        test::writeFile(item.path().string(), std::string(fs::file_size(item.path()), 'x'));
                }
            },
            Row::Rest },
        { "a missing index", std::string(old).replace(kSize / 4, 1, "#"),
            [this] { fs::remove_all(site("index")); }, Row::Whole },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_temp.file("build"));
        fs::remove_all(m_temp.file("site"));
        fs::remove_all(m_temp.file("game"));
        fs::create_directories(site("mac"));
        test::writeFile(build("bin/game"), "#!/bin/sh\n");
        fs::permissions(build("bin/game"), fs::perms(0755));
        test::writeFile(build("data/world.pak"), old);
        publish("1");
        update();
        ASSERT_TRUE(test::readFile(installed("data/world.pak")) == old);
        servedSinceLast();
        m_firstChunks.clear();
        for (const auto& item : fs::directory_iterator(site("chunk")))
            m_firstChunks.insert(item.path().filename().string());

        test::writeFile(build("data/world.pak"), row.next);
        publish("2");
        if (row.before)
            row.before();
        update();
        EXPECT_TRUE(test::readFile(installed("data/world.pak")) == row.next)
            << "the installed file is the new one";
        const Served served = servedSinceLast();
        if (row.way == Row::Chunks) {
            EXPECT_EQ(served.packs, 0u);
            EXPECT_EQ(served.indexes, 1u);
            EXPECT_GE(served.chunks, 1u);
            EXPECT_LT(served.bytes, kSize / 5) << "the list, the index and a few chunks";
        } else if (row.way == Row::Rest) {
            // The file was put together up to the damaged chunk, a third into it; the pack's
            // request asked only for the rest.
            EXPECT_EQ(served.packs, 1u);
            EXPECT_LT(served.bytes, row.next.size() * 3 / 4);
            EXPECT_GE(served.bytes, row.next.size() / 2);
        } else {
            EXPECT_EQ(served.packs, 1u) << "fetched whole";
            EXPECT_GE(served.bytes, row.next.size());
        }
    }
}

} // namespace
} // namespace tarvo2
