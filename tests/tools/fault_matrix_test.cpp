// Every way a download can go wrong, end to end: the headless updater against fault servers on
// loopback, one case per fault and place (the file list, a file from the site, a file from the CDN
// with the site good, a file that fails on both). Each case installs release 1, then runs the
// update to release 2 with the fault, and checks the shown text, the exit status, the requests per
// source, the temporaries left, the good files and the state store. The outcomes are printed as a
// table (ctest -V, or bench/fault_matrix.sh).
//
// The whole matrix runs twice: over HTTP/1.1 straight from the fault servers, and over HTTP/2,
// with an nginx edge over TLS in front of each fault server (support/fault_front.h), as a player
// meets a CDN.
//
// The cases run in parallel, with a 1-second idle time-out and no pauses between attempts
// (--retry-pause-scale 0), so the whole matrix takes a few seconds.
#include "core/base/digest.h"
#include "core/base/paths.h"
#include "core/update/state_file.h"

#include "support/child_process.h"
#include "support/fault_front.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace tarvo2 {
namespace {

using test::content;
using test::FaultFront;
using test::FaultServer;
using test::lines;
using test::packUrl;
using test::Reply;
using test::Wire;

enum class Where {
    Manifest, // the file list, from the site
    Site, // a file that only the site serves
    Cdn, // a content-addressed file: the CDN fails, the site is good
    Both, // a content-addressed file that fails on the CDN and on the site
};

enum class Fault {
    NotFound,
    ServerError,
    Unavailable,
    Refused,
    Reset,
    Truncated,
    WrongBytes,
    Longer,
    Endless,
    Stall,
    Slow,
    RedirectLoop,
    Downgrade,
};

const char* const kTarget = "data/target.pak";
const char* const kReady = "status: Oyun hazır.";
const int kRedirectHops = 11; // the first request and ten redirects

const char* whereName(Where where)
{
    switch (where) {
    case Where::Manifest:
        return "liste";
    case Where::Site:
        return "site";
    case Where::Cdn:
        return "cdn";
    case Where::Both:
        return "cdn+site";
    }
    return "?";
}

const char* faultName(Fault fault)
{
    switch (fault) {
    case Fault::NotFound:
        return "404";
    case Fault::ServerError:
        return "500";
    case Fault::Unavailable:
        return "503";
    case Fault::Refused:
        return "connection refused";
    case Fault::Reset:
        return "reset mid-body";
    case Fault::Truncated:
        return "truncated body";
    case Fault::WrongBytes:
        return "wrong bytes, right length";
    case Fault::Longer:
        return "longer body";
    case Fault::Endless:
        return "endless body";
    case Fault::Stall:
        return "stall > idle time-out";
    case Fault::Slow:
        return "slow, steady body";
    case Fault::RedirectLoop:
        return "redirect loop";
    case Fault::Downgrade:
        return "https -> http redirect";
    }
    return "?";
}

struct ListedFile {
    std::string path;
    std::string url;
    std::string bytes;
    bool exec = false;
};

std::string manifestJson(const std::string& version, const std::vector<ListedFile>& files)
{
    std::string json = "{\"version\":\"" + version + "\",\"run\":\"bin/game\",\"files\":[";
    for (size_t i = 0; i < files.size(); ++i)
        json += std::string(i ? "," : "") + "{\"path\":\"" + files[i].path + "\",\"url\":\"" + files[i].url
            + "\",\"size\":" + std::to_string(files[i].bytes.size()) + ",\"sha256\":\""
            + test::sha256Hex(files[i].bytes) + "\"" + (files[i].exec ? ",\"exec\":true" : "") + "}";
    return json + "]}";
}

// What the broken source answers instead of `good`. `self` is the faulty path's own URL (for the
// loop), `plain` an http URL that serves the right bytes (for the downgrade).
Reply faultyReply(Fault fault, const std::string& good, const std::string& self, const std::string& plain)
{
    switch (fault) {
    case Fault::NotFound:
        return Reply::withStatus(404, "yok");
    case Fault::ServerError:
        return Reply::withStatus(500, "hata");
    case Fault::Unavailable:
        return Reply::withStatus(503, "meşgul");
    case Fault::Refused:
        return Reply::ok(good); // not served: the origin is a closed port
    case Fault::Reset:
        return Reply::reset(good, good.size() / 2);
    case Fault::Truncated:
        return Reply::truncated(good, good.size() / 2);
    case Fault::WrongBytes: {
        std::string wrong = good;
        std::reverse(wrong.begin(), wrong.end());
        wrong[0] = char(wrong[0] ^ 1);
        return Reply::ok(wrong);
    }
    case Fault::Longer:
        return Reply::ok(good + " ve fazlası");
    case Fault::Endless:
        return Reply::endlessBody();
    case Fault::Stall:
        return Reply::stall(good, 30, good.size() / 3);
    case Fault::Slow:
        // About 2.5 s in all, every gap well below the 1-second idle time-out.
        return Reply::slow(good, good.size() / 12 + 1, 200);
    case Fault::RedirectLoop:
        return Reply::redirect(self);
    case Fault::Downgrade:
        return Reply::redirect(plain);
    }
    return Reply::ok(good);
}

// A loopback port that refuses connections: bound, never listening, held for the case.
class RefusingPort {
public:
    RefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string origin(Wire wire) const
    {
        return (wire == Wire::Http2 ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

struct Row {
    Where where;
    Fault fault;
    std::string reason; // the failure's own text after the composed prefix; empty when the run ends ready
    int cdnRequests; // for the file (or list) at fault, per source
    int siteRequests;
};

// What the player reads. Over HTTP/2 a reset and a truncation look alike: the edge cannot pass a
// reset of its origin's connection on as such, and ends the stream it had begun with a reset of
// that stream (RST_STREAM) in either case, which the player reads as a transfer cut off midway.
std::string expectedText(const Row& row, Wire wire)
{
    if (row.reason.empty())
        return kReady;
    const std::string reason
        = wire == Wire::Http2 && row.fault == Fault::Reset ? "Aktarım yarıda kesildi" : row.reason;
    if (row.where == Where::Manifest)
        return "fail: Sunucuya ulaşılamadı: " + reason;
    return std::string("fail: ") + kTarget + " indirilemedi: " + reason;
}

struct Outcome {
    std::string text; // the "fail:" line, else the last "status:" line
    int exitCode = -1;
    int cdnRequests = 0;
    int siteRequests = 0;
    int plainRequests = 0;
    std::vector<std::string> problems; // temporaries left, changed good files, store records that lie
    std::string output;
};

struct FileMark {
    std::string bytes;
    timespec mtime {};
};

std::optional<FileMark> mark(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileMark { test::readFile(path), st.st_mtim };
}

bool sameMark(const std::optional<FileMark>& a, const std::optional<FileMark>& b)
{
    return a && b && a->bytes == b->bytes && a->mtime.tv_sec == b->mtime.tv_sec
        && a->mtime.tv_nsec == b->mtime.tv_nsec;
}

std::string shownText(const std::string& output)
{
    std::string status;
    for (const std::string& line : lines(output)) {
        if (line.rfind("fail: ", 0) == 0)
            return line;
        if (line.rfind("status: ", 0) == 0)
            status = line;
    }
    return status;
}

// Every record of the store describes the file on disk as it is: length, time and digest.
void checkStore(const std::string& dir, std::vector<std::string>& problems)
{
    const StateStore store = loadState(dir);
    if (store.empty())
        problems.push_back("launcher-state.json is empty or unreadable");
    store.forEach([&](const StateRecord& record) {
        const std::string path(record.path);
        const std::string full = joinPath(dir, path);
        struct stat st { };
        std::optional<std::string> digest = fileSha256Hex(full);
        if (!record.isObject || ::stat(full.c_str(), &st) != 0 || !digest
            || record.size != int64_t(st.st_size) || record.mod != int64_t(st.st_mtim.tv_sec)
            || !record.sha256 || !equalsIgnoringCase(*record.sha256, *digest))
            problems.push_back("record of " + path + " does not match the disk");
    });
}

Outcome runCase(const Row& row, Wire wire)
{
    Outcome outcome;
    // Over HTTP/1.1 the downgrade's source speaks https itself; over HTTP/2 its edge does.
    const bool downgrade = row.fault == Fault::Downgrade && wire == Wire::Http1;
    const bool secureSite = downgrade && row.where != Where::Cdn;
    const bool secureCdn = downgrade && (row.where == Where::Cdn || row.where == Where::Both);
    FaultServer site(secureSite ? FaultServer::Scheme::Https : FaultServer::Scheme::Http);
    FaultServer cdn(secureCdn ? FaultServer::Scheme::Https : FaultServer::Scheme::Http);
    FaultServer plain;
    const FaultFront siteFront(site, wire);
    const FaultFront cdnFront(cdn, wire);
    RefusingPort refusing;
    test::TempDir game;
    test::TempDir work;
    if (!siteFront.running() || !cdnFront.running()) {
        outcome.problems.push_back("the edge did not start");
        return outcome;
    }

    std::string caBundle;
    for (const FaultFront* front : { &siteFront, &cdnFront })
        if (!front->caFile().empty())
            caBundle += test::readFile(front->caFile());
    test::writeFile(work.file("ca.pem"), caBundle);

    // The cases that reach the CDN give it an origin of its own (--cdn-base); the others use one
    // origin for both, as VUREK2_LAUNCHER_BASE does.
    const bool split = row.where == Where::Cdn || row.where == Where::Both;
    const std::string cdnOrigin
        = row.fault == Fault::Refused && row.where == Where::Cdn ? refusing.origin(wire) : cdnFront.origin();
    const std::string siteOrigin = row.fault == Fault::Refused && row.where == Where::Manifest
        ? refusing.origin(wire)
        : siteFront.origin();
    std::vector<std::string> environment = { "VUREK2_LAUNCHER_DIR=" + game.path(), "VUREK2_LAUNCHER_POLL",
        "SSL_CERT_FILE=" + work.file("ca.pem") };
    auto run = [&](const std::string& base) {
        std::vector<std::string> env = environment;
        env.push_back("VUREK2_LAUNCHER_BASE=" + (split ? siteOrigin : base));
        std::vector<std::string> args
            = { test::toolPath("tarvo2-update"), "--idle-timeout", "1", "--retry-pause-scale", "0" };
        if (split)
            args.insert(args.end(), { "--cdn-base", cdnOrigin });
        return test::runProgram(args, env);
    };

    // Release 1, installed without faults.
    const std::vector<ListedFile> good = {
        { "bin/game", "/files/1/bin/game", "#!/bin/sh\nexit 0\n", true },
        { "data/site.pak", "/files/1/data/site.pak", content(3000, 'a') },
        { "data/packed.pak", packUrl(content(2500, 'k')), content(2500, 'k') },
    };
    const std::string oldTarget = content(900, 'o');
    const std::string newTarget = content(1100, 'n');
    const bool packed = split;
    ListedFile target { kTarget, packed ? packUrl(oldTarget) : "/files/1/data/target.pak", oldTarget };
    std::vector<ListedFile> release = good;
    release.push_back(target);
    for (FaultServer* server : { &site, &cdn }) {
        for (const ListedFile& file : release)
            server->serve(file.url, Reply::ok(file.bytes));
        server->serve("/mac/files.json", Reply::ok(manifestJson("1", release)));
    }
    test::ProgramResult install = run(siteFront.origin());
    if (install.exitCode != 0) {
        outcome.problems.push_back("release 1 did not install:\n" + install.output);
        return outcome;
    }

    std::map<std::string, std::optional<FileMark>> before;
    for (const ListedFile& file : release)
        before[file.path] = mark(game.file(file.path));
    const std::string storeBefore = test::readFile(game.file(kStateFileName));

    // Release 2 changes the target; the fault sits where the row says.
    release.back() = { kTarget, packed ? packUrl(newTarget) : "/files/2/data/target.pak", newTarget };
    const std::string url = release.back().url;
    const std::string manifest = manifestJson("2", release);
    plain.serve(url, Reply::ok(newTarget));
    plain.serve("/mac/files.json", Reply::ok(manifest));
    for (FaultServer* server : { &site, &cdn }) {
        server->serve(url, Reply::ok(newTarget));
        server->serve("/mac/files.json", Reply::ok(manifest));
    }
    const int manifestBefore = site.requests("/mac/files.json");
    if (row.where == Where::Manifest) {
        site.serve("/mac/files.json",
            faultyReply(row.fault, manifest, siteFront.url("/mac/files.json"), plain.url("/mac/files.json")));
    } else {
        if (row.where == Where::Site || row.where == Where::Both)
            site.serve(url, faultyReply(row.fault, newTarget, siteFront.url(url), plain.url(url)));
        if (row.where == Where::Cdn || row.where == Where::Both)
            cdn.serve(url, faultyReply(row.fault, newTarget, cdnFront.url(url), plain.url(url)));
    }

    test::ProgramResult result = run(siteOrigin);
    outcome.output = result.output;
    outcome.exitCode = result.exitCode;
    outcome.text = shownText(result.output);
    if (row.where == Where::Manifest) {
        outcome.siteRequests = site.requests("/mac/files.json") - manifestBefore;
        outcome.plainRequests = plain.requests("/mac/files.json");
    } else {
        outcome.siteRequests = site.requests(url);
        outcome.cdnRequests = cdn.requests(url);
        outcome.plainRequests = plain.requests(url);
    }
    site.stop();
    cdn.stop();
    // Every request that reached a fault server came over the wire the case is for.
    for (const FaultFront* front : { &siteFront, &cdnFront })
        for (const std::string& protocol : front->protocols())
            if (protocol != "HTTP/2.0")
                outcome.problems.push_back("a request came over " + protocol);

    for (const std::string& left : test::leftoverTemporaries(game.path()))
        outcome.problems.push_back("temporary left: " + left);
    for (const ListedFile& file : good)
        if (!sameMark(before[file.path], mark(game.file(file.path))))
            outcome.problems.push_back(file.path + " changed (bytes or time)");
    if (row.reason.empty()) {
        if (test::readFile(game.file(kTarget)) != newTarget)
            outcome.problems.push_back(std::string(kTarget) + " is not the new release's file");
    } else if (!sameMark(before[kTarget], mark(game.file(kTarget)))) {
        outcome.problems.push_back(std::string(kTarget) + " changed although its update failed");
    }
    if (row.where == Where::Manifest && !row.reason.empty()
        && test::readFile(game.file(kStateFileName)) != storeBefore)
        outcome.problems.push_back("launcher-state.json changed although the list was not read");
    checkStore(game.path(), outcome.problems);
    return outcome;
}

std::string pad(const std::string& text, size_t width)
{
    // Width in characters: count the bytes that start a UTF-8 sequence.
    size_t shown = 0;
    for (unsigned char c : text)
        shown += (c & 0xC0) != 0x80;
    return text + std::string(width > shown ? width - shown : 1, ' ');
}

// One table row per case: where, fault, shown text, exit status, requests to the CDN and the site.
void printTable(Wire wire, const std::vector<Row>& rows, const std::vector<Outcome>& outcomes)
{
    std::printf("\nFAULT MATRIX over %s  (requests for the file at fault; cdn/site; idle time-out 1 s)\n",
        wire == Wire::Http2 ? "HTTP/2 (TLS, nginx edge)" : "HTTP/1.1");
    std::printf("| %s| %s| %s| %s| %s|\n", pad("where", 9).c_str(), pad("fault", 26).c_str(),
        pad("shown", 98).c_str(), pad("exit", 5).c_str(), pad("cdn/site", 9).c_str());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Outcome& o = outcomes[i];
        std::printf("| %s| %s| %s| %s| %s|\n", pad(whereName(rows[i].where), 9).c_str(),
            pad(faultName(rows[i].fault), 26).c_str(), pad(o.text, 98).c_str(),
            pad(std::to_string(o.exitCode), 5).c_str(),
            pad(std::to_string(o.cdnRequests) + "/" + std::to_string(o.siteRequests), 9).c_str());
    }
    std::fflush(stdout);
}

class FaultMatrix : public ::testing::TestWithParam<Wire> { };

TEST_P(FaultMatrix, EveryFaultEndsWithTheRightTextStatusAndRequestsAndLeavesTheFolderSound)
{
    const Wire wire = GetParam();
    const std::string notFound = "HTTP 404";
    const std::string timeout = "Sunucu yanıt vermedi (zaman aşımı)";
    const std::string refused = "Sunucu bağlantıyı reddetti";
    const std::string reset = "Sunucudan veri alınamadı; bağlantı koptu";
    const std::string cut = "Aktarım yarıda kesildi";
    const std::string corrupt = "dosya bozuk indi";
    const std::string broken = "dosya listesi bozuk";
    const std::string loop = "Çok fazla yönlendirme";
    const std::string downgrade = "Güvenli bağlantıdan güvensiz bir adrese yönlendirme reddedildi";
    const std::string ready;
    const int hops = kRedirectHops;

    const std::vector<Row> rows = {
        // The list has one source and no retries.
        { Where::Manifest, Fault::NotFound, notFound, 0, 1 },
        { Where::Manifest, Fault::ServerError, "HTTP 500", 0, 1 },
        { Where::Manifest, Fault::Unavailable, "HTTP 503", 0, 1 },
        { Where::Manifest, Fault::Refused, refused, 0, 0 },
        { Where::Manifest, Fault::Reset, reset, 0, 1 },
        { Where::Manifest, Fault::Truncated, cut, 0, 1 },
        { Where::Manifest, Fault::WrongBytes, broken, 0, 1 },
        { Where::Manifest, Fault::Longer, broken, 0, 1 },
        { Where::Manifest, Fault::Endless, "Sunucunun yanıtı beklenenden uzun", 0, 1 },
        { Where::Manifest, Fault::Stall, timeout, 0, 1 },
        { Where::Manifest, Fault::Slow, ready, 0, 1 },
        { Where::Manifest, Fault::RedirectLoop, loop, 0, hops },
        { Where::Manifest, Fault::Downgrade, downgrade, 0, 1 },
        // A site-only file: three attempts at the site.
        { Where::Site, Fault::NotFound, notFound, 0, 3 },
        { Where::Site, Fault::ServerError, "HTTP 500", 0, 3 },
        { Where::Site, Fault::Unavailable, "HTTP 503", 0, 3 },
        { Where::Site, Fault::Reset, reset, 0, 3 },
        { Where::Site, Fault::Truncated, cut, 0, 3 },
        { Where::Site, Fault::WrongBytes, corrupt, 0, 3 },
        { Where::Site, Fault::Longer, corrupt, 0, 3 },
        { Where::Site, Fault::Endless, corrupt, 0, 3 },
        { Where::Site, Fault::Stall, timeout, 0, 3 },
        { Where::Site, Fault::Slow, ready, 0, 1 },
        { Where::Site, Fault::RedirectLoop, loop, 0, 3 * hops },
        { Where::Site, Fault::Downgrade, downgrade, 0, 3 },
        // The CDN fails once, the site serves the file in the same attempt.
        { Where::Cdn, Fault::NotFound, ready, 1, 1 },
        { Where::Cdn, Fault::ServerError, ready, 1, 1 },
        { Where::Cdn, Fault::Unavailable, ready, 1, 1 },
        { Where::Cdn, Fault::Refused, ready, 0, 1 },
        { Where::Cdn, Fault::Reset, ready, 1, 1 },
        { Where::Cdn, Fault::Truncated, ready, 1, 1 },
        { Where::Cdn, Fault::WrongBytes, ready, 1, 1 },
        { Where::Cdn, Fault::Longer, ready, 1, 1 },
        { Where::Cdn, Fault::Endless, ready, 1, 1 },
        { Where::Cdn, Fault::Stall, ready, 1, 1 },
        { Where::Cdn, Fault::Slow, ready, 1, 0 },
        { Where::Cdn, Fault::RedirectLoop, ready, hops, 1 },
        { Where::Cdn, Fault::Downgrade, ready, 1, 1 },
        // Both fail: a 404 keeps the CDN for every attempt, anything else drops it after the first.
        { Where::Both, Fault::NotFound, notFound, 3, 3 },
        { Where::Both, Fault::ServerError, "HTTP 500", 1, 3 },
        { Where::Both, Fault::Unavailable, "HTTP 503", 1, 3 },
        { Where::Both, Fault::Reset, reset, 1, 3 },
        { Where::Both, Fault::Truncated, cut, 1, 3 },
        { Where::Both, Fault::WrongBytes, corrupt, 1, 3 },
        { Where::Both, Fault::Longer, corrupt, 1, 3 },
        { Where::Both, Fault::Endless, corrupt, 1, 3 },
        { Where::Both, Fault::Stall, timeout, 1, 3 },
        { Where::Both, Fault::Slow, ready, 1, 0 },
        { Where::Both, Fault::RedirectLoop, loop, hops, 3 * hops },
        { Where::Both, Fault::Downgrade, downgrade, 1, 3 },
    };

    // The cases are independent (own servers, own folders); a few at a time keep the machine calm
    // enough for the 1-second idle time-out.
    std::vector<Outcome> outcomes(rows.size());
    std::atomic<size_t> next { 0 };
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < rows.size();)
                outcomes[i] = runCase(rows[i], wire);
        });
    for (std::thread& worker : workers)
        worker.join();

    printTable(wire, rows, outcomes);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(std::string(whereName(row.where)) + " / " + faultName(row.fault) + "\n" + o.output);
        EXPECT_EQ(o.text, expectedText(row, wire));
        EXPECT_EQ(o.exitCode, row.reason.empty() ? 0 : 1);
        EXPECT_EQ(o.cdnRequests, row.cdnRequests);
        EXPECT_EQ(o.siteRequests, row.siteRequests);
        EXPECT_EQ(o.plainRequests, 0) << "an https source never hands over to plain http";
        EXPECT_EQ(o.problems, std::vector<std::string> {});
    }
}

// Faults among many transfers at once (over HTTP/2, streams of one connection): a few files of a
// larger release break on their first request in different ways, and only they are asked for
// again. Every other file arrives with its one request, the broken ones on their second, and the
// run ends ready with every file in place.
TEST_P(FaultMatrix, FaultsOfAFewFilesAmongManyCostOnlyTheirOwnRetry)
{
    const Wire wire = GetParam();
    FaultServer site;
    const FaultFront front(site, wire);
    ASSERT_TRUE(front.running());
    test::TempDir game;

    std::vector<ListedFile> files = { { "bin/game", "/files/bin/game", "#!/bin/sh\nexit 0\n", true } };
    for (int i = 0; i < 60; ++i)
        files.push_back({ "data/f" + std::to_string(i) + ".pak", "/files/data/f" + std::to_string(i) + ".pak",
            content(size_t(20000 + 37 * i), char('a' + i % 26)) });
    for (const ListedFile& file : files)
        site.serve(file.url, Reply::ok(file.bytes));
    site.serve("/mac/files.json", Reply::ok(manifestJson("1", files)));
    // Spread over the release, so that each breaks while others are under way.
    const std::vector<std::pair<size_t, Fault>> broken = { { 5, Fault::Reset }, { 17, Fault::Truncated },
        { 29, Fault::Stall }, { 41, Fault::WrongBytes }, { 53, Fault::Unavailable } };
    for (const auto& [index, fault] : broken) {
        const ListedFile& file = files[index];
        site.script(file.url,
            { faultyReply(fault, file.bytes, front.url(file.url), std::string()), Reply::ok(file.bytes) });
    }

    std::vector<std::string> environment = { "VUREK2_LAUNCHER_DIR=" + game.path(), "VUREK2_LAUNCHER_POLL",
        "VUREK2_LAUNCHER_BASE=" + front.origin() };
    if (!front.caFile().empty())
        environment.push_back("SSL_CERT_FILE=" + front.caFile());
    const test::ProgramResult result = test::runProgram(
        { test::toolPath("tarvo2-update"), "--idle-timeout", "1", "--retry-pause-scale", "0" }, environment);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(shownText(result.output), kReady) << result.output;
    for (size_t i = 0; i < files.size(); ++i) {
        const bool wasBroken = std::any_of(
            broken.begin(), broken.end(), [i](const std::pair<size_t, Fault>& b) { return b.first == i; });
        EXPECT_EQ(site.requests(files[i].url), wasBroken ? 2 : 1) << files[i].path;
        EXPECT_TRUE(test::readFile(game.file(files[i].path)) == files[i].bytes) << files[i].path;
    }
    EXPECT_EQ(test::leftoverTemporaries(game.path()), std::vector<std::string> {});
    std::vector<std::string> problems;
    checkStore(game.path(), problems);
    EXPECT_EQ(problems, std::vector<std::string> {});
    for (const std::string& protocol : front.protocols())
        EXPECT_EQ(protocol, "HTTP/2.0");
}

// The server goes away in the middle of an install, with many transfers under way on its
// connections (over HTTP/2 some fifty streams of one connection, closed without a GOAWAY; over
// HTTP/1.1 all six connections). The run ends with the failure of a file, what it accepted before
// stays in place and recorded, and the next run, from a server that works, fetches only the rest.
TEST_P(FaultMatrix, AServerThatGoesAwayUnderManyTransfersLosesNoAcceptedFile)
{
    const Wire wire = GetParam();
    test::TempDir game;
    std::vector<ListedFile> files = { { "bin/game", "/files/bin/game", "#!/bin/sh\nexit 0\n", true } };
    for (int i = 0; i < 60; ++i)
        files.push_back({ "data/f" + std::to_string(i) + ".pak", "/files/data/f" + std::to_string(i) + ".pak",
            content(size_t(20000 + 37 * i), char('a' + i % 26)) });
    const std::string manifest = manifestJson("1", files);
    auto environment = [&](const FaultFront& front) {
        std::vector<std::string> env = { "VUREK2_LAUNCHER_DIR=" + game.path(), "VUREK2_LAUNCHER_POLL",
            "VUREK2_LAUNCHER_BASE=" + front.origin() };
        if (!front.caFile().empty())
            env.push_back("SSL_CERT_FILE=" + front.caFile());
        return env;
    };
    const std::vector<std::string> args
        = { test::toolPath("tarvo2-update"), "--idle-timeout", "30", "--retry-pause-scale", "0" };

    // The first server sends the first ten files at once; the others begin and then hold their
    // bytes back for as long as the server is there.
    FaultServer first;
    FaultFront firstFront(first, wire);
    ASSERT_TRUE(firstFront.running());
    first.serve("/mac/files.json", Reply::ok(manifest));
    for (size_t i = 0; i < files.size(); ++i) {
        Reply reply = Reply::ok(files[i].bytes);
        if (i > 10) {
            reply = Reply::heldUntil(files[i].bytes, [] { return false; });
            reply.stallAfter = 1000;
        }
        first.serve(files[i].url, reply);
    }
    auto heldRequests = [&] {
        int held = 0;
        for (size_t i = 11; i < files.size(); ++i)
            held += first.requests(files[i].url);
        return held;
    };
    test::ChildProcess updater(args, environment(firstFront));
    ASSERT_TRUE(updater.started());
    const int underWay = wire == Wire::Http2 ? 40 : 6;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30); // a safety limit
    while (heldRequests() < underWay && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(heldRequests(), underWay) << updater.output();
    firstFront.vanish();
    first.stop();
    const std::optional<int> status = updater.waitAtMost(std::chrono::seconds(60));
    ASSERT_TRUE(status) << updater.output();
    EXPECT_EQ(*status, 1) << updater.output();
    // The file named is one whose transfer the server's going cut: mostly a held one, but one of
    // the first files may not have reached the launcher whole by then either.
    const std::string shown = shownText(updater.output());
    const bool namesAListedFile = std::any_of(files.begin(), files.end(), [&](const ListedFile& file) {
        return shown == "fail: " + file.path + " indirilemedi: Sunucu bağlantıyı reddetti";
    });
    EXPECT_TRUE(namesAListedFile) << shown;
    EXPECT_EQ(test::leftoverTemporaries(game.path()), std::vector<std::string> {});

    // What the first run accepted is on the disk as its record says, with the listed bytes.
    std::set<std::string> accepted;
    loadState(game.path()).forEach([&](const StateRecord& record) {
        accepted.insert(std::string(record.path));
    });
    std::vector<std::string> problems;
    if (!accepted.empty())
        checkStore(game.path(), problems);
    EXPECT_EQ(problems, std::vector<std::string> {});
    for (const ListedFile& file : files)
        if (accepted.count(file.path)) {
            EXPECT_TRUE(test::readFile(game.file(file.path)) == file.bytes) << file.path;
        }

    // The next run, from a server that works, fetches only what the first did not accept.
    FaultServer second;
    const FaultFront secondFront(second, wire);
    ASSERT_TRUE(secondFront.running());
    second.serve("/mac/files.json", Reply::ok(manifest));
    for (const ListedFile& file : files)
        second.serve(file.url, Reply::ok(file.bytes));
    const test::ProgramResult again = test::runProgram(args, environment(secondFront));
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(shownText(again.output), kReady) << again.output;
    for (const ListedFile& file : files) {
        EXPECT_EQ(second.requests(file.url), accepted.count(file.path) ? 0 : 1) << file.path;
        EXPECT_TRUE(test::readFile(game.file(file.path)) == file.bytes) << file.path;
    }
    for (const FaultFront* front : { static_cast<const FaultFront*>(&firstFront), &secondFront })
        for (const std::string& protocol : front->protocols())
            EXPECT_EQ(protocol, "HTTP/2.0");
}

INSTANTIATE_TEST_SUITE_P(Wires, FaultMatrix, ::testing::Values(Wire::Http1, Wire::Http2),
    [](const ::testing::TestParamInfo<Wire>& info) { return std::string(test::wireName(info.param)); });

} // namespace
} // namespace tarvo2
