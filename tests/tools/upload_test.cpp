// tarvo2-publish upload and prune: a published site sent to a local folder, to an SSH server on
// loopback through rsync, and to an rclone remote, in an order that a launcher fetching meanwhile
// never notices; and the removal of packs that recent releases no longer use.
#include "core/release/chunk_index.h"
#include "core/release/manifest.h"
#include "selfupdate/bundle_maker.h"
#include "support/child_process.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace tarvo2 {
namespace {

namespace fs = std::filesystem;

// Records, in order, every file that appears under its final name in the watched folders: a file
// renamed into place, or one created or finished there. Temporary names are left out by the
// caller's `isFinal`.
class AppearanceWatch {
public:
    explicit AppearanceWatch(const std::vector<std::string>& folders)
    {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const std::string& folder : folders) {
            int wd = ::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
            EXPECT_GE(wd, 0) << folder;
            m_folders[wd] = fs::path(folder).filename().string();
        }
        m_thread = std::thread([this] { run(); });
    }
    ~AppearanceWatch()
    {
        stop();
        ::close(m_fd);
    }

    // Stops watching; the events seen so far stay.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        // One last read after the upload has ended: every event of it is queued by then.
        m_stop = true;
        m_thread.join();
    }

    // "folder/name" in the order seen; a name may appear more than once.
    std::vector<std::string> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    void run()
    {
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const bool last = m_stop;
            pollfd p { m_fd, POLLIN, 0 };
            ::poll(&p, 1, last ? 0 : 20);
            for (;;) {
                ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                for (char* at = buffer; at < buffer + n;) {
                    auto* event = reinterpret_cast<inotify_event*>(at);
                    if (event->len > 0) {
                        std::lock_guard lock(m_mutex);
                        m_events.push_back(m_folders[event->wd] + "/" + event->name);
                    }
                    at += sizeof(inotify_event) + event->len;
                }
            }
            if (last)
                return;
        }
    }

    int m_fd = -1;
    std::map<int, std::string> m_folders;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

class UploadTest : public ::testing::Test {
protected:
    std::string build(const std::string& relative = "") const { return m_temp.file("build/" + relative); }
    std::string site(const std::string& relative = "") const { return m_temp.file("site/" + relative); }

    void publish(const std::string& version, const std::map<std::string, std::string>& files,
        const std::vector<std::string>& extra = {})
    {
        fs::remove_all(build());
        for (const auto& [path, content] : files)
            test::writeFile(build(path), content);
        fs::permissions(build("bin/game"), fs::perms(0755));
        std::vector<std::string> args = { test::toolPath("tarvo2-publish"), build(), site(), "--release",
            version, "--run", "bin/game" };
        args.insert(args.end(), extra.begin(), extra.end());
        auto result = test::runProgram(args);
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    test::ProgramResult publisher(std::vector<std::string> args, std::vector<std::string> environment = {})
    {
        args.insert(args.begin(), test::toolPath("tarvo2-publish"));
        return test::runProgram(args, environment);
    }

    // The site's files that are served: everything but the release records.
    std::map<std::string, std::string> served(const std::string& root) const
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::string relative = entry.path().lexically_relative(root).string();
            if (entry.is_regular_file() && !relative.starts_with("releases/"))
                files[relative] = test::readFile(entry.path());
        }
        return files;
    }

    // A place uploads go to, and where its files land on this machine.
    struct Destination {
        const char* name;
        std::string folder; // where the files land on this machine
        std::string destination; // as given to upload
        std::vector<std::string> environment;
    };
    // The kinds of destination: a local folder, rsync over ssh and an rclone remote (with an empty
    // rclone.conf written for it).
    std::vector<Destination> destinations(const test::SshServer& ssh) const
    {
        test::writeFile(m_temp.file("rclone.conf"), "");
        return {
            { "local folder", m_temp.file("local"), m_temp.file("local"), {} },
            { "rsync over ssh", m_temp.file("ssh"), ssh.login() + ":" + m_temp.file("ssh"),
                { "RSYNC_RSH=" + ssh.sshCommand() } },
            { "rclone remote", m_temp.file("rclone"), "rclone::local:" + m_temp.file("rclone"),
                { "RCLONE_CONFIG=" + m_temp.file("rclone.conf") } },
        };
    }

    test::TempDir m_temp;
};

bool isTemporary(const std::string& event)
{
    const std::string name = event.substr(event.find('/') + 1);
    return name.starts_with(".") || name.find(".tmp-") != std::string::npos || name.ends_with(".partial");
}

TEST_F(UploadTest, SendsPacksBeforeTheListAndChecksEachStep)
{
    // world.pak is cut into chunks: 2 MiB of one byte are eight equal chunks, one chunk file, and
    // release 2 adds a one-byte chunk.
    publish("1",
        { { "bin/game", "game 1" }, { "data/a.pak", std::string(200000, 'a') }, { "data/b.txt", "b 1" },
            { "data/world.pak", std::string(2 << 20, 'w') } },
        { "--chunks-from", "1M" });
    publish("2",
        { { "bin/game", "game 2" }, { "data/a.pak", std::string(200000, 'a') }, { "data/c.txt", "c 2" },
            { "data/world.pak", std::string(2 << 20, 'w') + "2" } },
        { "--chunks-from", "1M" });
    ASSERT_EQ(std::distance(fs::directory_iterator(site("chunk")), {}), 2);
    ASSERT_EQ(std::distance(fs::directory_iterator(site("index")), {}), 2);
    test::writeFile(site("mac/files.json.sig"), std::string(64, 's'));

    test::SshServer ssh;
    ASSERT_TRUE(ssh.running()) << ssh.log();
    std::vector<Destination> cases = destinations(ssh);
    // A store that keeps no digests of its files: what is there is compared by downloading it.
    cases.push_back({ "rclone remote without digests", m_temp.file("sftp"),
        "rclone:" + ssh.rcloneRemote("disable_hashcheck=true") + m_temp.file("sftp"),
        { "RCLONE_CONFIG=" + m_temp.file("rclone.conf") } });
    // A file at the destination with the name and length of the site's but other bytes, as a
    // broken earlier upload or a failing disk leaves it.
    const std::string pack = "pack/" + fs::directory_iterator(site("pack"))->path().filename().string();
    const std::string chunk = "chunk/" + fs::directory_iterator(site("chunk"))->path().filename().string();
    auto damage = [&](const std::string& path, const std::string& relative) {
        std::string bytes = test::readFile(site(relative));
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
        test::writeFile(path, bytes);
    };
    auto sha256Of = [](const std::string& path) { return test::sha256Hex(test::readFile(path)); };
    for (const Destination& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : { "pack", "chunk", "index", "launcher", "mac" })
            fs::create_directories(c.folder + "/" + folder);
        // An older pack is already there: it is neither sent again nor removed.
        const std::string olderPack = "pack/" + std::string(32, '0') + ".bin";
        test::writeFile(c.folder + "/" + olderPack, "from an older release");
        damage(c.folder + "/" + pack, pack);

        AppearanceWatch watch({ c.folder + "/pack", c.folder + "/chunk", c.folder + "/index",
            c.folder + "/launcher", c.folder + "/mac" });
        auto result = publisher({ "upload", site(), c.destination }, c.environment);
        watch.stop();
        ASSERT_EQ(result.exitCode, 0) << result.output << "\n" << ssh.log();
        EXPECT_NE(result.output.find("Yüklendi: " + c.destination), std::string::npos) << result.output;

        std::map<std::string, std::string> expected = served(site());
        expected[olderPack] = "from an older release";
        EXPECT_EQ(served(c.folder), expected);
        EXPECT_EQ(sha256Of(c.folder + "/" + pack), sha256Of(site(pack))) << "the damaged pack is replaced";

        // Every pack and chunk has arrived before the first index, every index before the
        // signature, and the signature before the list.
        std::vector<std::string> order;
        for (const std::string& event : watch.events()) {
            if (!isTemporary(event))
                order.push_back(event);
        }
        auto first = [&](const std::string& name) {
            return std::find(order.begin(), order.end(), name) - order.begin();
        };
        auto firstIn = [&](const std::string& folder) {
            return std::find_if(order.begin(), order.end(), [&](const std::string& e) {
                return e.starts_with(folder);
            }) - order.begin();
        };
        auto lastIn = [&](const std::string& folder) {
            ptrdiff_t last = -1;
            for (size_t i = 0; i < order.size(); ++i) {
                if (order[i].starts_with(folder))
                    last = ptrdiff_t(i);
            }
            return last;
        };
        ASSERT_LT(first("mac/files.json"), ptrdiff_t(order.size())) << ::testing::PrintToString(order);
        EXPECT_GE(lastIn("pack/"), 0) << ::testing::PrintToString(order);
        EXPECT_GE(lastIn("chunk/"), 0) << ::testing::PrintToString(order);
        EXPECT_LT(lastIn("pack/"), firstIn("index/")) << ::testing::PrintToString(order);
        EXPECT_LT(lastIn("chunk/"), firstIn("index/")) << ::testing::PrintToString(order);
        EXPECT_LT(lastIn("index/"), first("mac/files.json.sig")) << ::testing::PrintToString(order);
        EXPECT_LT(first("mac/files.json.sig"), first("mac/files.json")) << ::testing::PrintToString(order);
        EXPECT_EQ(std::count(order.begin(), order.end(), olderPack), 0) << ::testing::PrintToString(order);

        // A second upload of the same site sends only the list, its signature and what has been
        // damaged since.
        damage(c.folder + "/" + chunk, chunk);
        result = publisher({ "upload", site(), c.destination }, c.environment);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(served(c.folder), expected);
        EXPECT_EQ(sha256Of(c.folder + "/" + chunk), sha256Of(site(chunk))) << "the damaged chunk is replaced";
    }
}

TEST_F(UploadTest, StopsBeforeTheListWhenAStepFailsOrTheSiteIsIncomplete)
{
    publish("1", { { "bin/game", "game 1" }, { "data/a.txt", "a" } });
    const std::string dest = m_temp.file("dest");

    // The destination cannot take the packs: the list is never sent.
    test::writeFile(dest + "/pack", "a file where the folder belongs");
    auto result = publisher({ "upload", site(), dest });
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("tarvo2-publish: Paketler ve parçalar yüklenemedi: "), std::string::npos)
        << result.output;
    EXPECT_FALSE(fs::exists(dest + "/mac/files.json"));
    fs::remove(dest + "/pack");

    // Nor one whose chunk index names a chunk that it does not have.
    publish("2",
        { { "bin/game", "game 1" }, { "data/a.txt", "a" }, { "data/world.pak", std::string(300000, 'w') } },
        { "--chunks-from", "256K" });
    const fs::path chunk = fs::directory_iterator(site("chunk"))->path();
    fs::rename(chunk, m_temp.file("aside"));
    result = publisher({ "upload", site(), dest });
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_EQ(result.output,
        "tarvo2-publish: Listedeki data/world.pak dosyasının bir parçası sitede yok ya da boyu "
        "farklı: chunk/"
            + chunk.filename().string() + "\nHiçbir şey yüklenmedi.\n");
    fs::rename(m_temp.file("aside"), chunk);
    const fs::path index = fs::directory_iterator(site("index"))->path();
    test::writeFile(index, "damaged");
    result = publisher({ "upload", site(), dest });
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_EQ(result.output,
        "tarvo2-publish: Listedeki data/world.pak dosyasının parça dizini sitede yok ya da "
        "bozuk: index/"
            + index.filename().string() + "\nHiçbir şey yüklenmedi.\n");
    EXPECT_FALSE(fs::exists(dest + "/pack"));
    publish("3", { { "bin/game", "game 1" }, { "data/a.txt", "a" } });

    // A site whose list names a pack it does not have is not uploaded at all.
    const std::string missing = test::packUrl("a").substr(1);
    fs::rename(site(missing), m_temp.file("aside"));
    result = publisher({ "upload", site(), dest });
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_EQ(result.output,
        "tarvo2-publish: Listedeki data/a.txt dosyasının paketi sitede yok ya da boyu farklı: " + missing
            + "\nHiçbir şey yüklenmedi.\n");
    EXPECT_FALSE(fs::exists(dest + "/pack"));
    EXPECT_FALSE(fs::exists(dest + "/mac"));
    fs::rename(m_temp.file("aside"), site(missing));

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string firstLine;
    };
    const std::vector<Case> cases = {
        { { "upload", site() }, 2, "tarvo2-publish: upload, SİTE_KLASÖRÜ ve HEDEF ister" },
        { { "upload", site(), "-e sh" }, 1, "tarvo2-publish: hedef \"-\" ile başlayamaz: \"-e sh\"" },
        { { "upload", site(), "rclone:nothing" }, 1,
            "tarvo2-publish: rclone hedefi \"rclone:UZAK:yol\" biçiminde olmalı: \"rclone:nothing\"" },
        { { "upload", m_temp.file("no-site"), dest }, 1,
            "tarvo2-publish: Dosya listesi okunamadı: " + m_temp.file("no-site") + "/mac/files.json" },
    };
    for (const Case& c : cases) {
        result = publisher(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_EQ(result.output.substr(0, result.output.find('\n')), c.firstLine);
    }
    EXPECT_FALSE(fs::exists(dest + "/mac"));
}

TEST_F(UploadTest, PruneKeepsWhatTheLastReleasesUse)
{
    publish("1",
        { { "bin/game", "game 1" }, { "data/shared.txt", "in every release" },
            { "data/one.txt", "only in 1" } });
    publish("2",
        { { "bin/game", "game 2" }, { "data/shared.txt", "in every release" },
            { "data/two.txt", "only in 2" } });
    publish("3", { { "bin/game", "game 3" }, { "data/shared.txt", "in every release" } });
    for (const char* record : { "releases/000001.json", "releases/000002.json", "releases/000003.json" })
        EXPECT_TRUE(fs::is_regular_file(site(record))) << record;
    EXPECT_EQ(test::readFile(site("releases/000003.json")), test::readFile(site("mac/files.json")));
    auto pack = [&](const std::string& content) { return site(test::packUrl(content).substr(1)); };

    // Fewer releases recorded than asked for: nothing is known to be unused.
    auto result = publisher({ "prune", site(), "--keep", "4" });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(fs::exists(pack("only in 1")));

    result = publisher({ "prune", site(), "--keep", "2" });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(
        result.output, "Son 2 sürümün kullanmadığı 2 dosya silindi (15 bayt); 1 eski sürüm kaydı silindi.\n");
    for (const char* gone : { "game 1", "only in 1" })
        EXPECT_FALSE(fs::exists(pack(gone))) << gone;
    for (const char* kept : { "game 2", "only in 2", "game 3", "in every release" })
        EXPECT_TRUE(fs::exists(pack(kept))) << kept;
    EXPECT_FALSE(fs::exists(site("releases/000001.json")));

    result = publisher({ "prune", site(), "--keep", "0" });
    EXPECT_EQ(result.exitCode, 2) << result.output;
}

// Bytes without repeats, so that their chunks are all different.
std::string noise(size_t n, uint32_t seed)
{
    std::string out(n, '\0');
    for (char& c : out) {
        seed = seed * 1664525 + 1013904223;
        c = char(seed >> 24);
    }
    return out;
}

std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A chunk stays as long as an index of the kept releases names it, and an index as long as one of
// their lists does; what only older releases used goes.
TEST_F(UploadTest, PruneKeepsTheChunksThatTheLastReleasesUse)
{
    const std::vector<std::string> chunked = { "--chunks-from", "256K" };
    std::string world = noise(1 << 20, 1);
    publish("1", { { "bin/game", "game" }, { "data/world.pak", world } }, chunked);
    const std::set<std::string> chunks1 = namesIn(site("chunk"));
    world.replace(100000, 1000, noise(1000, 2));
    publish("2", { { "bin/game", "game" }, { "data/world.pak", world } }, chunked);
    const std::set<std::string> chunks2 = namesIn(site("chunk"));
    world.replace(800000, 1000, noise(1000, 3));
    publish("3", { { "bin/game", "game" }, { "data/world.pak", world } }, chunked);
    const std::set<std::string> all = namesIn(site("chunk"));
    ASSERT_EQ(namesIn(site("index")).size(), 3u);
    ASSERT_GT(chunks2.size(), chunks1.size());
    ASSERT_GT(all.size(), chunks2.size());

    // The index of release 1 names a damaged file: nothing is removed while it is kept.
    const std::string list1 = test::readFile(site("releases/000001.json"));
    const size_t at = list1.find("\"chunks\":\"/") + 11;
    const std::string index1 = list1.substr(at, list1.find('"', at) - at);
    const std::string good = test::readFile(site(index1));
    test::writeFile(site(index1), "damaged");
    auto result = publisher({ "prune", site(), "--keep", "3" });
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("Parça dizini okunamadı ya da bozuk: " + site(index1)), std::string::npos)
        << result.output;
    EXPECT_EQ(namesIn(site("chunk")), all);
    test::writeFile(site(index1), good);

    result = publisher({ "prune", site(), "--keep", "2" });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_FALSE(fs::exists(site(index1)));
    EXPECT_EQ(namesIn(site("index")).size(), 2u);
    // Only chunks of release 1 went, at least the one its change replaced; every chunk that the
    // indexes of releases 2 and 3 name is there.
    const std::set<std::string> kept = namesIn(site("chunk"));
    EXPECT_LT(kept.size(), all.size());
    for (const std::string& name : all) {
        if (!kept.count(name)) {
            EXPECT_TRUE(chunks1.count(name)) << name;
        }
    }
    for (const char* record : { "releases/000002.json", "releases/000003.json" }) {
        SCOPED_TRACE(record);
        const std::string list = test::readFile(site(record));
        const size_t from = list.find("\"chunks\":\"/") + 11;
        const std::optional<ChunkIndex> index
            = parseChunkIndex(test::readFile(site(list.substr(from, list.find('"', from) - from))));
        ASSERT_TRUE(index);
        for (const IndexedChunk& chunk : index->chunks)
            EXPECT_TRUE(kept.count(chunkUrl(chunk.digest).substr(7))) << hexOf(chunk.digest);
    }
}

// A release published ahead goes up after the live list, its signature before it; once it is
// opened, the next upload removes the next list at the destination (it would otherwise stay there
// for ever, naming the release that is live now), the list before its signature.
TEST_F(UploadTest, SendsTheNextListLastAndRemovesItOnceOpened)
{
    const SealKeys keys = test::freshKeys();
    test::writeFile(m_temp.file("private.pem"), keys.privatePem);
    const std::vector<std::string> signing = { "--key", m_temp.file("private.pem") };
    test::SshServer ssh;
    ASSERT_TRUE(ssh.running()) << ssh.log();
    const std::vector<Destination> cases = destinations(ssh);
    auto preload = [&](const std::string& version) {
        publish(version, { { "bin/game", "game " + version }, { "data/only.txt", "only in " + version } },
            { "--key", m_temp.file("private.pem"), "--preload" });
    };
    for (const Destination& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(site());
        publish("1", { { "bin/game", "game 1" }, { "data/only.txt", "only in 1" } }, signing);
        preload("2");
        for (const char* folder : { "pack", "chunk", "index", "launcher", "mac" })
            fs::create_directories(c.folder + "/" + folder);

        AppearanceWatch watch({ c.folder + "/pack", c.folder + "/mac" });
        auto result = publisher({ "upload", site(), c.destination }, c.environment);
        watch.stop();
        ASSERT_EQ(result.exitCode, 0) << result.output << "\n" << ssh.log();
        EXPECT_EQ(served(c.folder), served(site()));
        std::vector<std::string> order;
        for (const std::string& event : watch.events()) {
            if (!isTemporary(event) && std::find(order.begin(), order.end(), event) == order.end())
                order.push_back(event);
        }
        const std::vector<std::string> lists
            = { "mac/files.json.sig", "mac/files.json", "mac/next.json.sig", "mac/next.json" };
        ASSERT_GE(order.size(), lists.size()) << ::testing::PrintToString(order);
        EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()), lists)
            << ::testing::PrintToString(order);
        EXPECT_TRUE(fs::exists(c.folder + test::packUrl("only in 2"))) << "the next release's packs went up";

        // Opened: the live list is the release, and the next list goes at the destination.
        result = publisher({ "open", site(), "--key", m_temp.file("private.pem") });
        ASSERT_EQ(result.exitCode, 0) << result.output;
        result = publisher({ "upload", site(), c.destination }, c.environment);
        ASSERT_EQ(result.exitCode, 0) << result.output << "\n" << ssh.log();
        EXPECT_NE(
            result.output.find("Eski sonraki sürüm listesi: hedeften 2 dosya silindi."), std::string::npos)
            << result.output;
        EXPECT_EQ(served(c.folder), served(site()));
        EXPECT_FALSE(fs::exists(c.folder + "/mac/next.json"));
        EXPECT_FALSE(fs::exists(c.folder + "/mac/next.json.sig"));

        // Nothing to remove the next time; a next list at the destination only, without its
        // signature, goes as well.
        result = publisher({ "upload", site(), c.destination }, c.environment);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output.find("silindi"), std::string::npos) << result.output;
        test::writeFile(c.folder + "/mac/next.json", "withdrawn");
        result = publisher({ "upload", site(), c.destination }, c.environment);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(
            result.output.find("Eski sonraki sürüm listesi: hedeften 1 dosya silindi."), std::string::npos)
            << result.output;
        EXPECT_EQ(served(c.folder), served(site()));
    }

    // A next list whose files the site does not hold keeps the whole upload from starting.
    preload("3");
    const std::string missing = test::packUrl("only in 3").substr(1);
    fs::remove(site(missing));
    const std::string dest = m_temp.file("fresh");
    auto result = publisher({ "upload", site(), dest });
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_EQ(result.output,
        "tarvo2-publish: mac/next.json: Listedeki data/only.txt dosyasının paketi sitede yok ya da boyu "
        "farklı: "
            + missing + "\nHiçbir şey yüklenmedi.\n");
    EXPECT_FALSE(fs::exists(dest));
}

// The files of a release published ahead stay, whatever the number of releases kept; with a next
// list that cannot be read, nothing is removed.
TEST_F(UploadTest, PruneKeepsWhatTheNextReleaseNames)
{
    publish("1",
        { { "bin/game", "game 1" }, { "data/shared.txt", "in every release" },
            { "data/one.txt", "only in 1" } });
    publish("2", { { "bin/game", "game 2" }, { "data/shared.txt", "in every release" } });
    publish("3",
        { { "bin/game", "game 1" }, { "data/shared.txt", "in every release" },
            { "data/world.pak", noise(300000, 7) } },
        { "--preload", "--chunks-from", "256K" });
    const std::set<std::string> chunks = namesIn(site("chunk"));
    ASSERT_FALSE(chunks.empty());
    auto pack = [&](const std::string& content) { return site(test::packUrl(content).substr(1)); };

    test::writeFile(m_temp.file("next.json"), test::readFile(site("mac/next.json")));
    test::writeFile(site("mac/next.json"), "{");
    auto result = publisher({ "prune", site(), "--keep", "1" });
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_EQ(result.output,
        "tarvo2-publish: Sonraki sürümün listesi okunamadı ya da bozuk: " + site("mac/next.json")
            + "\nHiçbir şey silinmedi.\n");
    EXPECT_TRUE(fs::exists(pack("game 1")));
    test::writeFile(site("mac/next.json"), test::readFile(m_temp.file("next.json")));

    // Release 1 is neither live nor among the last one kept, but its game file is the next
    // release's.
    result = publisher({ "prune", site(), "--keep", "1" });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const char* kept : { "game 1", "game 2", "in every release" })
        EXPECT_TRUE(fs::exists(pack(kept))) << kept;
    EXPECT_TRUE(fs::exists(pack(noise(300000, 7))));
    EXPECT_EQ(namesIn(site("chunk")), chunks);
    EXPECT_EQ(namesIn(site("index")).size(), 1u);
    EXPECT_FALSE(fs::exists(pack("only in 1")));
    EXPECT_FALSE(fs::exists(site("releases/000001.json")));

    // Withdrawn, the next release's own files go at the next prune.
    fs::remove(site("mac/next.json"));
    result = publisher({ "prune", site(), "--keep", "1" });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_FALSE(fs::exists(pack("game 1")));
    EXPECT_FALSE(fs::exists(pack(noise(300000, 7))));
    EXPECT_TRUE(namesIn(site("chunk")).empty());
}

} // namespace
} // namespace tarvo2
