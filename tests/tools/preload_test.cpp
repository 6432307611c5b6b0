// Pre-loading on loopback: tarvo2-publish writes a release, the test announces it as the next one
// (mac/next.json), nginx serves the site, and tarvo2-update --watch brings the next release's
// changed files into their parts ahead of its opening, then places them when it opens.
#include "core/release/signature.h"
#include "selfupdate/bundle_maker.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;

// Bytes that do not repeat, the same for the same seed.
std::string noise(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = char(random());
    return bytes;
}

// Waits for `done`, asking again every few milliseconds; false after a safety limit of 60 s (not
// a timing that a test relies on).
bool waitFor(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool isPartName(const std::string& name)
{
    return name.find("..part-") != std::string::npos;
}

class PreloadTest : public ::testing::Test {
protected:
    // The site and the game folder below `root` (another file system for a small disk).
    void useRoots(
        const std::string& siteRoot, const std::string& gameRoot, const std::string& serverConfig = {})
    {
        m_site = siteRoot;
        m_game = gameRoot;
        fs::create_directories(m_site);
        m_server = std::make_unique<test::NginxServer>(m_site, serverConfig);
        ASSERT_TRUE(m_server->running());
    }

    std::string site(const std::string& relative = "") const { return m_site + "/" + relative; }
    std::string game(const std::string& relative = "") const { return m_game + "/" + relative; }
    std::string build(const std::string& relative = "") const { return m_temp.file("build/" + relative); }

    // The first release: a game program (a copy of sleep, so that it can run), a large file that
    // later changes in part, a small one that changes, and one that stays.
    void writeFirstBuild()
    {
        test::writeFile(build("bin/game"), test::readFile("/bin/sleep"));
        fs::permissions(
            build("bin/game"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        m_big = noise(6 << 20, 1);
        test::writeFile(build("data/big.bin"), m_big);
        test::writeFile(build("data/small.txt"), "small 1");
        test::writeFile(build("data/same.txt"), "same");
    }
    // The second: 1 MiB of the large file changed, the small one changed, a new file of 3 MiB.
    void writeSecondBuild(size_t newFileSize = 3 << 20)
    {
        std::string big = m_big;
        const std::string changed = noise(1 << 20, 2);
        big.replace(2 << 20, changed.size(), changed);
        test::writeFile(build("data/big.bin"), big);
        test::writeFile(build("data/small.txt"), "small 2");
        test::writeFile(build("data/extra/new.bin"), noise(newFileSize, 3));
    }

    void publish(const std::string& version, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = { test::toolPath("tarvo2-publish"), build(), site(), "--release",
            version, "--run", "bin/game" };
        args.insert(args.end(), extra.begin(), extra.end());
        if (test::exists(site("mac/files.json")))
            m_liveTime = fs::last_write_time(site("mac/files.json"));
        const test::ProgramResult published = test::runProgram(args);
        ASSERT_EQ(published.exitCode, 0) << published.output;
    }

    // Turns the list just published into the next release's and puts `liveList` (and its
    // signature, when given) back as the live one.
    // The live list's time is set well before now, so that the next run takes it as it was
    // published long ago and keeps it (a list changed within the last seconds is not kept).
    void announce(const std::string& liveList, const std::string& liveSignature = {})
    {
        const fs::file_time_type liveTime = m_liveTime;
        fs::rename(site("mac/files.json"), site("mac/next.json"));
        if (test::exists(site("mac/files.json.sig")))
            fs::rename(site("mac/files.json.sig"), site("mac/next.json.sig"));
        test::writeFile(site("mac/files.json"), liveList);
        if (!liveSignature.empty())
            test::writeFile(site("mac/files.json.sig"), liveSignature);
        fs::last_write_time(site("mac/files.json"), liveTime - std::chrono::seconds(10));
    }

    // The next release becomes the live one.
    void open() { fs::rename(site("mac/next.json"), site("mac/files.json")); }

    std::vector<std::string> environment() const
    {
        return { "VUREK2_LAUNCHER_BASE=" + m_server->base(), "VUREK2_LAUNCHER_DIR=" + m_game,
            "VUREK2_LAUNCHER_POLL=1", "XDG_STATE_HOME=" + m_temp.file("state"),
            "HOME=" + m_temp.file("home") };
    }

    test::ProgramResult update(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = { test::toolPath("tarvo2-update"), "--retry-pause-scale", "0" };
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runProgram(args, environment());
    }

    std::unique_ptr<test::ChildProcess> watch(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args
            = { test::toolPath("tarvo2-update"), "--watch", "--tick-ms", "50", "--retry-pause-scale", "0" };
        args.insert(args.end(), extra.begin(), extra.end());
        auto child = std::make_unique<test::ChildProcess>(args, environment());
        EXPECT_TRUE(child->started());
        return child;
    }

    // Every file of the game folder with the SHA-256 of its bytes, the launcher's parts and
    // bookkeeping aside.
    std::map<std::string, std::string> installed() const
    {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(m_game, ec)) {
            const std::string name = entry.path().filename().string();
            const bool bookkeeping = entry.path().parent_path() == fs::path(m_game)
                && (name.starts_with("launcher") || name == "last-update.txt");
            if (entry.is_regular_file() && !isPartName(name) && !bookkeeping)
                files[entry.path().lexically_relative(m_game).string()]
                    = test::sha256Hex(test::readFile(entry.path()));
        }
        return files;
    }

    // The parts in the game folder (with their records).
    std::vector<std::string> parts() const
    {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(m_game, ec)) {
            if (isPartName(entry.path().filename().string()))
                found.push_back(entry.path().lexically_relative(m_game).string());
        }
        return found;
    }

    // Requests for files of a release (packs, chunk indexes, chunks) among the logged ones from
    // `from` on.
    size_t fileRequestsSince(size_t from) const
    {
        const std::vector<test::NginxServer::Request> requests = m_server->requests();
        size_t count = 0;
        for (size_t i = from; i < requests.size(); ++i) {
            const std::string& uri = requests[i].uri;
            if (uri.starts_with("/pack/") || uri.starts_with("/index/") || uri.starts_with("/chunk/"))
                ++count;
        }
        return count;
    }

    // The first release's large file.
    test::TempDir m_temp;
    std::string m_site;
    std::string m_game;
    std::unique_ptr<test::NginxServer> m_server;
    std::string m_big;
    fs::file_time_type m_liveTime; // of the live list before the last publication
};

// The next release's changed files arrive in parts while the game runs, and no installed byte
// changes; once the release opens, the run places them without a request for a pack or chunk.
TEST_F(PreloadTest, PreloadsWhileTheGameRunsThenOpensWithoutDownloading)
{
    // Slow enough that the game starts while the pre-load is under way.
    useRoots(m_temp.file("site"), m_temp.file("game"), "limit_rate 2m;");
    writeFirstBuild();
    publish("1");
    const std::string live = test::readFile(site("mac/files.json"));
    ASSERT_EQ(update().exitCode, 0);
    writeSecondBuild();
    publish("2");
    announce(live);
    const std::map<std::string, std::string> before = installed();
    std::map<std::string, std::string> second;
    for (const auto& entry : fs::recursive_directory_iterator(build()))
        if (entry.is_regular_file())
            second[entry.path().lexically_relative(build()).string()]
                = test::sha256Hex(test::readFile(entry.path()));

    auto watcher = watch();
    ASSERT_TRUE(watcher->waitForText("Ön yükleme %")) << watcher->output();
    test::ChildProcess game({ this->game("bin/game"), "600" });
    ASSERT_TRUE(game.started());
    ASSERT_TRUE(watcher->waitForText("Sonraki sürüm hazır")) << watcher->output();
    EXPECT_FALSE(game.waitAtMost(std::chrono::milliseconds(0))) << "the game ended";
    EXPECT_EQ(installed(), before);
    EXPECT_FALSE(parts().empty());
    // The large file was put together from its old copy and the chunks that changed.
    EXPECT_GT(m_server->countRequests("/chunk/"), 0u);

    game.signal(SIGKILL);
    game.wait();
    const size_t opening = m_server->requests().size();
    open();
    ASSERT_TRUE(watcher->waitForLine("status: Yeni güncelleme bulundu.")) << watcher->output();
    ASSERT_TRUE(watcher->waitForLine("status: Oyun hazır.")) << watcher->output();
    watcher->signal(SIGTERM);
    watcher->wait();

    EXPECT_EQ(fileRequestsSince(opening), 0u) << watcher->output();
    std::map<std::string, std::string> now = installed();
    for (const auto& [path, bytes] : second)
        EXPECT_EQ(now[path], bytes) << path;
    EXPECT_TRUE(parts().empty());
    EXPECT_NE(test::readFile(m_temp.file("state/Tarvo2/launcher.log")).find("pre-loaded files placed"),
        std::string::npos);
}

// A launcher killed during the pre-load goes on from what its part holds; a next release that is
// withdrawn takes its parts with it.
TEST_F(PreloadTest, AKilledPreloadResumesAndAWithdrawnReleaseTakesItsParts)
{
    useRoots(m_temp.file("site"), m_temp.file("game"), "location /pack/ { limit_rate 1m; }");
    writeFirstBuild();
    publish("1");
    const std::string live = test::readFile(site("mac/files.json"));
    ASSERT_EQ(update().exitCode, 0);
    // Without chunks, the large file comes whole: 6 MiB at 1 MiB a second.
    writeSecondBuild(64 << 10);
    publish("2", { "--chunks-from", "64M" });
    announce(live);

    const uintmax_t bigSize = 6 << 20;
    auto partBytes = [&]() -> uintmax_t {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(game("data"), ec))
            if (isPartName(entry.path().filename().string()) && entry.path().extension() != ".rec")
                return entry.file_size();
        return 0;
    };
    {
        auto watcher = watch();
        ASSERT_TRUE(waitFor([&] { return partBytes() > (1u << 20); })) << watcher->output();
        watcher->signal(SIGKILL);
        watcher->wait();
    }
    const uintmax_t kept = partBytes();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, bigSize);

    auto watcher = watch();
    ASSERT_TRUE(watcher->waitForText("Sonraki sürüm hazır")) << watcher->output();
    // The new file came once in all: a range request went on after the kept bytes.
    uint64_t served = 0;
    bool ranged = false;
    const std::string newPack = [&] {
        std::string uri;
        for (const auto& request : m_server->requests())
            if (request.status == 206)
                uri = request.uri;
        return uri;
    }();
    for (const auto& request : m_server->requests()) {
        if (request.uri == newPack) {
            served += request.bytes;
            ranged = ranged || request.status == 206;
        }
    }
    EXPECT_TRUE(ranged) << "kept " << kept << "\n"
                        << test::readFile(m_temp.file("state/Tarvo2/launcher.log"));
    EXPECT_LT(served, bigSize + (1u << 20)) << "the kept bytes were fetched again";

    // Withdrawn: the parts go, the installed game stays.
    const std::map<std::string, std::string> before = installed();
    fs::remove(site("mac/next.json"));
    EXPECT_TRUE(waitFor([&] {
        return parts().empty() && !test::exists(game("launcher-parts.json"))
            && !test::exists(game("launcher-next.json"));
    })) << test::readFile(m_temp.file("state/Tarvo2/launcher.log"));
    watcher->signal(SIGTERM);
    watcher->wait();
    EXPECT_EQ(installed(), before);
}

// With a release key, only a next release that is signed and comes after the live one is taken.
TEST_F(PreloadTest, ASignedSiteTakesOnlyASignedLaterNextRelease)
{
    const SealKeys keys = test::freshKeys();
    test::writeFile(m_temp.file("keys/private.pem"), keys.privatePem);
    test::writeFile(m_temp.file("keys/public.pem"), keys.publicPem);
    const std::vector<std::string> sign = { "--key", m_temp.file("keys/private.pem") };
    const std::vector<std::string> check = { "--release-key", m_temp.file("keys/public.pem") };

    struct Case {
        const char* name;
        // What next.json and next.json.sig in the folder `mac` become, given the live list and
        // signature.
        std::function<void(const std::string& mac, const std::string& live, const std::string& liveSig)>
            tamper;
        bool taken;
    };
    const Case cases[] = {
        { "signed", [](const std::string&, const std::string&, const std::string&) {}, true },
        { "unsigned",
            [](const std::string& mac, const std::string&, const std::string&) {
                fs::remove(mac + "next.json.sig");
            },
            false },
        { "signature of other bytes",
            [](const std::string& mac, const std::string&, const std::string&) {
                std::string list = test::readFile(mac + "next.json");
                list.replace(list.find("\"version\":\"2\""), 13, "\"version\":\"9\"");
                test::writeFile(mac + "next.json", list);
            },
            false },
        { "replayed live list",
            [](const std::string& mac, const std::string& live, const std::string& liveSig) {
                test::writeFile(mac + "next.json", live);
                test::writeFile(mac + "next.json.sig", liveSig);
            },
            false },
    };
    int index = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string root = m_temp.file("case" + std::to_string(index++));
        m_server.reset();
        useRoots(root + "/site", root + "/game");
        writeFirstBuild();
        publish("1", sign);
        const std::string live = test::readFile(site("mac/files.json"));
        const std::string liveSig = test::readFile(site("mac/files.json.sig"));
        ASSERT_EQ(update(check).exitCode, 0);
        writeSecondBuild();
        publish("2", sign);
        announce(live, liveSig);
        row.tamper(site("mac/"), live, liveSig);

        const size_t installedRequests = m_server->requests().size();
        auto watcher = watch(check);
        if (row.taken) {
            ASSERT_TRUE(watcher->waitForText("Sonraki sürüm hazır")) << watcher->output();
            EXPECT_FALSE(parts().empty());
        } else {
            // Two checks asked for it and took nothing.
            ASSERT_TRUE(waitFor([&] { return m_server->countRequests("/mac/next.json") >= 4; }));
            EXPECT_EQ(fileRequestsSince(installedRequests), 0u);
            EXPECT_TRUE(parts().empty());
            EXPECT_EQ(watcher->output().find("Ön yükleme"), std::string::npos) << watcher->output();
            EXPECT_NE(
                test::readFile(m_temp.file("state/Tarvo2/launcher.log")).find("next release check failed"),
                std::string::npos);
        }
        watcher->signal(SIGTERM);
        watcher->wait();
    }
}

// A disk without room for the pre-load: nothing is fetched or written, the game stays ready, and
// the disk is as free as before.
TEST_F(PreloadTest, ADiskTooSmallForThePreloadStaysAsFreeAsBefore)
{
    test::TempDir mountPoint;
    if (::mount("tarvo2-test", mountPoint.path().c_str(), "tmpfs", 0, "size=24m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount { mountPoint.path() };

    useRoots(m_temp.file("site"), mountPoint.path() + "/game");
    writeFirstBuild();
    publish("1");
    const std::string live = test::readFile(site("mac/files.json"));
    ASSERT_EQ(update().exitCode, 0);
    writeSecondBuild(12 << 20);
    publish("2");
    announce(live);

    auto freeBytes = [&] {
        struct statvfs st { };
        EXPECT_EQ(::statvfs(mountPoint.path().c_str(), &st), 0);
        return uint64_t(st.f_bavail) * st.f_frsize;
    };
    const std::map<std::string, std::string> before = installed();
    const size_t installedRequests = m_server->requests().size();
    auto watcher = watch();
    ASSERT_TRUE(watcher->waitForLine("status: Oyun hazır.")) << watcher->output();
    // The run keeps the live list it took; from here on only the next release could take room.
    const uint64_t freeBefore = freeBytes();
    ASSERT_TRUE(waitFor([&] { return m_server->countRequests("/mac/next.json") >= 3; }));
    // The check under way when the count was reached has ended too.
    ASSERT_TRUE(waitFor([&] {
        return test::readFile(m_temp.file("state/Tarvo2/launcher.log")).find("pre-load not started: ")
            != std::string::npos;
    }));
    EXPECT_EQ(fileRequestsSince(installedRequests), 0u);
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait(), 128 + SIGTERM);
    EXPECT_EQ(freeBytes(), freeBefore);
    EXPECT_TRUE(parts().empty());
    EXPECT_EQ(installed(), before);
    EXPECT_EQ(watcher->output().find("Ön yükleme"), std::string::npos) << watcher->output();
}

} // namespace
} // namespace tarvo2
