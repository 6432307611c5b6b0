// Writing a planned release onto the site: chunks, packs, the launcher archive, then the list.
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

} // namespace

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

std::optional<Refusal> writeRelease(
    const Release& release, const std::string& siteRoot, WriteSummary& summary, const ListFiles& where)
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

    return writeSignedList(siteRoot, manifestText(release), release.privateKey, where);
}

} // namespace tarvo2::publish
