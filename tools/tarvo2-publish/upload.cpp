#include "upload.h"

#include "command.h"

#include "core/base/digest.h"
#include "core/base/env.h"
#include "core/base/failure.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/release/chunk_index.h"
#include "core/release/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarvo2::publish {

namespace {

namespace fs = std::filesystem;

constexpr const char* kListPath = "mac/files.json";
constexpr const char* kSignaturePath = "mac/files.json.sig";
constexpr const char* kNextListPath = "mac/next.json";
constexpr const char* kNextSignaturePath = "mac/next.json.sig";

// One step of the upload: files of the site, by their paths in it.
struct Step {
    std::string title; // for the operator: "Paketler", ...
    std::vector<std::string> files; // relative to the site, "/" between folders
    // Named by their content: a file already there is sent again only when its digest differs
    // from the site's, since a damaged copy with the right name and length would otherwise stay
    // and break every install that the new list leads to it. The list and its signature keep
    // their names from release to release and are always sent.
    bool contentNamed = false;
    // The files are removed at the destination instead (those that are there), in order.
    bool removal = false;
};

// Where the site goes.
class Destination {
public:
    virtual ~Destination() = default;
    // Puts the step's files at the same paths, each appearing whole or not at all; a file of a
    // content-named step that is there already stays only when its digest equals the site's.
    // `sent` gets at least the files transferred, which check() then looks at once more.
    virtual bool put(
        const std::string& site, const Step& step, std::vector<std::string>& sent, std::string& error)
        = 0;
    // Whether each of `files` at the destination holds the same bytes as in the site.
    virtual bool check(
        const std::string& site, const Step& step, const std::vector<std::string>& files, std::string& error)
        = 0;
    // Removes those of `files` that are at the destination, one after the other in their order,
    // and checks that none is there any more. `removed` gets those that were there.
    // The site does not hold them.
    virtual bool remove(const std::string& site, const std::vector<std::string>& files,
        std::vector<std::string>& removed, std::string& error)
        = 0;
};

// A temporary file listing paths, one a line, for --files-from; removed with the object.
class PathList {
public:
    explicit PathList(const std::vector<std::string>& paths)
    {
        m_path = envValue("TMPDIR").value_or("/tmp") + "/tarvo2-upload.XXXXXX";
        const int fd = ::mkstemp(m_path.data());
        if (fd < 0) {
            m_path.clear();
            return;
        }
        std::string text;
        for (const std::string& path : paths)
            text += path + "\n";
        const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        if (!written) {
            ::unlink(m_path.c_str());
            m_path.clear();
        }
    }
    ~PathList()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    PathList(const PathList&) = delete;
    PathList& operator=(const PathList&) = delete;

    bool made() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

std::vector<std::string> outputLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// ---- A local folder ----------------------------------------------------------------------------

class LocalFolder final : public Destination {
public:
    explicit LocalFolder(std::string root)
        : m_root(std::move(root))
    {
    }

    bool put(const std::string& site, const Step& step, std::vector<std::string>& sent,
        std::string& error) override
    {
        for (const std::string& file : step.files) {
            const std::string from = joinPath(site, file);
            const std::string to = joinPath(m_root, file);
            struct stat there {
            }, here {};
            if (step.contentNamed && ::stat(to.c_str(), &there) == 0 && ::stat(from.c_str(), &here) == 0
                && S_ISREG(there.st_mode) && there.st_size == here.st_size) {
                const std::optional<std::string> kept = fileSha256Hex(to);
                if (kept && kept == fileSha256Hex(from))
                    continue;
            }
            if (!copyWhole(from, to, error))
                return false;
            sent.push_back(file);
        }
        return true;
    }

    bool check(const std::string& site, const Step&, const std::vector<std::string>& files,
        std::string& error) override
    {
        for (const std::string& file : files) {
            const std::optional<std::string> sent = fileSha256Hex(joinPath(site, file));
            const std::optional<std::string> arrived = fileSha256Hex(joinPath(m_root, file));
            if (!sent || !arrived || *sent != *arrived) {
                error = file + " hedefte gönderilenle aynı değil";
                return false;
            }
        }
        return true;
    }

    bool remove(const std::string&, const std::vector<std::string>& files, std::vector<std::string>& removed,
        std::string& error) override
    {
        for (const std::string& file : files) {
            const std::string path = joinPath(m_root, file);
            if (::unlink(path.c_str()) == 0) {
                removed.push_back(file);
                syncFolder(fs::path(path).parent_path().string());
            } else if (errno != ENOENT) {
                error = path + " silinemedi: " + errnoText(errno);
                return false;
            }
        }
        return true;
    }

private:
    // Copies through a temporary sibling that is synced and renamed into place, so that a web
    // server serving the folder never hands out part of a file.
    static bool copyWhole(const std::string& from, const std::string& to, std::string& error)
    {
        std::error_code ec;
        const std::string folder = fs::path(to).parent_path().string();
        fs::create_directories(folder, ec);
        if (ec) {
            error = folder + " oluşturulamadı: " + errnoText(ec.value());
            return false;
        }
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            error = from + " okunamadı: " + errnoText(errno);
            return false;
        }
        std::string temporary = to + ".tmp-XXXXXX";
        const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (out < 0) {
            error = to + " yazılamadı: " + errnoText(errno);
            ::close(in);
            return false;
        }
        std::vector<char> buffer(size_t(1) << 20);
        int err = 0;
        for (;;) {
            ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                err = n < 0 ? errno : 0;
                break;
            }
            if (!writeAll(out, std::string_view(buffer.data(), size_t(n)))) {
                err = errno;
                break;
            }
        }
        ::close(in);
        if (!err && (::fchmod(out, 0644) != 0 || ::fsync(out) != 0))
            err = errno;
        if (::close(out) != 0 && !err)
            err = errno;
        if (!err && ::rename(temporary.c_str(), to.c_str()) != 0)
            err = errno;
        if (err) {
            ::unlink(temporary.c_str());
            error = to + " yazılamadı: " + errnoText(err);
            return false;
        }
        syncFolder(folder);
        return true;
    }

    std::string m_root;
};

// ---- rsync over SSH ----------------------------------------------------------------------------

// rsync writes every file to a temporary name beside it and renames it once whole. With
// --checksum, both ends read every file of the same length as the other end's to compare their
// checksums; only what differs is sent.
class RsyncTarget final : public Destination {
public:
    explicit RsyncTarget(std::string target)
        : m_target(std::move(target))
    {
        if (!m_target.ends_with('/'))
            m_target += '/';
    }

    bool put(const std::string& site, const Step& step, std::vector<std::string>& sent,
        std::string& error) override
    {
        PathList list(step.files);
        if (!list.made()) {
            error = "geçici dosya yazılamadı";
            return false;
        }
        const CommandResult result = runCommand({ "rsync", "--times", "--perms", "--chmod=D755,F644",
            step.contentNamed ? "--checksum" : "--ignore-times", "--files-from=" + list.path(),
            "--out-format=%n", "--", site + "/", m_target });
        if (result.exitCode != 0) {
            error = commandFailure("rsync", result);
            return false;
        }
        for (const std::string& line : outputLines(result.out)) {
            if (!line.ends_with('/'))
                sent.push_back(line);
        }
        return true;
    }

    // rsync compares whole-file checksums of both sides; it names every file that differs.
    bool check(const std::string& site, const Step&, const std::vector<std::string>& files,
        std::string& error) override
    {
        if (files.empty())
            return true;
        PathList list(files);
        if (!list.made()) {
            error = "geçici dosya yazılamadı";
            return false;
        }
        const CommandResult result = runCommand({ "rsync", "--checksum", "--dry-run",
            "--files-from=" + list.path(), "--out-format=%n", "--", site + "/", m_target });
        if (result.exitCode != 0) {
            error = commandFailure("rsync", result);
            return false;
        }
        for (const std::string& line : outputLines(result.out)) {
            if (!line.ends_with('/')) {
                error = line + " hedefte gönderilenle aynı değil";
                return false;
            }
        }
        return true;
    }

    // Names that the site does not have become deletions at the destination; rsync goes through
    // them in sorted order. A dry run afterwards names any that is still there.
    bool remove(const std::string& site, const std::vector<std::string>& files,
        std::vector<std::string>& removed, std::string& error) override
    {
        PathList list(files);
        if (!list.made()) {
            error = "geçici dosya yazılamadı";
            return false;
        }
        for (const bool dryRun : { false, true }) {
            std::vector<std::string> args
                = { "rsync", "--delete-missing-args", "--files-from=" + list.path(), "--out-format=%n" };
            if (dryRun)
                args.push_back("--dry-run");
            args.insert(args.end(), { "--", site + "/", m_target });
            const CommandResult result = runCommand(args);
            if (result.exitCode != 0) {
                error = commandFailure("rsync", result);
                return false;
            }
            for (const std::string& line : outputLines(result.out)) {
                if (!line.starts_with("deleting "))
                    continue;
                if (dryRun) {
                    error = line.substr(9) + " hedefte hâlâ var";
                    return false;
                }
                removed.push_back(line.substr(9));
            }
        }
        return true;
    }

private:
    std::string m_target;
};

// ---- rclone --------------------------------------------------------------------------------------

// Object stores keep a digest of every object, which rclone compares with the site's files
// without downloading them. A store that keeps none (an SFTP server without a shell, for one) would
// leave rclone comparing lengths only: there every file already present is downloaded to be
// compared.
class RcloneRemote final : public Destination {
public:
    explicit RcloneRemote(std::string remote)
        : m_remote(std::move(remote))
    {
    }

    bool put(const std::string& site, const Step& step, std::vector<std::string>& sent,
        std::string& error) override
    {
        std::vector<std::string> files = step.files;
        const char* compare = "--ignore-times";
        if (step.contentNamed) {
            if (!learnHashes(error))
                return false;
            if (*m_hashes)
                compare = "--checksum";
            else if (!differing(site, step.files, files, error))
                return false;
        }
        if (files.empty())
            return true;
        PathList list(files);
        if (!list.made()) {
            error = "geçici dosya yazılamadı";
            return false;
        }
        const CommandResult result = runCommand({ "rclone", "copy", "--files-from-raw", list.path(),
            "--no-traverse", compare, "--", site, m_remote });
        if (result.exitCode != 0) {
            error = commandFailure("rclone", result);
            return false;
        }
        sent = std::move(files);
        return true;
    }

    // The list and its signature are small and are compared byte by byte, and so is every file on
    // a store without digests.
    bool check(const std::string& site, const Step& step, const std::vector<std::string>& files,
        std::string& error) override
    {
        if (files.empty())
            return true;
        if (!learnHashes(error))
            return false;
        PathList list(files);
        if (!list.made()) {
            error = "geçici dosya yazılamadı";
            return false;
        }
        std::vector<std::string> args = { "rclone", "check", "--one-way", "--files-from-raw", list.path() };
        if (!step.contentNamed || !*m_hashes)
            args.push_back("--download");
        args.insert(args.end(), { "--", site, m_remote });
        const CommandResult result = runCommand(args);
        if (result.exitCode != 0) {
            error = commandFailure("rclone check", result);
            return false;
        }
        return true;
    }

    // One file at a time, so that they go in their order; each is then looked for once more.
    bool remove(const std::string&, const std::vector<std::string>& files, std::vector<std::string>& removed,
        std::string& error) override
    {
        for (const std::string& file : files) {
            PathList list({ file });
            if (!list.made()) {
                error = "geçici dosya yazılamadı";
                return false;
            }
            const std::vector<std::string> look
                = { "rclone", "lsf", "-R", "--files-only", "--files-from-raw", list.path(), "--", m_remote };
            CommandResult result = runCommand(look);
            if (result.exitCode != 0) {
                error = commandFailure("rclone lsf", result);
                return false;
            }
            if (outputLines(result.out).empty())
                continue;
            result = runCommand(
                { "rclone", "delete", "--files-from-raw", list.path(), "--no-traverse", "--", m_remote });
            if (result.exitCode != 0) {
                error = commandFailure("rclone delete", result);
                return false;
            }
            result = runCommand(look);
            if (result.exitCode != 0 || !outputLines(result.out).empty()) {
                error = result.exitCode != 0 ? commandFailure("rclone lsf", result)
                                             : file + " hedefte hâlâ var";
                return false;
            }
            removed.push_back(file);
        }
        return true;
    }

private:
    // Whether the store keeps digests of its objects, asked once.
    bool learnHashes(std::string& error)
    {
        if (m_hashes.has_value())
            return true;
        const CommandResult result = runCommand({ "rclone", "backend", "features", "--", m_remote });
        std::optional<JsonValue> features;
        if (result.exitCode == 0)
            features = JsonValue::parse(result.out);
        const JsonValue* hashes = features && features->isObject() ? features->find("Hashes") : nullptr;
        if (!hashes || !(hashes->isArray() || hashes->isNull())) {
            error = result.exitCode == 0 ? "rclone hedefin özelliklerini bildirmedi"
                                         : commandFailure("rclone backend features", result);
            return false;
        }
        m_hashes = hashes->isArray() && !hashes->asArray().empty();
        return true;
    }

    // Of `files`, those missing at the store or holding other bytes there, found by downloading
    // what is there.
    bool differing(const std::string& site, const std::vector<std::string>& files,
        std::vector<std::string>& out, std::string& error)
    {
        PathList list(files);
        const std::vector<std::string> none;
        PathList differ(none), missing(none), failed(none);
        if (!list.made() || !differ.made() || !missing.made() || !failed.made()) {
            error = "geçici dosya yazılamadı";
            return false;
        }
        const CommandResult result = runCommand({ "rclone", "check", "--one-way", "--download",
            "--files-from-raw", list.path(), "--differ", differ.path(), "--missing-on-dst", missing.path(),
            "--error", failed.path(), "--", site, m_remote });
        std::string differText, missingText, failedText;
        if (!readWholeFile(differ.path(), differText) || !readWholeFile(missing.path(), missingText)
            || !readWholeFile(failed.path(), failedText)) {
            error = "geçici dosya okunamadı";
            return false;
        }
        out = outputLines(differText);
        for (std::string& file : outputLines(missingText))
            out.push_back(std::move(file));
        // rclone check ends with 1 whenever a file differs or is missing; anything else, or a
        // file it could not read, is a failure of the comparison itself.
        if ((result.exitCode != 0 && out.empty()) || !outputLines(failedText).empty()
            || (result.exitCode != 0 && result.exitCode != 1)) {
            error = commandFailure("rclone check", result);
            return false;
        }
        std::sort(out.begin(), out.end());
        return true;
    }

    std::string m_remote;
    std::optional<bool> m_hashes;
};

// rsync's own rule: a ":" before the first "/" makes a remote target.
bool isRemoteSpelling(const std::string& destination)
{
    const size_t colon = destination.find(':');
    return colon != std::string::npos && colon < destination.find('/');
}

std::unique_ptr<Destination> destinationFor(const std::string& destination, std::string& error)
{
    // A value that a program would read as an option is never passed on.
    if (destination.empty() || destination.front() == '-') {
        error = "hedef \"-\" ile başlayamaz: \"" + destination + "\"";
        return nullptr;
    }
    if (destination.starts_with("rclone:")) {
        std::string remote = destination.substr(7);
        if (remote.empty() || remote.front() == '-' || remote.find(':') == std::string::npos) {
            error = "rclone hedefi \"rclone:UZAK:yol\" biçiminde olmalı: \"" + destination + "\"";
            return nullptr;
        }
        return std::make_unique<RcloneRemote>(std::move(remote));
    }
    if (isRemoteSpelling(destination))
        return std::make_unique<RsyncTarget>(destination);
    return std::make_unique<LocalFolder>(destination);
}

bool listedFile(const std::string& site, const std::string& relative, int64_t size)
{
    struct stat st { };
    return ::stat(joinPath(site, relative).c_str(), &st) == 0 && S_ISREG(st.st_mode)
        && (size < 0 || st.st_size == size);
}

// Every chunk index that the list names is on the site, and so is every chunk it names, with the
// stored length it gives. A launcher would fall back to whole files without them, but the upload
// is there to offer only lists whose every file is at the destination.
bool checkChunks(const std::string& site, const Manifest& list, std::string& error)
{
    std::set<std::string_view> indexes;
    std::set<std::string> chunks;
    for (const FileEntry& file : list.files) {
        if (file.chunks().empty() || !indexes.insert(file.chunks()).second)
            continue;
        const std::string url(file.chunks().substr(1));
        std::string bytes;
        std::optional<ChunkIndex> index;
        if (readWholeFile(joinPath(site, url), bytes, kChunkIndexMaxBytes))
            index = parseChunkIndex(bytes);
        if (!index || chunkIndexUrl(bytes) != file.chunks()) {
            error = "Listedeki " + std::string(file.path())
                + " dosyasının parça dizini sitede yok ya da bozuk: " + url;
            return false;
        }
        for (const IndexedChunk& chunk : index->chunks) {
            std::string chunkPath = chunkUrl(chunk.digest).substr(1);
            if (chunks.count(chunkPath))
                continue;
            if (!listedFile(site, chunkPath, chunk.storedSize)) {
                error = "Listedeki " + std::string(file.path())
                    + " dosyasının bir parçası sitede yok ya da boyu farklı: " + chunkPath;
                return false;
            }
            chunks.insert(std::move(chunkPath));
        }
    }
    return true;
}

} // namespace

bool siteHoldsListedFiles(const std::string& site, const Manifest& list, std::string& error)
{
    for (const FileEntry& file : list.files) {
        const std::string url(file.url().substr(1));
        if (!listedFile(site, url, file.size())) {
            error = "Listedeki " + std::string(file.path())
                + " dosyasının paketi sitede yok ya da boyu farklı: " + url;
            return false;
        }
    }
    if (!checkChunks(site, list, error))
        return false;
    if (list.launcher && list.launcher->isObject()) {
        const JsonValue* url = list.launcher->find("url");
        if (url && url->isString() && isSafeUrlPath(url->asString())
            && !listedFile(site, url->asString().substr(1), -1)) {
            error = "Listedeki başlatıcı arşivi sitede yok: " + url->asString().substr(1);
            return false;
        }
    }
    return true;
}

namespace {

// The site's list at `relative`, parsed; nullopt with the reason when it is missing or broken.
ManifestPtr siteList(
    const std::string& site, const std::string& relative, const std::string& what, std::string& error)
{
    std::string body;
    if (!readWholeFile(joinPath(site, relative), body)) {
        error = what + " okunamadı: " + joinPath(site, relative);
        return nullptr;
    }
    ManifestPtr list = parseManifest(std::move(body));
    if (!list)
        error = what + " bozuk: " + joinPath(site, relative);
    return list;
}

// The site's files in the order of the upload, after checking that the lists are ones a launcher
// accepts and that everything they name is there: an upload must never offer a list whose files
// the destination will not have.
std::optional<std::vector<Step>> planUpload(const std::string& site, std::string& error)
{
    const ManifestPtr list = siteList(site, kListPath, "Dosya listesi", error);
    if (!list || !siteHoldsListedFiles(site, *list, error))
        return std::nullopt;
    const bool next = listedFile(site, kNextListPath, -1);
    if (next) {
        const ManifestPtr nextList = siteList(site, kNextListPath, "Sonraki sürümün listesi", error);
        if (!nextList)
            return std::nullopt;
        if (!siteHoldsListedFiles(site, *nextList, error)) {
            error = std::string(kNextListPath) + ": " + error;
            return std::nullopt;
        }
    }

    // Every pack and archive of the site goes up, older releases' included: launchers that still
    // fetch those find them.
    auto folder = [&](const std::string& name, const std::regex& pattern) {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(joinPath(site, name), ec)) {
            const std::string file = entry.path().filename().string();
            if (std::regex_match(file, pattern) && entry.is_regular_file(ec))
                files.push_back(name + "/" + file);
        }
        std::sort(files.begin(), files.end());
        return files;
    };
    std::vector<Step> steps;
    // A chunk index goes up after the chunks it names, and before the list that names it. Steps
    // are few, since each one costs a connection and a check at the destination.
    const std::regex contentName("[0-9a-f]{32}\\.bin");
    std::vector<std::string> packsAndChunks = folder("pack", contentName);
    for (std::string& chunk : folder("chunk", contentName))
        packsAndChunks.push_back(std::move(chunk));
    std::vector<std::string> indexesAndArchives = folder("index", contentName);
    for (std::string& archive : folder("launcher", std::regex("[0-9a-f]{32}\\.zip")))
        indexesAndArchives.push_back(std::move(archive));
    steps.push_back(Step { "Paketler ve parçalar", std::move(packsAndChunks), true });
    steps.push_back(Step { "Parça dizinleri ve başlatıcı arşivleri", std::move(indexesAndArchives), true });
    if (listedFile(site, kSignaturePath, -1))
        steps.push_back(Step { "Dosya listesinin imzası", { kSignaturePath }, false });
    steps.push_back(Step { "Dosya listesi", { kListPath }, false });
    // The next release goes up after everything it names, like the live list, and after the live
    // list: a launcher never meets a next release older than the live one. With none on the site,
    // the one at the destination goes once the live list is there (it is the release just opened,
    // or one withdrawn), the list before its signature.
    if (next) {
        if (listedFile(site, kNextSignaturePath, -1))
            steps.push_back(Step { "Sonraki sürümün listesinin imzası", { kNextSignaturePath }, false });
        steps.push_back(Step { "Sonraki sürümün listesi", { kNextListPath }, false });
    } else {
        steps.push_back(
            Step { "Eski sonraki sürüm listesi", { kNextListPath, kNextSignaturePath }, false, true });
    }
    return steps;
}

} // namespace

bool uploadSite(const std::string& site, const std::string& destination)
{
    std::string error;
    std::unique_ptr<Destination> target = destinationFor(destination, error);
    if (!target) {
        std::fprintf(stderr, "tarvo2-publish: %s\n", error.c_str());
        return false;
    }
    std::optional<std::vector<Step>> steps = planUpload(site, error);
    if (!steps) {
        std::fprintf(stderr, "tarvo2-publish: %s\nHiçbir şey yüklenmedi.\n", error.c_str());
        return false;
    }
    bool liveListSent = false;
    for (const Step& step : *steps) {
        if (step.files.empty())
            continue;
        std::vector<std::string> sent;
        if (step.removal) {
            if (!target->remove(site, step.files, sent, error)) {
                std::fprintf(stderr, "tarvo2-publish: %s silinemedi: %s\nDosya listesi yüklendi.\n",
                    step.title.c_str(), error.c_str());
                return false;
            }
            if (!sent.empty())
                std::printf("%s: hedeften %zu dosya silindi.\n", step.title.c_str(), sent.size());
            std::fflush(stdout);
            continue;
        }
        if (!target->put(site, step, sent, error) || !target->check(site, step, sent, error)) {
            std::fprintf(stderr, "tarvo2-publish: %s yüklenemedi: %s\n", step.title.c_str(), error.c_str());
            std::fputs(liveListSent ? "Dosya listesi yüklendi; sonraki sürümün listesi yüklenemedi.\n"
                    : step.files.back() == kListPath
                    ? "Dosya listesi yüklenemedi; hedefteki eski liste olduğu gibi kullanılabilir.\n"
                    : "Dosya listesi yüklenmedi; hedefteki eski liste olduğu gibi kullanılabilir.\n",
                stderr);
            return false;
        }
        liveListSent = liveListSent || step.files.back() == kListPath;
        std::printf("%s: %zu dosyanın %zu tanesi gönderildi ve hedefte denetlendi.\n", step.title.c_str(),
            step.files.size(), sent.size());
        std::fflush(stdout);
    }
    std::printf("Yüklendi: %s\n", destination.c_str());
    return true;
}

} // namespace tarvo2::publish
