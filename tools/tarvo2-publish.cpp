// tarvo2-publish: turns a game build folder into a release that any static web server or CDN can
// serve: SITE/mac/files.json and one content-addressed SITE/pack/<32 hex>.bin per distinct file.
//
// Everything is checked before anything is written, with the same rules the launcher applies to
// what it downloads, so that a release the launcher would refuse is never published; a launcher
// archive is unpacked and its seal verified with the key the launchers trust. Packs are
// written through temporary files and renamed into place; the list is written last, so a web
// server never offers a list whose packs are not all there.
#include "core/atomic_file.h"
#include "core/env.h"
#include "core/info_plist.h"
#include "core/json.h"
#include "core/paths.h"
#include "selfupdate/archive.h"
#include "selfupdate/bundle.h"
#include "selfupdate/seal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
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

const char* const kUsage =
    "Kullanım: tarvo2-publish YAPI_KLASÖRÜ SİTE_KLASÖRÜ --version SÜRÜM --run YOL\n"
    "\n"
    "Oyunun yapı klasöründeki her dosyayı SİTE_KLASÖRÜ/pack/<sha256'nın ilk 32 hanesi>.bin\n"
    "olarak kopyalar (aynı içerik tek pakettir; var olan paket yeniden yazılmaz) ve dosya\n"
    "listesini SİTE_KLASÖRÜ/mac/files.json olarak en son yazar.\n"
    "\n"
    "Seçenekler:\n"
    "  --version SÜRÜM   Sürüm adı (listede \"version\"); açık başlatıcıların yeni sürümü\n"
    "                    fark etmesi için her sürümde değişmelidir.\n"
    "  --run YOL         Oyunun başlatılan dosyası, yapı klasörüne göre (listede \"run\"):\n"
    "                    yayımlanan bir dosya ya da uzantısı .app olan bir klasör.\n"
    "  --launcher ZIP    Başlatıcının mühürlü arşivini (tarvo2-seal pack) SİTE_KLASÖRÜ/launcher/\n"
    "                    <sha256'nın ilk 32 hanesi>.zip olarak yayımlar ve listede\n"
    "                    \"launcher\" olarak sunar. --pubkey ister.\n"
    "  --pubkey AÇIK.pem Başlatıcıların güvendiği açık anahtar. Arşiv geçici bir klasöre\n"
    "                    açılır; en üstünde yalnızca Tarvo2.app olmalı, mührü bu anahtarla\n"
    "                    doğrulanmalı ve Info.plist dosyası geçerli bir programı göstermeli.\n"
    "  --help            Bu yardımı gösterir.\n"
    "\n"
    "Yollarda \"..\", \":\", ters eğik çizgi ve baştaki \"/\" kullanılamaz; yapı klasörünün\n"
    "dışını gösteren bağlantılar yayımlanmaz. Bir sorun bulunursa hiçbir şey yazılmaz.\n"
    "\n"
    "Çıkış kodları: 0 yayımlandı, 1 reddedildi ya da yazılamadı, 2 hatalı kullanım.\n";

struct Options {
    std::string buildDir;
    std::string siteRoot;
    std::optional<std::string> version;
    std::optional<std::string> run;
    std::optional<std::string> launcher;
    std::optional<std::string> pubkey;
};

// The launcher bundle that an archive must hold at its top level, by the installed bundle's name.
constexpr const char* kLauncherBundle = "Tarvo2.app";

// One file of the release as it will appear in the list.
struct PublishedFile {
    std::string path;    // relative to the build folder, "/" between folders
    std::string source;  // the file whose bytes are published (a link's target)
    int64_t size = 0;
    std::string sha256;
    bool exec = false;
    std::string packName() const { return sha256.substr(0, 32) + ".bin"; }
};

struct Release {
    std::string version;
    std::string run;
    std::vector<PublishedFile> files;  // sorted by path
    // Further top-level members ("name", serialised JSON value), written after `files`.
    std::vector<std::pair<std::string, std::string>> extraMembers;
    // The launcher archive offered to running launchers, published as launcher/<32 hex>.zip.
    std::optional<PublishedFile> launcher;
};

// A refusal: the message goes to the operator and nothing is written.
struct Refusal {
    std::string message;
};

std::string inQuotes(const std::string& path)
{
    return "\"" + path + "\"";
}

std::optional<Options> parseArguments(int argc, char** argv, bool& help, std::string& problem)
{
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::optional<std::string>& into) {
            if (i + 1 >= argc) {
                problem = arg + " bir değer ister";
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            help = true;
            return std::nullopt;
        } else if (arg == "--version") {
            if (!value(options.version))
                return std::nullopt;
        } else if (arg == "--run") {
            if (!value(options.run))
                return std::nullopt;
        } else if (arg == "--launcher") {
            if (!value(options.launcher))
                return std::nullopt;
        } else if (arg == "--pubkey") {
            if (!value(options.pubkey))
                return std::nullopt;
        } else if (arg.starts_with("--")) {
            problem = "bilinmeyen seçenek: " + arg;
            return std::nullopt;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        problem = "YAPI_KLASÖRÜ ve SİTE_KLASÖRÜ gerekli";
        return std::nullopt;
    }
    if (!options.version || options.version->empty()) {
        problem = "--version gerekli";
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

// Collects every file below `folder` (relative names from `prefix`), checking each against the
// launcher's rules. Links are followed only to files inside the build folder.
std::optional<Refusal> collect(const fs::path& buildReal, const fs::path& folder, const std::string& prefix,
    std::vector<PublishedFile>& files)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return Refusal{"Klasör okunamadı: " + inQuotes(folder.string()) + ": " + errnoText(ec.value())};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entryPath = it->path();
        const std::string relative = prefix + entryPath.filename().string();
        const fs::file_status status = it->symlink_status(ec);
        if (ec)
            return Refusal{"Dosya okunamadı: " + inQuotes(relative) + ": " + errnoText(ec.value())};

        if (fs::is_directory(status)) {
            if (auto refusal = collect(buildReal, entryPath, relative + "/", files))
                return refusal;
            continue;
        }
        if (!isSafeRelativePath(relative))
            return Refusal{"Başlatıcının kabul etmeyeceği yol: " + inQuotes(relative) +
                " (\"..\", \":\", ters eğik çizgi ve baştaki \"/\" kullanılamaz)"};

        fs::path source = entryPath;
        if (fs::is_symlink(status)) {
            fs::path target = fs::canonical(entryPath, ec);
            if (ec)
                return Refusal{"Bağlantının hedefi yok: " + inQuotes(relative)};
            if (!isInside(target, buildReal))
                return Refusal{"Bağlantı yapı klasörünün dışını gösteriyor: " + inQuotes(relative)};
            if (fs::is_directory(target, ec))
                return Refusal{"Klasöre giden bağlantı yayımlanamaz: " + inQuotes(relative)};
            source = target;
        }
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0)
            return Refusal{"Dosya okunamadı: " + inQuotes(relative) + ": " + errnoText(errno)};
        if (!S_ISREG(st.st_mode))
            return Refusal{"Yalnızca normal dosyalar yayımlanabilir: " + inQuotes(relative)};

        PublishedFile file;
        file.path = relative;
        file.source = source.string();
        file.size = int64_t(st.st_size);
        file.exec = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
        files.push_back(std::move(file));
    }
    if (ec)
        return Refusal{"Klasör okunamadı: " + inQuotes(folder.string()) + ": " + errnoText(ec.value())};
    return std::nullopt;
}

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
    return std::any_of(files.begin(), files.end(), [&](const PublishedFile& f) { return f.path.starts_with(folder); });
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
        return Refusal{"Açık anahtar okunamadı (Ed25519 PEM bekleniyor): " + inQuotes(keyPath)};

    std::string folder = (envValue("TMPDIR").value_or("/tmp")) + "/tarvo2-publish.XXXXXX";
    if (!::mkdtemp(folder.data()))
        return Refusal{"Geçici klasör oluşturulamadı: " + errnoText(errno)};
    struct Remove {
        std::string path;
        ~Remove() { removeTree(path); }
    } remove{folder};

    const std::string unpacked = folder + "/x";
    std::string error;
    if (!unpackZip(zip, unpacked, &error))
        return Refusal{"Başlatıcı arşivi kullanılamaz: " + error};
    std::vector<std::string> top;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(unpacked, ec))
        top.push_back(entry.path().filename().string());
    std::sort(top.begin(), top.end());
    if (top != std::vector<std::string>{kLauncherBundle} || !fs::is_directory(fs::symlink_status(unpacked + "/" + kLauncherBundle))) {
        std::string found;
        for (const std::string& name : top)
            found += (found.empty() ? "" : ", ") + inQuotes(name);
        return Refusal{std::string("Başlatıcı arşivinin en üstünde yalnızca ") + kLauncherBundle
            + " klasörü olmalı; bulunan: " + (found.empty() ? "hiçbir şey" : found)};
    }
    const std::string bundle = unpacked + "/" + kLauncherBundle;
    if (!verifySeal(bundle, key, &error))
        return Refusal{std::string("Başlatıcı arşivindeki ") + kLauncherBundle + " bu anahtarla doğrulanamadı: " + error};
    std::optional<std::string> executable = bundleExecutable(bundle, &error);
    if (!executable)
        return Refusal{std::string("Başlatıcı arşivindeki ") + kLauncherBundle + ": " + error};
    if (!fileSha256Hex(*executable))
        return Refusal{std::string("Başlatıcı arşivindeki ") + kLauncherBundle + ": program bulunamadı: "
            + inQuotes(executable->substr(bundle.size() + 1))};
    return std::nullopt;
}

std::optional<Refusal> planLauncher(const std::string& zip, const std::string& keyPath, Release& release)
{
    struct stat st {};
    if (::stat(zip.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return Refusal{"Başlatıcı arşivi okunamadı: " + inQuotes(zip)};
    if (auto refusal = checkLauncherArchive(zip, keyPath))
        return refusal;
    std::optional<std::string> digest = fileSha256Hex(zip);
    if (!digest)
        return Refusal{"Başlatıcı arşivi okunamadı: " + inQuotes(zip)};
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

std::optional<Refusal> planRelease(const Options& options, Release& release)
{
    std::error_code ec;
    if (!fs::is_directory(options.buildDir, ec))
        return Refusal{"Yapı klasörü bulunamadı: " + inQuotes(options.buildDir)};
    const fs::path buildReal = fs::canonical(options.buildDir, ec);
    if (ec)
        return Refusal{"Yapı klasörü okunamadı: " + inQuotes(options.buildDir) + ": " + errnoText(ec.value())};
    const fs::path siteReal = fs::weakly_canonical(fs::absolute(options.siteRoot, ec), ec);
    if (!ec && (siteReal == buildReal || isInside(siteReal, buildReal)))
        return Refusal{"Site klasörü yapı klasörünün içinde olamaz: " + inQuotes(options.siteRoot)};

    release.version = *options.version;
    release.run = *options.run;
    if (auto refusal = collect(buildReal, buildReal, "", release.files))
        return refusal;
    if (release.files.empty())
        return Refusal{"Yapı klasöründe yayımlanacak dosya yok: " + inQuotes(options.buildDir)};
    std::sort(release.files.begin(), release.files.end(),
        [](const PublishedFile& a, const PublishedFile& b) { return a.path < b.path; });

    if (!isSafeRelativePath(release.run))
        return Refusal{"--run başlatıcının kabul etmeyeceği bir yol: " + inQuotes(release.run)};
    if (!runIsPublished(release.run, release.files))
        return Refusal{"--run yayımlanan dosyalardan biri değil: " + inQuotes(release.run)};

    for (PublishedFile& file : release.files) {
        std::optional<std::string> digest = fileSha256Hex(file.source);
        if (!digest)
            return Refusal{"Dosya okunamadı: " + inQuotes(file.path)};
        file.sha256 = *digest;
    }
    if (options.launcher) {
        if (auto refusal = planLauncher(*options.launcher, *options.pubkey, release))
            return refusal;
    }
    return std::nullopt;
}

std::string manifestText(const Release& release)
{
    // One file per line: small enough for the launcher, readable in a diff between releases.
    std::string out = "{\"version\":";
    appendJsonString(out, release.version);
    out += ",\"run\":";
    appendJsonString(out, release.run);
    out += ",\"files\":[";
    for (size_t i = 0; i < release.files.size(); ++i) {
        const PublishedFile& file = release.files[i];
        out += i == 0 ? "\n{\"path\":" : ",\n{\"path\":";
        appendJsonString(out, file.path);
        out += ",\"url\":\"/pack/" + file.packName() + "\"";
        out += ",\"size\":" + std::to_string(file.size);
        out += ",\"sha256\":\"" + file.sha256 + "\"";
        if (file.exec)
            out += ",\"exec\":true";
        out += "}";
    }
    out += "\n]";
    for (const auto& [name, value] : release.extraMembers) {
        out += ",\n";
        appendJsonString(out, name);
        out += ":" + value;
    }
    out += "}\n";
    return out;
}

bool writeAll(int fd, const unsigned char* p, size_t left)
{
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

// Copies `file` to a temporary sibling of `destination`, checking on the way that the bytes are
// still the ones that were hashed. The caller makes the temporaries durable and renames them.
std::optional<Refusal> writePack(const PublishedFile& file, const std::string& destination, std::string& temporary)
{
    int in = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Refusal{"Dosya okunamadı: " + inQuotes(file.path) + ": " + errnoText(errno)};
    temporary = destination + ".tmp-XXXXXX";
    int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return Refusal{"Paket yazılamadı: " + inQuotes(destination) + ": " + errnoText(err)};
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool hashing = hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1;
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
        if (hashing)
            hashing = EVP_DigestUpdate(hash.get(), buffer.data(), size_t(n)) == 1;
        if (!writeAll(out, buffer.data(), size_t(n))) {
            err = errno ? errno : EIO;
            break;
        }
    }
    ::close(in);
    if (!err && ::fchmod(out, 0644) != 0)
        err = errno;
    if (::close(out) != 0 && !err)
        err = errno;

    std::string digest;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (hashing && EVP_DigestFinal_ex(hash.get(), md, &mdLen) == 1) {
        static const char* hex = "0123456789abcdef";
        for (unsigned int i = 0; i < mdLen; ++i) {
            digest += hex[md[i] >> 4];
            digest += hex[md[i] & 15];
        }
    }
    std::optional<Refusal> refusal;
    if (readFailed)
        refusal = Refusal{"Dosya okunamadı: " + inQuotes(file.path) + ": " + errnoText(err)};
    else if (err)
        refusal = Refusal{"Paket yazılamadı: " + inQuotes(destination) + ": " + errnoText(err)};
    else if (digest != file.sha256)
        refusal = Refusal{"Dosya yayımlanırken değişti: " + inQuotes(file.path)};
    if (refusal) {
        ::unlink(temporary.c_str());
        temporary.clear();
    }
    return refusal;
}

void syncFolder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

struct WriteSummary {
    size_t newPacks = 0;
    uint64_t newBytes = 0;
};

std::optional<Refusal> writeRelease(const Release& release, const std::string& siteRoot, WriteSummary& summary)
{
    const std::string packDir = joinPath(siteRoot, "pack");
    const std::string listDir = joinPath(siteRoot, "mac");
    std::error_code ec;
    for (const std::string& folder : {packDir, listDir}) {
        fs::create_directories(folder, ec);
        if (ec)
            return Refusal{"Klasör oluşturulamadı: " + inQuotes(folder) + ": " + errnoText(ec.value())};
    }

    // New packs are written as temporaries, made durable with one file-system sync (a sync per
    // file costs more than the copying) and only then renamed into place, so a pack name never
    // holds anything but its content, even after a crash.
    std::vector<std::pair<std::string, std::string>> pending;  // temporary, destination
    auto discardPending = [&pending] {
        for (const auto& [temporary, destination] : pending)
            ::unlink(temporary.c_str());
    };
    auto stage = [&](const PublishedFile& file, const std::string& destination) -> std::optional<Refusal> {
        std::string temporary;
        if (auto refusal = writePack(file, destination, temporary)) {
            discardPending();
            return refusal;
        }
        pending.emplace_back(std::move(temporary), destination);
        return std::nullopt;
    };

    std::set<std::string> done;
    for (const PublishedFile& file : release.files) {
        const std::string name = file.packName();
        if (!done.insert(name).second)
            continue;
        const std::string destination = joinPath(packDir, name);
        // Content addressing: a pack of the right length under this name already holds these bytes.
        struct stat st {};
        if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) && int64_t(st.st_size) == file.size)
            continue;
        if (auto refusal = stage(file, destination))
            return refusal;
        ++summary.newPacks;
        summary.newBytes += uint64_t(file.size);
    }

    const std::string launcherDir = joinPath(siteRoot, "launcher");
    if (release.launcher) {
        fs::create_directories(launcherDir, ec);
        if (ec) {
            discardPending();
            return Refusal{"Klasör oluşturulamadı: " + inQuotes(launcherDir) + ": " + errnoText(ec.value())};
        }
        const std::string destination = joinPath(siteRoot, launcherUrl(*release.launcher).substr(1));
        if (auto refusal = stage(*release.launcher, destination))
            return refusal;
    }

    if (!pending.empty()) {
        int fd = ::open(packDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int err = fd < 0 ? errno : (::syncfs(fd) != 0 ? errno : 0);
        if (fd >= 0)
            ::close(fd);
        if (err) {
            discardPending();
            return Refusal{"Paketler diske yazılamadı: " + inQuotes(packDir) + ": " + errnoText(err)};
        }
        for (size_t i = 0; i < pending.size(); ++i) {
            if (::rename(pending[i].first.c_str(), pending[i].second.c_str()) != 0) {
                err = errno;
                for (size_t j = i; j < pending.size(); ++j)
                    ::unlink(pending[j].first.c_str());
                return Refusal{"Paket yazılamadı: " + inQuotes(pending[i].second) + ": " + errnoText(err)};
            }
        }
        syncFolder(packDir);
        if (release.launcher)
            syncFolder(launcherDir);
    }

    std::string error;
    const std::string listPath = joinPath(listDir, "files.json");
    if (!writeFileAtomically(listPath, manifestText(release), &error))
        return Refusal{"Dosya listesi yazılamadı: " + inQuotes(listPath) + ": " + error};
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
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

    Release release;
    if (auto refusal = planRelease(*options, release)) {
        std::fprintf(stderr, "tarvo2-publish: %s\nHiçbir şey yazılmadı.\n", refusal->message.c_str());
        return kExitRefused;
    }
    WriteSummary summary;
    if (auto refusal = writeRelease(release, options->siteRoot, summary)) {
        std::fprintf(stderr, "tarvo2-publish: %s\nDosya listesi yazılmadı.\n", refusal->message.c_str());
        return kExitRefused;
    }
    std::printf("Yayımlandı: sürüm %s, %zu dosya, %zu yeni paket (%llu bayt).\n", release.version.c_str(),
        release.files.size(), summary.newPacks, static_cast<unsigned long long>(summary.newBytes));
    return kExitPublished;
}
