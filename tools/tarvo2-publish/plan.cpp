// What a build folder makes as a release, and every reason it cannot be one, before anything is
// written.
#include "release_plan.h"

#include "chunks.h"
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
#include "releases.h"
#include "selfupdate/archive.h"
#include "selfupdate/bundle.h"
#include "selfupdate/seal.h"
#include "upload.h"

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

namespace tarvo2::publish {

namespace fs = std::filesystem;

namespace {

// The launcher's own rules for the paths of a release, as the operator reads them.
std::optional<Refusal> checkPaths(const std::vector<PublishedFile>& files)
{
    // The views point into the files' paths, which must not change during the check.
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
    // Reached only for a kind value outside the listed cases.
    return Refusal { "Başlatıcının kabul etmeyeceği yol: " + path };
}

// Compares whole components, so /a/bc is not inside /a/b. The child needs more components than the
// root, so a path is never inside itself.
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
        // The size check keeps a lone "/" from being stripped. For example, ".git/" becomes
        // folders-only ".git", which has no slash and is matched by name.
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
        // Only the last component is matched, so "*.pdb" hits "bin/x.pdb" at any depth.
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
        // Keeps pointers to the caller's vectors; they are used only during this walk.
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

    // Counts every excluded entry, an excluded folder once and none of what it holds.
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
        // stat follows links, but folder is already a real path here. Its device and inode are
        // what the loop check compares.
        if (::stat(folder.c_str(), &st) != 0) {
            problem("Klasör okunamadı: " + inQuotes(prefix.empty() ? folder.string() : prefix) + ": "
                + errnoText(errno));
            return;
        }
        // Pushed before and popped after the entries, so the list holds exactly the chain from the
        // build folder down to this one.
        const FolderId id { st.st_dev, st.st_ino };
        m_ancestors.push_back(id);

        std::error_code ec;
        std::vector<fs::path> entries;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            entries.push_back(it->path());
        // Entries listed before an error are still walked; the error is reported beside them.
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
        // lstat sees a link itself, so links can be resolved and judged below.
        if (::lstat(entry.c_str(), &st) != 0) {
            problem("Dosya okunamadı: " + inQuotes(relative) + ": " + errnoText(errno));
            return;
        }
        fs::path source = entry;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            // canonical resolves every link in the target. Its error tells a loop, a missing
            // target and any other failure apart.
            source = fs::canonical(entry, ec);
            if (ec) {
                // A broken link that an exclude pattern covers is dropped silently. It is matched
                // as a file because its target's kind is unknown.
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
            // A link to the build folder itself passes this check. The ancestor check below then
            // refuses it as a loop.
            if (!m_followExternal && source != m_buildReal && !isInside(source, m_buildReal)) {
                // Excluded links are left out before they are judged.
                if (excluded(relative, fs::is_directory(source, ec)))
                    return;
                problem("Bağlantı yapı klasörünün dışını gösteriyor: " + inQuotes(relative));
                m_refusedExternal = true;
                return;
            }
            // The target's own stat replaces the link's, so type, size and execute bits come from
            // what is published.
            if (::stat(source.c_str(), &st) != 0) {
                problem("Dosya okunamadı: " + inQuotes(relative) + ": " + errnoText(errno));
                return;
            }
        }

        if (S_ISDIR(st.st_mode)) {
            if (excluded(relative, true))
                return;
            const FolderId id { st.st_dev, st.st_ino };
            // For example, a link "a/up" pointing at the build folder finds the build folder's id
            // in the chain and is refused. A folder reached by two links that are not ancestors is
            // walked under both paths.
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
        // Sockets, pipes and device files stop here.
        if (!S_ISREG(st.st_mode)) {
            problem("Yalnızca normal dosyalar yayımlanabilir: " + inQuotes(relative));
            return;
        }
        PublishedFile file;
        file.path = relative;
        file.source = source.string();
        file.size = int64_t(st.st_size);
        // Any execute bit, for owner, group or others, marks the file executable.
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
    // The exact match uses run as given; trailing slashes are trimmed only for the bundle case.
    // For example, "Game.app/" is published when any file path starts with "Game.app/".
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

// The launcher's own checks on an archive, before it is offered: unpacked into a temporary folder
// as a launcher unpacks it, it must hold Tarvo2.app alone, sealed by the trusted key, whose
// Info.plist names a program that is there.
std::optional<Refusal> checkLauncherArchive(const std::string& zip, const std::string& keyPath)
{
    // The key file is read with a 64 KiB cap.
    std::string key;
    if (!readWholeFile(keyPath, key, 64 * 1024) || !isUsablePublicKey(key))
        return Refusal { "Açık anahtar okunamadı (Ed25519 PEM bekleniyor): " + inQuotes(keyPath) };

    // mkdtemp fills in the XXXXXX in place, which the string's writable data() allows.
    std::string folder = (envValue("TMPDIR").value_or("/tmp")) + "/tarvo2-publish.XXXXXX";
    if (!::mkdtemp(folder.data()))
        return Refusal { "Geçici klasör oluşturulamadı: " + errnoText(errno) };
    // Its destructor removes the temporary tree on every return after this point.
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
    // A listing error leaves top empty, which is then refused as an archive without the bundle.
    for (const auto& entry : fs::directory_iterator(unpacked, ec))
        top.push_back(entry.path().filename().string());
    std::sort(top.begin(), top.end());
    // symlink_status makes a link named like the bundle fail, as would any extra entry beside it.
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
    // Only whether the program can be read and hashed matters here; the digest itself is
    // discarded.
    if (!fileSha256Hex(*executable))
        return Refusal { std::string("Başlatıcı arşivindeki ") + kLauncherBundle
            + ": program bulunamadı: " + inQuotes(executable->substr(bundle.size() + 1)) };
    return std::nullopt;
}

std::optional<Refusal> planLauncher(const std::string& zip, const std::string& keyPath, Release& release)
{
    struct stat st { };
    // An empty archive is refused together with missing or non-regular paths.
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
    // The entry is JSON text ready to embed. Its url comes from the archive's digest.
    std::string entry = "{\"url\":\"" + launcherUrl(archive) + "\",\"size\":" + std::to_string(archive.size)
        + ",\"sha256\":\"" + archive.sha256 + "\"}";
    // extraMembers go to the tail of the list, after files.
    release.extraMembers.emplace_back("launcher", std::move(entry));
    release.launcher = std::move(archive);
    return std::nullopt;
}

std::string jsonString(const std::string& text)
{
    std::string out;
    appendJsonString(out, text);
    return out;
}

} // namespace

std::string launcherUrl(const PublishedFile& archive)
{
    // Named by the first 32 hex digits of the archive's SHA-256, so a different archive gets a new
    // url.
    return "/launcher/" + archive.sha256.substr(0, 32) + ".zip";
}

std::string inQuotes(const std::string& path)
{
    std::string shown = "\"";
    for (char c : path) {
        // Control bytes become \xNN, so a newline shows as \x0a and DEL as \x7f. The cast keeps
        // bytes of 0x80 and above, which pass through unchanged.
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

bool runIsScript(const Release& release)
{
    for (const PublishedFile& file : release.files) {
        if (file.path != release.run)
            continue;
        char start[2] = {};
        const int fd = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC);
        // Only the first two bytes are read; the file is a script when they are "#!".
        const bool script = fd >= 0 && ::read(fd, start, 2) == 2 && start[0] == '#' && start[1] == '!';
        if (fd >= 0)
            ::close(fd);
        return script;
    }
    // A run that names no published file, such as an .app folder, is not a script.
    return false;
}

// The list's layout: the members before `files`, `files` with one entry a line (small enough for
// the launcher, readable in a diff between releases), then the rest.
std::string layoutList(const Members& head, const std::vector<std::string>& files, const Members& tail)
{
    // Values arrive as JSON text and are appended as they stand. With no files the array is
    // "[\n]", and each tail member starts on its own line.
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

std::string unquoted(const std::string& json)
{
    // Strips the first and last characters without checking that they are quotes. It is used on
    // JSON strings from the stamp.
    return json.size() >= 2 ? json.substr(1, json.size() - 2) : json;
}

std::string manifestText(const Release& release)
{
    // version and run come first, then the stamp (serial, expires), then opens.
    Members head = { { "version", jsonString(release.version) }, { "run", jsonString(release.run) } };
    head.insert(head.end(), release.stamp.begin(), release.stamp.end());
    if (release.opens)
        head.emplace_back("opens", jsonString(*release.opens));
    std::vector<std::string> files;
    files.reserve(release.files.size());
    for (const PublishedFile& file : release.files) {
        std::string entry = "{\"path\":" + jsonString(file.path);
        entry += ",\"url\":\"/pack/" + file.packName() + "\"";
        entry += ",\"size\":" + std::to_string(file.size);
        entry += ",\"sha256\":\"" + file.sha256 + "\"";
        if (file.exec)
            entry += ",\"exec\":true";
        // A file gets "chunks" only when an index url was set for it.
        if (!file.chunks.empty())
            entry += ",\"chunks\":\"" + file.chunks + "\"";
        files.push_back(entry + "}");
    }
    return layoutList(head, files, release.extraMembers);
}

std::optional<Refusal> planSigning(
    const Options& options, const std::string& site, std::string& privateKey, Members& stamp)
{
    // The key bytes are wiped before the string is cleared, so a refused key does not stay in
    // freed memory.
    if (!readWholeFile(*options.key, privateKey, 64 * 1024) || !isUsablePrivateKey(privateKey)) {
        OPENSSL_cleanse(privateKey.data(), privateKey.size());
        privateKey.clear();
        return Refusal { "Özel anahtar okunamadı (Ed25519 PEM bekleniyor): " + inQuotes(*options.key) };
    }
    // With nothing returned by highestSerial, value_or(0) + 1 gives serial 1.
    const int64_t serial = publish::highestSerial(site).value_or(0) + 1;
    // For example, 30 days sets expiry 30 × 86400 = 2592000 seconds from now.
    const double expires = double(std::time(nullptr)) + double(options.expiresInDays) * 24 * 60 * 60;
    stamp = { { "serial", std::to_string(serial) }, { "expires", jsonString(formatUtcTime(expires)) } };
    return std::nullopt;
}

std::optional<Refusal> writeSignedList(
    const std::string& site, const std::string& list, const std::string& privateKey, const ListFiles& where)
{
    std::string error;
    const std::string signaturePath = joinPath(site, where.signature);
    std::optional<std::string> oldSignature;
    // The signature is written before the list. If the list then fails, it can be put back to
    // match the list still in place.
    if (!privateKey.empty()) {
        std::optional<std::string> signature = signBytes(list, privateKey);
        if (!signature)
            return Refusal { "Dosya listesi imzalanamadı" };
        // The previous signature is kept in memory for that rollback.
        if (std::string old; readWholeFile(signaturePath, old, 64 * 1024))
            oldSignature = std::move(old);
        if (!writeFileAtomically(signaturePath, *signature, &error))
            return Refusal { "İmza yazılamadı: " + inQuotes(signaturePath) + ": " + error };
    }
    const std::string listPath = joinPath(site, where.list);
    if (!writeFileAtomically(listPath, list, &error)) {
        // The list stays as it was, and so does the signature that matches it.
        if (!privateKey.empty()) {
            if (oldSignature)
                writeFileAtomically(signaturePath, *oldSignature, nullptr);
            else
                ::unlink(signaturePath.c_str());
        }
        return Refusal { "Dosya listesi yazılamadı: " + inQuotes(listPath) + ": " + error };
    }
    // The release is out; without its record, prune merely knows one release less.
    if (where.recorded && !publish::recordRelease(site, list, &error))
        std::fprintf(stderr, "tarvo2-publish: Uyarı: sürüm kaydı yazılamadı: %s\n", error.c_str());
    return std::nullopt;
}

std::string relayoutList(
    const JsonValue& document, const Members& stamp, const std::vector<std::string>& dropped)
{
    // serial and expires are always replaced by the new stamp, and dropped members are left out.
    auto kept = [&](const std::string& name) {
        return name != "serial" && name != "expires"
            && std::find(dropped.begin(), dropped.end(), name) == dropped.end();
    };
    Members head, tail;
    std::vector<std::string> files;
    // version and run go first whatever their order in the document.
    for (const char* name : { "version", "run" }) {
        if (const JsonValue* value = document.find(name))
            head.emplace_back(name, value->serialize());
    }
    head.insert(head.end(), stamp.begin(), stamp.end());
    if (const JsonValue* opens = document.find("opens"); opens && kept("opens"))
        head.emplace_back("opens", opens->serialize());
    // Every other member keeps its original order in the tail. Each file entry is serialized
    // again, one per line.
    for (const auto& [name, value] : document.asObject()) {
        if (name == "files") {
            for (const JsonValue& entry : value.asArray())
                files.push_back(entry.serialize());
        } else if (name != "version" && name != "run" && name != "opens" && kept(name)) {
            tail.emplace_back(name, value.serialize());
        }
    }
    return layoutList(head, files, tail);
}

std::optional<Refusal> unsignedSiteRefusal(const std::string& site)
{
    // Launchers built with the release key would refuse every unsigned list from now on.
    for (const char* signature : { kSignatureFile, kNextSignatureFile }) {
        // Either signature file marks the site as signed.
        std::error_code ec;
        if (fs::exists(joinPath(site, signature), ec))
            return Refusal { "Site imzalı sürümler yayımlıyor (" + std::string(signature)
                + "): --key ile imzalayın; imzasız yayımlamak için önce o dosyayı silin" };
    }
    return std::nullopt;
}

std::optional<Refusal> checkOpeningTime(const std::string& opensAt, const Members& stamp)
{
    // The text was already parsed when the options were read, so value_or(0) only keeps the type.
    const double opens = parseUtcTime(opensAt).value_or(0);
    const double now = double(std::time(nullptr));
    if (opens <= now)
        return Refusal { "--opens-at geçmişte kalıyor: " + opensAt + " (şimdi " + formatUtcTime(now) + ")" };
    // A signed list that expires before it opens is refused by every launcher before then.
    for (const auto& [name, value] : stamp) {
        // Only a signed list has "expires"; with an empty stamp nothing is compared.
        if (name == "expires" && parseUtcTime(unquoted(value)).value_or(0) <= opens)
            return Refusal { "--opens-at " + opensAt + ", imzalı listenin geçerlilik sonundan ("
                + unquoted(value)
                + ") sonra: başlatıcılar listeyi açılmadan önce geçersiz sayar; "
                  "--expires-in ile süreyi uzatın" };
    }
    return std::nullopt;
}

std::vector<Refusal> planRelease(const Options& options, Release& release)
{
    std::error_code ec;
    if (!fs::is_directory(options.buildDir, ec))
        return { Refusal { "Yapı klasörü bulunamadı: " + inQuotes(options.buildDir) } };
    // The walker compares real paths, so links in the build folder's own path are resolved first.
    const fs::path buildReal = fs::canonical(options.buildDir, ec);
    if (ec)
        return { Refusal {
            "Yapı klasörü okunamadı: " + inQuotes(options.buildDir) + ": " + errnoText(ec.value()) } };
    // weakly_canonical also works for a site folder that does not exist yet. If it fails, the
    // containment check is skipped.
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
    // The walk sorts only within each folder, so the list is sorted again by whole path.
    std::sort(release.files.begin(), release.files.end(),
        [](const PublishedFile& a, const PublishedFile& b) { return a.path < b.path; });
    // Paths the walk could not refuse alone: control characters, the launcher's own files.
    if (auto refusal = checkPaths(release.files))
        problems.push_back(std::move(*refusal));

    // No files is reported only when nothing else was refused, since refused entries would explain
    // an empty list.
    if (release.files.empty() && problems.empty())
        problems.push_back(
            Refusal { "Yapı klasöründe yayımlanacak dosya yok: " + inQuotes(options.buildDir) });
    // Membership is checked only for a valid run and a non-empty list, so one bad --run never
    // yields two messages.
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
    } else if (auto refusal = unsignedSiteRefusal(options.siteRoot)) {
        problems.push_back(std::move(*refusal));
    }
    // parseArguments already refuses --opens-at without --preload, so both are present here
    // together or not at all.
    if (options.preload && options.opensAt) {
        release.opens = *options.opensAt;
        if (auto refusal = checkOpeningTime(*options.opensAt, release.stamp))
            problems.push_back(std::move(*refusal));
    }
    // Hashing a large build takes a while; it is worth it only for a build that can be published.
    if (!problems.empty())
        return problems;
    // Every file is hashed, so all unreadable files are reported at once rather than only the
    // first.
    for (PublishedFile& file : release.files) {
        std::optional<std::string> digest = fileSha256Hex(file.source);
        if (!digest)
            problems.push_back(Refusal { "Dosya okunamadı: " + inQuotes(file.path) });
        else
            file.sha256 = *digest;
    }
    return problems;
}

} // namespace tarvo2::publish
