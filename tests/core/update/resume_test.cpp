/*
 * Tests resuming an HTTP download into a partly filled file and the files that keep partial
 * downloads. `resume()` writes the kept bytes to a temp file and asks `httpDownload` for the rest
 * from that offset, optionally with validators. It returns the result and the file's final bytes.
 * The cases cover honest and dishonest answers to a range request, the choice of If-Range
 * validator, and the naming, records and list of part files.
 */
#include "core/base/digest.h"
#include "core/base/paths.h"
#include "core/net/http.h"
#include "core/update/part_file.h"

#include "support/fault_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

namespace tarvo2 {
namespace {

using test::FaultServer;
using test::Reply;

std::string content(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + i / 13) % 26);
    return s;
}

std::string sha256Of(const std::string& bytes)
{
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finishHex().value();
}

// A download into a file that already holds `kept`, asking for the rest.
struct Resumed {
    DownloadResult result;
    std::string file;
};

Resumed resume(
    const std::string& url, const std::string& kept, uint64_t total, const Validators& validators = {})
{
    test::TempDir tmp;
    const std::string path = tmp.file("part");
    test::writeFile(path, kept);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    HttpOptions options;
    options.idleTimeoutSeconds = 2;
    options.connectTimeoutSeconds = 5;
    // The whole expected size is the byte limit, and the kept length is the resume offset, so the
    // request asks for `bytes=<kept>-`.
    options.maxBytes = total;
    options.resumeFrom = kept.size();
    options.keptValidators = validators;
    Resumed out;
    out.result = httpDownload(url, fd, options);
    ::close(fd);
    // Read after closing the descriptor but before `tmp` is destroyed at return, when the temp
    // file goes away.
    out.file = test::readFile(path);
    return out;
}

// What a server may answer to a request for the rest of a kept file, honest or not.
TEST(Resume, OnlyAnExactContinuationIsAppended)
{
    const std::string whole = content(300000);
    const std::string kept = whole.substr(0, 120000);
    const std::string rest = whole.substr(120000);
    auto partial = [&](std::string body, std::string contentRange, std::string etag = "\"v1\"") {
        Reply reply = Reply::withStatus(206, std::move(body));
        if (!contentRange.empty())
            reply.headers.emplace_back("Content-Range", std::move(contentRange));
        reply.headers.emplace_back("ETag", std::move(etag));
        return reply;
    };
    enum class Outcome { Appended, StartedOver, Refused };
    const struct {
        const char* name;
        Reply reply;
        Outcome outcome;
    } cases[] = {
        { "honest 206", Reply::resumable(whole), Outcome::Appended },
        { "200 instead of 206", Reply::ok(whole), Outcome::StartedOver },
        { "If-Range names an older ETag", Reply::resumable(whole, "\"v2\""), Outcome::StartedOver },
        { "206 from another offset", partial(whole.substr(100000), "bytes 100000-299999/300000"),
            Outcome::Refused },
        { "206 of another length", partial(rest, "bytes 120000-299999/400000"), Outcome::Refused },
        { "206 that stops short", partial(rest.substr(0, 1000), "bytes 120000-120999/300000"),
            Outcome::Refused },
        { "206 without Content-Range", partial(rest, ""), Outcome::Refused },
        { "206 with a changed ETag", partial(rest, "bytes 120000-299999/300000", "\"v9\""),
            Outcome::Refused },
        { "206 with nonsense", partial(rest, "bytes 120000-299999/300000 trailing"), Outcome::Refused },
        { "206 without a body", partial("", "bytes 120000-299999/300000"), Outcome::Refused },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server;
        server.serve("/f", c.reply);
        // Only an ETag is kept and the date is empty, so If-Range must carry the ETag.
        const Resumed r = resume(server.url("/f"), kept, whole.size(), { "\"v1\"", "" });
        const std::string head = server.lastRequest("/f");
        EXPECT_NE(head.find("Range: bytes=120000-\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("If-Range: \"v1\"\r\n"), std::string::npos) << head;
        switch (c.outcome) {
        case Outcome::Appended:
        case Outcome::StartedOver:
            ASSERT_TRUE(r.result.transferred()) << describeFailure(*r.result.failure);
            // A 200, or a 206 refused by If-Range, replaces the kept bytes with the whole body;
            // only an accepted range sets `resumed`.
            EXPECT_EQ(r.result.resumed, c.outcome == Outcome::Appended);
            EXPECT_EQ(r.result.bytes, whole.size());
            EXPECT_EQ(r.result.sha256, sha256Of(whole)) << "the digest covers the kept bytes too";
            EXPECT_TRUE(r.file == whole);
            break;
        case Outcome::Refused:
            ASSERT_FALSE(r.result.transferred());
            // Every refused case leaves the download failed with `rangeRefused` set and one fixed
            // cause text.
            EXPECT_TRUE(r.result.rangeRefused);
            EXPECT_EQ(causeText(*r.result.failure), "Sunucu dosyanın istenen kısmını göndermedi");
            break;
        }
    }
}

TEST(Resume, AskedWithAStrongValidatorOnly)
{
    const std::string whole = content(5000);
    FaultServer server;
    // A weak ETag may not serve as an If-Range validator, so the kept Last-Modified date is sent
    // instead.
    server.serve("/f", Reply::resumable(whole, "W/\"weak\""));
    Resumed weak = resume(server.url("/f"), whole.substr(0, 100), whole.size(),
        { "W/\"weak\"", "Sat, 12 Dec 2026 10:00:00 GMT" });
    EXPECT_NE(
        server.lastRequest("/f").find("If-Range: Sat, 12 Dec 2026 10:00:00 GMT\r\n"), std::string::npos);
    EXPECT_TRUE(weak.result.transferred());
    EXPECT_TRUE(weak.file == whole);

    // Without any validator the range is asked for plainly; the final digest decides.
    Resumed bare = resume(server.url("/f"), whole.substr(0, 100), whole.size());
    // With no validators at all the range is asked for unconditionally, and the download still
    // resumes.
    EXPECT_EQ(server.lastRequest("/f").find("If-Range:"), std::string::npos);
    EXPECT_TRUE(bare.result.resumed);

    // A 206 to a request that asked for no range is an answer to nothing.
    FaultServer odd;
    Reply partial = Reply::withStatus(206, whole);
    partial.headers.emplace_back("Content-Range", "bytes 0-4999/5000");
    odd.serve("/f", partial);
    // Nothing is kept, so no range is asked for; a 206 then counts as a failure and nothing is
    // written.
    Resumed unasked = resume(odd.url("/f"), "", whole.size());
    ASSERT_FALSE(unasked.result.transferred());
    EXPECT_EQ(causeText(*unasked.result.failure), "HTTP 206");
    EXPECT_EQ(unasked.file, "");
}

TEST(PartFiles, NamesRecordsAndTheList)
{
    test::TempDir game;
    const std::string destination = game.file("data/" + std::string(200, 'x') + ".pak");
    const std::string part = partPathFor(destination);
    EXPECT_EQ(parentPath(part), game.file("data"));
    // 1 dot, the first 64 characters of the name and `..part-` make 72 characters, so long names
    // are cut to 64 characters in the part name.
    EXPECT_EQ(lastPathComponent(part).substr(0, 72), "." + std::string(64, 'x') + "..part-");
    // The two names differ only after the 64 characters kept, so the part name must carry
    // something beyond that prefix to tell them apart.
    EXPECT_NE(part, partPathFor(game.file("data/" + std::string(200, 'x') + ".pal")))
        << "two long names with one start have parts of their own";
    EXPECT_NE(part.find(".."), std::string::npos);

    std::filesystem::create_directories(game.file("data"));
    PartRecord record { "/pack/x.bin", 1234, "AB", "http://cdn/pack/x.bin", { "\"e\"", "date" } };
    ASSERT_TRUE(savePartRecord(destination, record));
    const std::optional<PartRecord> loaded = loadPartRecord(destination);
    ASSERT_TRUE(loaded);
    // The record stored digest "AB" and matches "ab", so digests compare without regard to case; a
    // different size or URL path does not match.
    EXPECT_TRUE(loaded->describes("/pack/x.bin", 1234, "ab"));
    EXPECT_FALSE(loaded->describes("/pack/x.bin", 1235, "ab"));
    EXPECT_FALSE(loaded->describes("/pack/y.bin", 1234, "ab"));
    EXPECT_EQ(loaded->validators.etag, "\"e\"");
    test::writeFile(partRecordPathFor(destination), "{damaged");
    EXPECT_FALSE(loadPartRecord(destination));

    {
        // The list is scoped so it goes out of use before being read back from disk through a new
        // `PartList`.
        PartList list(game.path());
        ASSERT_TRUE(list.add("data/a.pak"));
        ASSERT_TRUE(list.add("data/b.pak"));
    }
    test::writeFile(partPathFor(game.file("data/a.pak")), "kept");
    test::writeFile(partPathFor(game.file("data/b.pak")), "kept");
    PartList reread(game.path());
    EXPECT_EQ(reread.paths(), (std::set<std::string> { "data/a.pak", "data/b.pak" }));
    // The predicate keeps b, so only a's part file and a's entry in the list are removed.
    reread.removeUnlisted([](const std::string& path) { return path == "data/b.pak"; });
    EXPECT_FALSE(test::exists(partPathFor(game.file("data/a.pak"))));
    EXPECT_TRUE(test::exists(partPathFor(game.file("data/b.pak"))));
    EXPECT_EQ(PartList(game.path()).paths(), std::set<std::string> { "data/b.pak" });
    reread.remove("data/b.pak");
    // Removing the last entry deletes the list file itself rather than leaving an empty one.
    EXPECT_FALSE(test::exists(game.file("launcher-parts.json")));
}

} // namespace
} // namespace tarvo2
