// tarvo2-publish: turns a game build folder into a release that any static web server or CDN can
// serve: SITE/mac/files.json and one content-addressed SITE/pack/<32 hex>.bin per distinct file,
// and for large files their chunks and chunk index (tarvo2-publish/chunks.h).
//
// Everything is checked before anything is written, with the same rules the launcher applies to
// what it downloads, so that a release the launcher would refuse is never published; a launcher
// archive is unpacked and its seal verified with the key the launchers trust. Packs are
// written through temporary files and renamed into place; the list is written last, so a web
// server never offers a list whose packs are not all there.
#include "common/options.h"
#include "core/base/digest.h"
#include "core/base/env.h"
#include "core/base/failure.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/disk/info_plist.h"
#include "core/release/manifest.h"
#include "core/release/release_check.h"
#include "core/release/signature.h"
#include "selfupdate/archive.h"
#include "selfupdate/bundle.h"
#include "selfupdate/seal.h"
#include "tarvo2-publish/chunks.h"
#include "tarvo2-publish/releases.h"
#include "tarvo2-publish/upload.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tarvo2;

constexpr int kExitPublished = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

const char* const kUsage
    = "Kullanım: tarvo2-publish YAPI_KLASÖRÜ SİTE_KLASÖRÜ --release SÜRÜM --run YOL\n"
      "          tarvo2-publish --resign SİTE_KLASÖRÜ --key ÖZEL.pem [--expires-in GÜN]\n"
      "          tarvo2-publish upload SİTE_KLASÖRÜ HEDEF\n"
      "          tarvo2-publish prune SİTE_KLASÖRÜ --keep SAYI\n"
      "\n"
      "Oyunun yapı klasöründeki her dosyayı SİTE_KLASÖRÜ/pack/<sha256'nın ilk 32 hanesi>.bin\n"
      "olarak kopyalar (aynı içerik tek pakettir; var olan paket yeniden yazılmaz) ve dosya\n"
      "listesini SİTE_KLASÖRÜ/mac/files.json olarak en son yazar.\n"
      "\n"
      "Seçenekler:\n"
      "  --release SÜRÜM   Sürüm adı (listede \"version\"); açık başlatıcıların yeni sürümü\n"
      "                    fark etmesi için her sürümde değişmelidir. Eski yazımı\n"
      "                    --version SÜRÜM de kabul edilir.\n"
      "  --run YOL         Oyunun başlatılan dosyası, yapı klasörüne göre (listede \"run\"):\n"
      "                    yayımlanan bir dosya ya da uzantısı .app olan bir klasör.\n"
      "  --launcher ZIP    Başlatıcının mühürlü arşivini (tarvo2-seal pack) SİTE_KLASÖRÜ/launcher/\n"
      "                    <sha256'nın ilk 32 hanesi>.zip olarak yayımlar ve listede\n"
      "                    \"launcher\" olarak sunar. --pubkey ister.\n"
      "  --pubkey AÇIK.pem Başlatıcıların güvendiği açık anahtar. Arşiv geçici bir klasöre\n"
      "                    açılır; en üstünde yalnızca Tarvo2.app olmalı, mührü bu anahtarla\n"
      "                    doğrulanmalı ve Info.plist dosyası geçerli bir programı göstermeli.\n"
      "  --key ÖZEL.pem    Listeyi bu Ed25519 anahtarıyla imzalar (tarvo2-seal keygen):\n"
      "                    SİTE_KLASÖRÜ/mac/files.json.sig listenin tam baytlarının imzasıdır.\n"
      "                    Liste ayrıca \"serial\" (sitedekinden bir büyük) ve \"expires\" taşır.\n"
      "  --expires-in GÜN  İmzalı listenin geçerlilik süresi (öntanımlı 14 gün).\n"
      "  --resign SİTE     Sitedeki listeyi paketlere dokunmadan yeni bir \"serial\" ve\n"
      "                    \"expires\" ile yeniden imzalar.\n"
      "  --exclude DESEN   Desene uyan dosya ve klasörleri yayımlamaz; birden çok kez\n"
      "                    verilebilir. \"/\" içermeyen desen her düzeydeki adla (\".DS_Store\",\n"
      "                    \"*.pdb\"), \"/\" içeren desen yapı klasörüne göre yolla (\"docs/*.psd\")\n"
      "                    karşılaştırılır; sondaki \"/\" yalnızca klasörlere uyar (\".git/\").\n"
      "  --follow-external Yapı klasörünün dışını gösteren bağlantıları da izler ve\n"
      "                    gösterdikleri dosyaları yayımlar.\n"
      "  --chunks-from BOYUT\n"
      "                    Bu boyutta ya da daha büyük dosyaları (varsayılan 4M; K, M, G\n"
      "                    kullanılabilir) ayrıca parçalara böler: SİTE_KLASÖRÜ/chunk/ altında\n"
      "                    her farklı parça bir kez (küçülüyorsa zstd ile sıkıştırılmış) ve\n"
      "                    SİTE_KLASÖRÜ/index/ altında dosyanın parça dizini. Dosyanın eski\n"
      "                    kopyası olan başlatıcı yalnızca değişen parçaları indirir.\n"
      "  --chunk-level N   Yeni parçaların zstd sıkıştırma düzeyi, 1-19 (varsayılan 3).\n"
      "  --no-chunks       Hiçbir dosyayı parçalara bölmez.\n"
      "  --help            Bu yardımı gösterir.\n"
      "  --version         Programın sürümünü gösterir (tek başına verildiğinde).\n"
      "\n"
      "Yapı içindeki bir bağlantı, gösterdiği dosya ya da klasör olarak yayımlanır (listede\n"
      "bağlantı yoktur; aynı içerik tek pakettir). Döngü oluşturan bağlantılar ve\n"
      "--follow-external verilmezse yapı klasörünün dışını gösteren bağlantılar yayımlanmaz.\n"
      "Yollarda \"..\", \":\", ters eğik çizgi ve baştaki \"/\" kullanılamaz. Bulunan her sorun\n"
      "yoluyla birlikte yazılır; bir sorun bile varsa hiçbir şey yazılmaz.\n"
      "\n"
      "upload: SİTE_KLASÖRÜ'nü HEDEF'e yükler: önce paketler, parçalar ve parça dizinleri, sonra\n"
      "başlatıcı arşivleri, sonra listenin imzası ve en son dosya listesi; her adım hedefte\n"
      "denetlenmeden sonrakine geçilmez.\n"
      "Hedefte hiçbir şey silinmez. HEDEF yerel bir klasör, rsync ile SSH üzerinden \"makine:yol\"\n"
      "ya da \"kullanıcı@makine:yol\", veya rclone ile \"rclone:UZAK:yol\" olabilir.\n"
      "\n"
      "prune: son SAYI sürümün (SİTE_KLASÖRÜ/releases/ içindeki kayıtlar) ve güncel listenin\n"
      "kullanmadığı paketleri, parçaları, parça dizinlerini ve başlatıcı arşivlerini siler.\n"
      "\n"
      "Çıkış kodları: 0 yayımlandı, 1 reddedildi ya da yazılamadı, 2 hatalı kullanım.\n";

struct Options {
    std::string buildDir;
    std::string siteRoot;
    std::optional<std::string> version;
    std::optional<std::string> run;
    std::optional<std::string> launcher;
    std::optional<std::string> pubkey;
    std::vector<std::string> excludes;
    bool followExternal = false;
    std::optional<std::string> key; // private key that signs the list
    int expiresInDays = 14;
    bool resign = false; // --resign SITE: sign the site's list anew, nothing else
    publish::ChunkOptions chunks;
};

constexpr const char* kListPath = "mac/files.json";
constexpr const char* kSignatureFile = "mac/files.json.sig";

// The launcher bundle that an archive must hold at its top level, by the installed bundle's name.
constexpr const char* kLauncherBundle = "Tarvo2.app";

// One file of the release as it will appear in the list.
struct PublishedFile {
    std::string path; // relative to the build folder, "/" between folders
    std::string source; // the file whose bytes are published (a link's target)
    int64_t size = 0;
    std::string sha256;
    bool exec = false;
    std::string chunks; // the url of its chunk index, when it has one
    std::string packName() const { return sha256.substr(0, 32) + ".bin"; }
};

struct Release {
    std::string version;
    std::string run;
    std::vector<PublishedFile> files; // sorted by path
    // Further top-level members ("name", serialised JSON value), written after `files`.
    std::vector<std::pair<std::string, std::string>> extraMembers;
    // The launcher archive offered to running launchers, published as launcher/<32 hex>.zip.
    std::optional<PublishedFile> launcher;
    // With --key: the stamp that the list carries ("serial", "expires") and the key that signs it.
    std::vector<std::pair<std::string, std::string>> stamp;
    std::string privateKey;
    size_t excludedCount = 0; // files and folders left out by --exclude
    bool refusedExternalLink = false; // a link out of the build was refused
};

// A refusal: the message goes to the operator and nothing is written.
struct Refusal {
    std::string message;
};

// A path for the operator's eyes, in quotes, with control characters written as \xNN.
std::string inQuotes(const std::string& path)
{
    std::string shown = "\"";
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", unsigned(static_cast<unsigned char>(c)));
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown + "\"";
}

// The launcher's own rules for the paths of a release, as the operator reads them.
std::optional<Refusal> checkPaths(const std::vector<PublishedFile>& files)
{
    std::vector<std::string_view> paths;
    paths.reserve(files.size());
    for (const PublishedFile& file : files)
        paths.emplace_back(file.path);
    const std::optional<ReleasePathProblem> problem = findReleasePathProblem(paths);
    if (!problem)
        return std::nullopt;
    const std::string path = inQuotes(problem->path);
    switch (problem->kind) {
    case ReleasePathProblem::Kind::Unsafe:
        return Refusal { "Başlatıcının kabul etmeyeceği yol: " + path
            + " (\"..\", \":\", ters eğik çizgi ve baştaki \"/\" kullanılamaz)" };
    case ReleasePathProblem::Kind::Spelling:
        return Refusal { "Başlatıcının kabul etmeyeceği yol: " + path
            + " (denetim karakterleri, boş ya da \".\" bileşenler ve sondaki \"/\" kullanılamaz)" };
    case ReleasePathProblem::Kind::Twice:
        return Refusal { "Aynı yol iki kez yayımlanamaz: " + path };
    case ReleasePathProblem::Kind::FileAndFolder:
        return Refusal { "Aynı yol hem dosya hem klasör olarak yayımlanamaz: " + path };
    case ReleasePathProblem::Kind::LauncherFile:
        return Refusal { "Başlatıcının kendi dosyası yayımlanamaz: " + path };
    }
    return Refusal { "Başlatıcının kabul etmeyeceği yol: " + path };
}

// Whether the file that --run names starts with "#!": the launcher then finds the game running
// through the interpreter that runs it, not through the file itself.
bool runIsScript(const Release& release)
{
    for (const PublishedFile& file : release.files) {
        if (file.path != release.run)
            continue;
        char start[2] = {};
        const int fd = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC);
        const bool script = fd >= 0 && ::read(fd, start, 2) == 2 && start[0] == '#' && start[1] == '!';
        if (fd >= 0)
            ::close(fd);
        return script;
    }
    return false;
}

bool parseChunkOption(
    const std::string& name, const std::string& text, publish::ChunkOptions& chunks, std::string& problem)
{
    if (name == "--chunks-from") {
        if (!publish::parseSize(text, chunks.fromSize) || chunks.fromSize == 0) {
            problem = "--chunks-from bir boyut ister (örneğin 4M): " + text;
            return false;
        }
        return true;
    }
    char* end = nullptr;
    const long level = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || level < 1 || level > 19) {
        problem = "--chunk-level 1 ile 19 arasında bir sayı ister: " + text;
        return false;
    }
    chunks.level = int(level);
    return true;
}

std::optional<Options> parseArguments(int argc, char** argv, bool& help, std::string& problem)
{
    Options options;
    auto into = [](std::optional<std::string>& field) {
        return [&field](const std::string& value) { field = value; };
    };
    auto chunkOption = [&options](std::string name) {
        return tools::Option { name, {}, true, [&options, name](const std::string& text) {
                                  std::string refused;
                                  return parseChunkOption(name, text, options.chunks, refused)
                                      ? std::nullopt
                                      : std::optional<std::string>(refused);
                              } };
    };
    const std::vector<tools::Option> table = {
        tools::valued("--release", into(options.version)),
        // The release's name under its old option, which every other tool uses for its own version.
        tools::valued("--version",
            [&](const std::string& value) {
                options.version = value;
                std::fputs(
                    "tarvo2-publish: --version SÜRÜM eski yazımdır; --release SÜRÜM kullanın.\n", stderr);
            }),
        tools::valued("--run", into(options.run)),
        tools::valued("--launcher", into(options.launcher)),
        tools::valued("--pubkey", into(options.pubkey)),
        tools::Option { "--exclude", {}, true,
            [&](const std::string& pattern) -> std::optional<std::string> {
                if (pattern.empty() || pattern == "/")
                    return "--exclude boş bir desen alamaz";
                options.excludes.push_back(pattern);
                return std::nullopt;
            } },
        tools::flag("--follow-external", [&] { options.followExternal = true; }),
        tools::valued("--key", into(options.key)),
        tools::Option { "--expires-in", {}, true,
            [&](const std::string& days) -> std::optional<std::string> {
                const std::optional<long> n = tools::wholeNumber(days, 1, 3650);
                if (!n)
                    return "--expires-in için 1 ile 3650 arasında bir gün sayısı gerekir: " + days;
                options.expiresInDays = int(*n);
                return std::nullopt;
            } },
        tools::flag("--resign", [&] { options.resign = true; }),
        tools::flag("--no-chunks", [&] { options.chunks.enabled = false; }),
        chunkOption("--chunks-from"),
        chunkOption("--chunk-level"),
    };
    const tools::CommandLine line = tools::parseCommandLine(table, { argv + 1, argv + argc }, true);
    if (line.help) {
        help = true;
        return std::nullopt;
    }
    if (line.problem) {
        problem = *line.problem;
        return std::nullopt;
    }
    const std::vector<std::string>& positional = line.positional;
    if (options.resign) {
        if (positional.size() != 1 || options.version || options.run || options.launcher
            || !options.excludes.empty()) {
            problem = "--resign yalnızca SİTE_KLASÖRÜ, --key ve --expires-in alır";
            return std::nullopt;
        }
        if (!options.key) {
            problem = "--resign, --key ile birlikte verilmeli";
            return std::nullopt;
        }
        options.siteRoot = positional[0];
        return options;
    }
    if (positional.size() != 2) {
        problem = "YAPI_KLASÖRÜ ve SİTE_KLASÖRÜ gerekli";
        return std::nullopt;
    }
    if (!options.version || options.version->empty()) {
        problem = "--release gerekli";
        return std::nullopt;
    }
    if (!options.run) {
        problem = "--run gerekli";
        return std::nullopt;
    }
    // Every launcher downloads what is offered: an archive that they would all refuse is checked
    // here, with the key they trust, instead.
    if (options.launcher && !options.pubkey) {
        problem = "--launcher, --pubkey ile birlikte verilmeli";
        return std::nullopt;
    }
    options.buildDir = positional[0];
    options.siteRoot = positional[1];
    return options;
}

bool isInside(const fs::path& child, const fs::path& root)
{
    auto rootEnd = std::distance(root.begin(), root.end());
    auto childLen = std::distance(child.begin(), child.end());
    return childLen > rootEnd && std::equal(root.begin(), root.end(), child.begin());
}

// One --exclude pattern. A pattern without "/" is matched against the name at every level
// (".DS_Store", "*.pdb"), one with "/" against the whole path from the build folder
// ("docs/*.psd", a leading "/" is ignored); a trailing "/" makes it match folders only (".git/").
class ExcludePattern {
public:
    explicit ExcludePattern(std::string pattern)
    {
        if (pattern.size() > 1 && pattern.back() == '/') {
            m_foldersOnly = true;
            pattern.pop_back();
        }
        if (pattern.find('/') != std::string::npos) {
            m_wholePath = true;
            if (pattern.front() == '/')
                pattern.erase(0, 1);
        }
        m_pattern = std::move(pattern);
    }

    bool matches(const std::string& relative, bool folder) const
    {
        if (m_foldersOnly && !folder)
            return false;
        if (m_wholePath)
            return ::fnmatch(m_pattern.c_str(), relative.c_str(), FNM_PATHNAME) == 0;
        const size_t slash = relative.rfind('/');
        const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        return ::fnmatch(m_pattern.c_str(), name.c_str(), 0) == 0;
    }

private:
    std::string m_pattern;
    bool m_foldersOnly = false;
    bool m_wholePath = false;
};

// Walks a build folder and lists every file a release of it holds, with every problem that keeps
// it from being one. A link is published as what it points to, a file or a whole folder: the
// list has no links, and content addressing keeps one pack per content however many paths share
// it. A link that leads out of the build is a problem unless external links are followed; a link
// that leads back into a folder it lies in would make the walk endless and is a problem too.
class BuildWalker {
public:
    BuildWalker(fs::path buildReal, const Options& options)
        : m_buildReal(std::move(buildReal))
        , m_followExternal(options.followExternal)
    {
        for (const std::string& pattern : options.excludes)
            m_excludes.emplace_back(pattern);
    }

    void walk(std::vector<PublishedFile>& files, std::vector<Refusal>& problems)
    {
        m_files = &files;
        m_problems = &problems;
        walkFolder(m_buildReal, "");
    }

    size_t excludedCount() const { return m_excluded; }
    bool refusedExternalLink() const { return m_refusedExternal; }

private:
    struct FolderId {
        dev_t device;
        ino_t inode;
        bool operator==(const FolderId&) const = default;
    };

    void problem(std::string message) { m_problems->push_back(Refusal { std::move(message) }); }

    bool excluded(const std::string& relative, bool folder)
    {
        const bool match = std::any_of(m_excludes.begin(), m_excludes.end(),
            [&](const ExcludePattern& p) { return p.matches(relative, folder); });
        if (match)
            ++m_excluded;
        return match;
    }

    // `folder` is a real path (no link in it); `prefix` is its path in the release plus "/", or
    // empty for the build folder itself.
    void walkFolder(const fs::path& folder, const std::string& prefix)
    {
        struct stat st { };
        if (::stat(folder.c_str(), &st) != 0) {
            problem("Klasör okunamadı: " + inQuotes(prefix.empty() ? folder.string() : prefix) + ": "
                + errnoText(errno));
            return;
        }
        const FolderId id { st.st_dev, st.st_ino };
        m_ancestors.push_back(id);

        std::error_code ec;
        std::vector<fs::path> entries;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            entries.push_back(it->path());
        if (ec)
            problem("Klasör okunamadı: " + inQuotes(prefix.empty() ? folder.string() : prefix) + ": "
                + errnoText(ec.value()));
        // Sorted, so that problems are reported in the same order at every run.
        std::sort(entries.begin(), entries.end());
        for (const fs::path& entry : entries)
            walkEntry(entry, prefix + entry.filename().string());

        m_ancestors.pop_back();
    }

    void walkEntry(const fs::path& entry, const std::string& relative)
    {
        struct stat st { };
        if (::lstat(entry.c_str(), &st) != 0) {
            problem("Dosya okunamadı: " + inQuotes(relative) + ": " + errnoText(errno));
            return;
        }
        fs::path source = entry;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            source = fs::canonical(entry, ec);
            if (ec) {
                if (excluded(relative, false))
                    return;
                if (ec.value() == ELOOP)
                    problem("Döngü oluşturan bağlantı yayımlanamaz: " + inQuotes(relative));
                else if (ec.value() == ENOENT || ec.value() == ENOTDIR)
                    problem("Bağlantının hedefi yok: " + inQuotes(relative));
                else
                    problem("Bağlantı izlenemedi: " + inQuotes(relative) + ": " + errnoText(ec.value()));
                return;
            }
            if (!m_followExternal && source != m_buildReal && !isInside(source, m_buildReal)) {
                // Excluded links are left out before they are judged.
                if (excluded(relative, fs::is_directory(source, ec)))
                    return;
                problem("Bağlantı yapı klasörünün dışını gösteriyor: " + inQuotes(relative));
                m_refusedExternal = true;
                return;
            }
            if (::stat(source.c_str(), &st) != 0) {
                problem("Dosya okunamadı: " + inQuotes(relative) + ": " + errnoText(errno));
                return;
            }
        }

        if (S_ISDIR(st.st_mode)) {
            if (excluded(relative, true))
                return;
            const FolderId id { st.st_dev, st.st_ino };
            if (std::find(m_ancestors.begin(), m_ancestors.end(), id) != m_ancestors.end()) {
                problem("Döngü oluşturan bağlantı yayımlanamaz: " + inQuotes(relative));
                return;
            }
            walkFolder(source, relative + "/");
            return;
        }
        if (excluded(relative, false))
            return;
        if (!isSafeRelativePath(relative)) {
            problem("Başlatıcının kabul etmeyeceği yol: " + inQuotes(relative)
                + " (\"..\", \":\", ters eğik çizgi ve baştaki \"/\" kullanılamaz)");
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            problem("Yalnızca normal dosyalar yayımlanabilir: " + inQuotes(relative));
            return;
        }
        PublishedFile file;
        file.path = relative;
        file.source = source.string();
        file.size = int64_t(st.st_size);
        file.exec = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
        m_files->push_back(std::move(file));
    }

    const fs::path m_buildReal;
    const bool m_followExternal;
    std::vector<ExcludePattern> m_excludes;
    std::vector<FolderId> m_ancestors; // the real folders from the build folder down to the current one
    std::vector<PublishedFile>* m_files = nullptr;
    std::vector<Refusal>* m_problems = nullptr;
    size_t m_excluded = 0;
    bool m_refusedExternal = false;
};

// `run` names a published file, or a folder with the extension "app" that holds published files
// (a bundle, started through its own property list).
bool runIsPublished(const std::string& run, const std::vector<PublishedFile>& files)
{
    std::string trimmed = run;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    for (const PublishedFile& file : files) {
        if (file.path == run)
            return true;
    }
    if (!trimmed.ends_with(".app"))
        return false;
    const std::string folder = trimmed + "/";
    return std::any_of(
        files.begin(), files.end(), [&](const PublishedFile& f) { return f.path.starts_with(folder); });
}

std::string launcherUrl(const PublishedFile& archive)
{
    return "/launcher/" + archive.sha256.substr(0, 32) + ".zip";
}

// The launcher's own checks on an archive, before it is offered: unpacked into a temporary folder
// as a launcher unpacks it, it must hold Tarvo2.app alone, sealed by the trusted key, whose
// Info.plist names a program that is there.
std::optional<Refusal> checkLauncherArchive(const std::string& zip, const std::string& keyPath)
{
    std::string key;
    if (!readWholeFile(keyPath, key, 64 * 1024) || !isUsablePublicKey(key))
        return Refusal { "Açık anahtar okunamadı (Ed25519 PEM bekleniyor): " + inQuotes(keyPath) };

    std::string folder = (envValue("TMPDIR").value_or("/tmp")) + "/tarvo2-publish.XXXXXX";
    if (!::mkdtemp(folder.data()))
        return Refusal { "Geçici klasör oluşturulamadı: " + errnoText(errno) };
    struct Remove {
        std::string path;
        ~Remove() { removeTree(path); }
    } remove { folder };

    const std::string unpacked = folder + "/x";
    std::string error;
    if (!unpackZip(zip, unpacked, &error))
        return Refusal { "Başlatıcı arşivi kullanılamaz: " + error };
    std::vector<std::string> top;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(unpacked, ec))
        top.push_back(entry.path().filename().string());
    std::sort(top.begin(), top.end());
    if (top != std::vector<std::string> { kLauncherBundle }
        || !fs::is_directory(fs::symlink_status(unpacked + "/" + kLauncherBundle))) {
        std::string found;
        for (const std::string& name : top)
            found += (found.empty() ? "" : ", ") + inQuotes(name);
        return Refusal { std::string("Başlatıcı arşivinin en üstünde yalnızca ") + kLauncherBundle
            + " klasörü olmalı; bulunan: " + (found.empty() ? "hiçbir şey" : found) };
    }
    const std::string bundle = unpacked + "/" + kLauncherBundle;
    if (!verifySeal(bundle, key, &error))
        return Refusal { std::string("Başlatıcı arşivindeki ") + kLauncherBundle
            + " bu anahtarla doğrulanamadı: " + error };
    std::optional<std::string> executable = bundleExecutable(bundle, &error);
    if (!executable)
        return Refusal { std::string("Başlatıcı arşivindeki ") + kLauncherBundle + ": " + error };
    if (!fileSha256Hex(*executable))
        return Refusal { std::string("Başlatıcı arşivindeki ") + kLauncherBundle
            + ": program bulunamadı: " + inQuotes(executable->substr(bundle.size() + 1)) };
    return std::nullopt;
}

std::optional<Refusal> planLauncher(const std::string& zip, const std::string& keyPath, Release& release)
{
    struct stat st { };
    if (::stat(zip.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return Refusal { "Başlatıcı arşivi okunamadı: " + inQuotes(zip) };
    if (auto refusal = checkLauncherArchive(zip, keyPath))
        return refusal;
    std::optional<std::string> digest = fileSha256Hex(zip);
    if (!digest)
        return Refusal { "Başlatıcı arşivi okunamadı: " + inQuotes(zip) };
    PublishedFile archive;
    archive.path = zip;
    archive.source = zip;
    archive.size = int64_t(st.st_size);
    archive.sha256 = *digest;
    std::string entry = "{\"url\":\"" + launcherUrl(archive) + "\",\"size\":" + std::to_string(archive.size)
        + ",\"sha256\":\"" + archive.sha256 + "\"}";
    release.extraMembers.emplace_back("launcher", std::move(entry));
    release.launcher = std::move(archive);
    return std::nullopt;
}

using Members = std::vector<std::pair<std::string, std::string>>; // name, JSON text

// The list's layout: the members before `files`, `files` with one entry a line (small enough for
// the launcher, readable in a diff between releases), then the rest.
std::string layoutList(const Members& head, const std::vector<std::string>& files, const Members& tail)
{
    std::string out = "{";
    for (const auto& [name, value] : head) {
        appendJsonString(out, name);
        out += ":" + value + ",";
    }
    out += "\"files\":[";
    for (size_t i = 0; i < files.size(); ++i)
        out += (i == 0 ? "\n" : ",\n") + files[i];
    out += "\n]";
    for (const auto& [name, value] : tail) {
        out += ",\n";
        appendJsonString(out, name);
        out += ":" + value;
    }
    out += "}\n";
    return out;
}

std::string jsonString(const std::string& text)
{
    std::string out;
    appendJsonString(out, text);
    return out;
}

// A JSON string written by jsonString without its quotes (it holds nothing that needs escapes).
std::string unquoted(const std::string& json)
{
    return json.size() >= 2 ? json.substr(1, json.size() - 2) : json;
}

std::string manifestText(const Release& release)
{
    Members head = { { "version", jsonString(release.version) }, { "run", jsonString(release.run) } };
    head.insert(head.end(), release.stamp.begin(), release.stamp.end());
    std::vector<std::string> files;
    files.reserve(release.files.size());
    for (const PublishedFile& file : release.files) {
        std::string entry = "{\"path\":" + jsonString(file.path);
        entry += ",\"url\":\"/pack/" + file.packName() + "\"";
        entry += ",\"size\":" + std::to_string(file.size);
        entry += ",\"sha256\":\"" + file.sha256 + "\"";
        if (file.exec)
            entry += ",\"exec\":true";
        if (!file.chunks.empty())
            entry += ",\"chunks\":\"" + file.chunks + "\"";
        files.push_back(entry + "}");
    }
    return layoutList(head, files, release.extraMembers);
}

// The signing key and the stamp of the next signed list of `site`: a serial above every one the
// site has had, and the end of its validity.
std::optional<Refusal> planSigning(
    const Options& options, const std::string& site, std::string& privateKey, Members& stamp)
{
    if (!readWholeFile(*options.key, privateKey, 64 * 1024) || !isUsablePrivateKey(privateKey)) {
        OPENSSL_cleanse(privateKey.data(), privateKey.size());
        privateKey.clear();
        return Refusal { "Özel anahtar okunamadı (Ed25519 PEM bekleniyor): " + inQuotes(*options.key) };
    }
    const int64_t serial = publish::highestSerial(site).value_or(0) + 1;
    const double expires = double(std::time(nullptr)) + double(options.expiresInDays) * 24 * 60 * 60;
    stamp = { { "serial", std::to_string(serial) }, { "expires", jsonString(formatUtcTime(expires)) } };
    return std::nullopt;
}

// Writes the signature, then the list: a launcher that fetches between the two finds a list that
// the signature does not match, and fetches both again a moment later.
std::optional<Refusal> writeSignedList(
    const std::string& site, const std::string& list, const std::string& privateKey)
{
    std::string error;
    if (!privateKey.empty()) {
        std::optional<std::string> signature = signBytes(list, privateKey);
        if (!signature)
            return Refusal { "Dosya listesi imzalanamadı" };
        if (!writeFileAtomically(joinPath(site, kSignatureFile), *signature, &error))
            return Refusal { "İmza yazılamadı: " + inQuotes(joinPath(site, kSignatureFile)) + ": " + error };
    }
    const std::string listPath = joinPath(site, kListPath);
    if (!writeFileAtomically(listPath, list, &error))
        return Refusal { "Dosya listesi yazılamadı: " + inQuotes(listPath) + ": " + error };
    // The release is out; without its record, prune merely knows one release less.
    if (!publish::recordRelease(site, list, &error))
        std::fprintf(stderr, "tarvo2-publish: Uyarı: sürüm kaydı yazılamadı: %s\n", error.c_str());
    return std::nullopt;
}

// Every problem that keeps the build from being published, in one list; empty when it can be.
std::vector<Refusal> planRelease(const Options& options, Release& release)
{
    std::error_code ec;
    if (!fs::is_directory(options.buildDir, ec))
        return { Refusal { "Yapı klasörü bulunamadı: " + inQuotes(options.buildDir) } };
    const fs::path buildReal = fs::canonical(options.buildDir, ec);
    if (ec)
        return { Refusal {
            "Yapı klasörü okunamadı: " + inQuotes(options.buildDir) + ": " + errnoText(ec.value()) } };
    const fs::path siteReal = fs::weakly_canonical(fs::absolute(options.siteRoot, ec), ec);
    if (!ec && (siteReal == buildReal || isInside(siteReal, buildReal)))
        return { Refusal { "Site klasörü yapı klasörünün içinde olamaz: " + inQuotes(options.siteRoot) } };

    release.version = *options.version;
    release.run = *options.run;
    std::vector<Refusal> problems;
    BuildWalker walker(buildReal, options);
    walker.walk(release.files, problems);
    release.excludedCount = walker.excludedCount();
    release.refusedExternalLink = walker.refusedExternalLink();
    std::sort(release.files.begin(), release.files.end(),
        [](const PublishedFile& a, const PublishedFile& b) { return a.path < b.path; });
    // Paths the walk could not refuse alone: control characters, the launcher's own files.
    if (auto refusal = checkPaths(release.files))
        problems.push_back(std::move(*refusal));

    if (release.files.empty() && problems.empty())
        problems.push_back(
            Refusal { "Yapı klasöründe yayımlanacak dosya yok: " + inQuotes(options.buildDir) });
    if (!isSafeRelativePath(release.run) || hasControlCharacter(release.run))
        problems.push_back(
            Refusal { "--run başlatıcının kabul etmeyeceği bir yol: " + inQuotes(release.run) });
    else if (!release.files.empty() && !runIsPublished(release.run, release.files))
        problems.push_back(Refusal { "--run yayımlanan dosyalardan biri değil: " + inQuotes(release.run) });
    if (options.launcher) {
        if (auto refusal = planLauncher(*options.launcher, *options.pubkey, release))
            problems.push_back(std::move(*refusal));
    }
    if (options.key) {
        if (auto refusal = planSigning(options, options.siteRoot, release.privateKey, release.stamp))
            problems.push_back(std::move(*refusal));
    } else if (fs::exists(joinPath(options.siteRoot, kSignatureFile), ec)) {
        // Launchers built with the release key would refuse every unsigned list from now on.
        problems.push_back(Refusal { "Site imzalı sürümler yayımlıyor (" + std::string(kSignatureFile)
            + "): --key ile imzalayın; imzasız yayımlamak için önce o dosyayı silin" });
    }
    // Hashing a large build takes a while; it is worth it only for a build that can be published.
    if (!problems.empty())
        return problems;
    for (PublishedFile& file : release.files) {
        std::optional<std::string> digest = fileSha256Hex(file.source);
        if (!digest)
            problems.push_back(Refusal { "Dosya okunamadı: " + inQuotes(file.path) });
        else
            file.sha256 = *digest;
    }
    return problems;
}

// Copies `file` to a temporary sibling of `destination`, checking on the way that the bytes are
// still the ones that were hashed. The caller makes the temporaries durable and renames them.
std::optional<Refusal> writePack(
    const PublishedFile& file, const std::string& destination, TemporaryFile& temporary)
{
    int in = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Refusal { "Dosya okunamadı: " + inQuotes(file.path) + ": " + errnoText(errno) };
    temporary = TemporaryFile(destination);
    if (!temporary.valid()) {
        ::close(in);
        return Refusal { "Paket yazılamadı: " + inQuotes(destination) + ": " + errnoText(temporary.error()) };
    }
    const int out = temporary.fd();

    Sha256 hash;
    std::vector<unsigned char> buffer(size_t(1) << 20);
    int err = 0;
    bool readFailed = false;
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            readFailed = true;
            break;
        }
        if (n == 0)
            break;
        hash.update(buffer.data(), size_t(n));
        if (!writeAll(out, std::string_view(reinterpret_cast<const char*>(buffer.data()), size_t(n)))) {
            err = errno;
            break;
        }
    }
    ::close(in);
    if (!err && ::fchmod(out, 0644) != 0)
        err = errno;
    if (const int closed = temporary.close(); closed && !err)
        err = closed;

    const std::string digest = hash.finishHex().value_or("");
    std::optional<Refusal> refusal;
    if (readFailed)
        refusal = Refusal { "Dosya okunamadı: " + inQuotes(file.path) + ": " + errnoText(err) };
    else if (err)
        refusal = Refusal { "Paket yazılamadı: " + inQuotes(destination) + ": " + errnoText(err) };
    else if (digest != file.sha256)
        refusal = Refusal { "Dosya yayımlanırken değişti: " + inQuotes(file.path) };
    return refusal;
}

// Cuts the large files of the release into chunks on the site and names each one's index in its
// list entry. Runs before the list is written, which is what makes the chunks reachable.
std::optional<Refusal> publishFileChunks(
    Release& release, const Options& options, publish::ChunkSummary& summary)
{
    std::vector<publish::ChunkSource> sources;
    for (const PublishedFile& file : release.files) {
        if (options.chunks.enabled && uint64_t(file.size) >= options.chunks.fromSize)
            sources.push_back({ inQuotes(file.path), file.source, uint64_t(file.size), file.sha256 });
    }
    std::map<std::string, std::string> indexUrlBySha;
    std::string problem;
    if (!publish::publishChunks(options.siteRoot, sources, options.chunks, indexUrlBySha, summary, problem))
        return Refusal { problem };
    summary.files = 0; // counted by listed file, not by distinct content
    for (PublishedFile& file : release.files) {
        if (auto found = indexUrlBySha.find(file.sha256); found != indexUrlBySha.end()) {
            file.chunks = found->second;
            ++summary.files;
        }
    }
    return std::nullopt;
}

struct WriteSummary {
    size_t newPacks = 0;
    uint64_t newBytes = 0;
};

std::optional<Refusal> makeFolder(const std::string& folder)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return Refusal { "Klasör oluşturulamadı: " + inQuotes(folder) + ": " + errnoText(ec.value()) };
    return std::nullopt;
}

// New packs are written as temporaries, made durable with one file-system sync (a sync per file
// costs more than the copying) and only then renamed into place, so a pack name never holds
// anything but its content, even after a crash. A failure removes every temporary.
class StagedPacks {
public:
    std::optional<Refusal> stage(const PublishedFile& file, const std::string& destination)
    {
        TemporaryFile temporary;
        if (auto refusal = writePack(file, destination, temporary)) {
            m_pending.clear();
            return refusal;
        }
        m_pending.emplace_back(std::move(temporary), destination);
        return std::nullopt;
    }

    bool empty() const { return m_pending.empty(); }

    // One sync of the file system that holds `packDir`, then every rename.
    std::optional<Refusal> place(const std::string& packDir)
    {
        std::string error;
        if (!syncFileSystemOf(packDir, &error)) {
            m_pending.clear();
            return Refusal { "Paketler diske yazılamadı: " + inQuotes(packDir) + ": " + error };
        }
        for (auto& [temporary, destination] : m_pending) {
            if (const int err = temporary.placeAt(destination); err != 0) {
                const std::string failed = destination;
                m_pending.clear();
                return Refusal { "Paket yazılamadı: " + inQuotes(failed) + ": " + errnoText(err) };
            }
        }
        return std::nullopt;
    }

private:
    std::vector<std::pair<TemporaryFile, std::string>> m_pending; // temporary, destination
};

// Stages a pack for each distinct content of the release that the site does not hold yet.
std::optional<Refusal> stageNewPacks(
    const Release& release, const std::string& packDir, StagedPacks& staged, WriteSummary& summary)
{
    std::set<std::string> done;
    for (const PublishedFile& file : release.files) {
        const std::string name = file.packName();
        if (!done.insert(name).second)
            continue;
        const std::string destination = joinPath(packDir, name);
        // Content addressing: a pack of the right length under this name already holds these bytes.
        struct stat st { };
        if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) && int64_t(st.st_size) == file.size)
            continue;
        if (auto refusal = staged.stage(file, destination))
            return refusal;
        ++summary.newPacks;
        summary.newBytes += uint64_t(file.size);
    }
    return std::nullopt;
}

// Stages the launcher archive under its content-addressed name in `launcherDir`.
std::optional<Refusal> stageLauncher(const PublishedFile& launcher, const std::string& siteRoot,
    const std::string& launcherDir, StagedPacks& staged)
{
    if (auto refusal = makeFolder(launcherDir))
        return refusal;
    return staged.stage(launcher, joinPath(siteRoot, launcherUrl(launcher).substr(1)));
}

// The packs, then the launcher archive, then the (signed) list, which makes the release visible.
std::optional<Refusal> writeRelease(
    const Release& release, const std::string& siteRoot, WriteSummary& summary)
{
    const std::string packDir = joinPath(siteRoot, "pack");
    const std::string launcherDir = joinPath(siteRoot, "launcher");
    for (const std::string& folder : { packDir, joinPath(siteRoot, "mac") }) {
        if (auto refusal = makeFolder(folder))
            return refusal;
    }

    StagedPacks staged;
    if (auto refusal = stageNewPacks(release, packDir, staged, summary))
        return refusal;
    if (release.launcher) {
        if (auto refusal = stageLauncher(*release.launcher, siteRoot, launcherDir, staged))
            return refusal;
    }
    if (!staged.empty()) {
        if (auto refusal = staged.place(packDir))
            return refusal;
        syncFolder(packDir);
        if (release.launcher)
            syncFolder(launcherDir);
    }

    return writeSignedList(siteRoot, manifestText(release), release.privateKey);
}

// Signs the site's list anew with a new serial and end of validity, leaving everything it names as
// it is: for a studio that has not published for a while.
int resign(const Options& options)
{
    auto refuse = [](const std::string& message) {
        std::fprintf(stderr, "tarvo2-publish: %s\nHiçbir şey yazılmadı.\n", message.c_str());
        return kExitRefused;
    };
    const std::string listPath = joinPath(options.siteRoot, kListPath);
    std::string body;
    if (!readWholeFile(listPath, body))
        return refuse("Dosya listesi okunamadı: " + inQuotes(listPath));
    const std::optional<JsonValue> document = JsonValue::parse(body);
    if (!document || !document->isObject() || !parseManifest(body))
        return refuse("Dosya listesi bozuk: " + inQuotes(listPath));

    Members stamp;
    std::string privateKey;
    if (auto refusal = planSigning(options, options.siteRoot, privateKey, stamp))
        return refuse(refusal->message);
    // The members as they were, in the same layout as a list that was published.
    Members head, tail;
    std::vector<std::string> files;
    for (const char* name : { "version", "run" }) {
        if (const JsonValue* value = document->find(name))
            head.emplace_back(name, value->serialize());
    }
    head.insert(head.end(), stamp.begin(), stamp.end());
    for (const auto& [name, value] : document->asObject()) {
        if (name == "files") {
            for (const JsonValue& entry : value.asArray())
                files.push_back(entry.serialize());
        } else if (name != "version" && name != "run" && name != "serial" && name != "expires") {
            tail.emplace_back(name, value.serialize());
        }
    }
    const std::string list = layoutList(head, files, tail);
    std::optional<Refusal> refusal = writeSignedList(options.siteRoot, list, privateKey);
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    if (refusal) {
        std::fprintf(stderr, "tarvo2-publish: %s\n", refusal->message.c_str());
        return kExitRefused;
    }
    std::printf("Yeniden imzalandı: sıra %s, geçerlilik sonu %s.\n", stamp[0].second.c_str(),
        unquoted(stamp[1].second).c_str());
    return kExitPublished;
}

int usageError(const std::string& problem)
{
    std::fprintf(stderr, "tarvo2-publish: %s\n\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

// Takes no options: a destination that starts with "-" is refused by uploadSite itself, in the
// words that say why (it would reach the copying program as an option).
int upload(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return usageError("upload, SİTE_KLASÖRÜ ve HEDEF ister");
    return publish::uploadSite(args[0], args[1]) ? kExitPublished : kExitRefused;
}

int prune(const std::vector<std::string>& args)
{
    std::optional<long> keep;
    const std::vector<tools::Option> table = {
        tools::Option { "--keep", {}, true,
            [&](const std::string& text) -> std::optional<std::string> {
                keep = tools::wholeNumber(text, 1, 100000);
                if (!keep)
                    return "--keep için 1 ya da daha büyük bir tam sayı gerekir: " + text;
                return std::nullopt;
            } },
    };
    const tools::CommandLine line = tools::parseCommandLine(table, args, true);
    if (line.help) {
        std::fputs(kUsage, stdout);
        return kExitPublished;
    }
    if (line.problem)
        return usageError(*line.problem);
    if (line.positional.size() != 1 || !keep)
        return usageError("prune, SİTE_KLASÖRÜ ve --keep SAYI ister");
    return publish::pruneSite(line.positional[0], int(*keep)) ? kExitPublished : kExitRefused;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("tarvo2-publish %s\n", TARVO2_VERSION);
        return kExitPublished;
    }
    if (argc >= 2 && (std::strcmp(argv[1], "upload") == 0 || std::strcmp(argv[1], "prune") == 0)) {
        const std::vector<std::string> args(argv + 2, argv + argc);
        return std::strcmp(argv[1], "upload") == 0 ? upload(args) : prune(args);
    }
    bool help = false;
    std::string problem;
    std::optional<Options> options = parseArguments(argc, argv, help, problem);
    if (help) {
        std::fputs(kUsage, stdout);
        return kExitPublished;
    }
    if (!options) {
        std::fprintf(stderr, "tarvo2-publish: %s\n\n%s", problem.c_str(), kUsage);
        return kExitUsage;
    }

    if (options->resign)
        return resign(*options);

    Release release;
    if (std::vector<Refusal> problems = planRelease(*options, release); !problems.empty()) {
        for (const Refusal& refusal : problems)
            std::fprintf(stderr, "tarvo2-publish: %s\n", refusal.message.c_str());
        if (release.refusedExternalLink)
            std::fputs(
                "Yapı klasörünün dışını gösteren bağlantılar --follow-external ile izlenir.\n", stderr);
        if (problems.size() > 1)
            std::fprintf(stderr, "%zu sorun bulundu. ", problems.size());
        std::fputs("Hiçbir şey yazılmadı.\n", stderr);
        return kExitRefused;
    }
    publish::ChunkSummary chunkSummary;
    WriteSummary summary;
    std::optional<Refusal> failed = publishFileChunks(release, *options, chunkSummary);
    if (!failed)
        failed = writeRelease(release, options->siteRoot, summary);
    OPENSSL_cleanse(release.privateKey.data(), release.privateKey.size());
    if (auto refusal = failed) {
        std::fprintf(stderr, "tarvo2-publish: %s\nDosya listesi yazılmadı.\n", refusal->message.c_str());
        return kExitRefused;
    }
    std::printf("Yayımlandı: sürüm %s, %zu dosya, %zu yeni paket (%llu bayt).\n", release.version.c_str(),
        release.files.size(), summary.newPacks, static_cast<unsigned long long>(summary.newBytes));
    if (chunkSummary.files > 0)
        std::printf("Parçalar: %zu dosya, %zu parça, %zu yeni parça (%llu bayt), %zu yeni parça dizini.\n",
            chunkSummary.files, chunkSummary.chunks, chunkSummary.newChunks,
            static_cast<unsigned long long>(chunkSummary.newChunkBytes), chunkSummary.newIndexes);
    if (release.excludedCount > 0)
        std::printf("--exclude ile dışarıda bırakılan: %zu dosya ya da klasör.\n", release.excludedCount);
    if (runIsScript(release))
        std::printf("Not: --run %s bir betik (#!). Başlatıcı oyunu, bu betiği çalıştıran yorumlayıcı açık "
                    "kaldıkça çalışıyor sayar; betik exec ile başka bir programa geçerse oyun açıkken "
                    "görülmez ve güncelleme dosyalarını oyunun altında değiştirebilir. Öyleyse --run o "
                    "programı göstersin.\n",
            inQuotes(release.run).c_str());
    if (!release.stamp.empty())
        std::printf("İmzalandı: sıra %s, geçerlilik sonu %s.\n", release.stamp[0].second.c_str(),
            unquoted(release.stamp[1].second).c_str());
    return kExitPublished;
}
