// The transport's side of pre-loading: the next release's list, its files brought into their parts
// ahead of the release's opening, and those parts put in place once it has opened.
#include "core/update/transport.h"
#include "core/update/transport_checks.h"

#include "core/base/digest.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/release/release_check.h"
#include "core/update/chunk_update.h"
#include "core/update/kept_list.h"
#include "core/update/part_file.h"
#include "core/update/up_to_date.h"

#include <cerrno>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {

namespace {

constexpr const char* kNextListPath = "/mac/next.json";
constexpr const char* kNextSignaturePath = "/mac/next.json.sig";
// Kept with a next list that came without validators fit to ask with (none, or a list changed in
// the second the server answered). No server sends it back, so the next request is answered with
// the whole list, as if none were kept; the kept copy still tells a run which parts to keep.
constexpr const char* kNoValidator = "\"tarvo2-unconditional\"";

bool isNotFound(const Failure& failure)
{
    return failure.kind == FailureKind::HttpStatus && failure.httpStatus == 404;
}

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

Outcome<ManifestPtr> Transport::fetchNextList(const std::function<bool(const Manifest&)>& keepIf)
{
    Outcome<ManifestPtr> next = fetchNextListOnce(true, keepIf);
    // The server says nothing changed, but the kept copy no longer passes: ask for the whole list.
    if (!next && next.failure().kind == FailureKind::ReleaseUnsigned && !m_config.gameDir.empty()) {
        forgetKeptList(m_config.gameDir, kNextListFiles);
        next = fetchNextListOnce(false, keepIf);
    }
    return next;
}

Outcome<ManifestPtr> Transport::fetchNextListOnce(
    bool useKept, const std::function<bool(const Manifest&)>& keepIf)
{
    const std::string& gameDir = m_config.gameDir;
    const std::string listUrl = m_config.origins.site + kNextListPath;
    std::optional<KeptList> kept;
    if (useKept && !gameDir.empty())
        kept = loadKeptList(gameDir, listUrl, m_config.transport.manifestMaxBytes, kNextListFiles);

    const std::string query = "?t=" + std::to_string(long(m_clock.now()));
    HttpOptions options = httpOptions(false);
    options.maxBytes = m_config.transport.manifestMaxBytes;
    options.spareBytes = kManifestPadding;
    options.ignoreCache = true;
    if (kept)
        options.ifChanged = kept->validators;
    Outcome<HttpReply> reply = httpFetch(listUrl + query, options);
    if (!reply) {
        if (isNotFound(reply.failure())) {
            if (!gameDir.empty())
                forgetKeptList(gameDir, kNextListFiles);
            return ManifestPtr();
        }
        return reply.failure();
    }
    const bool fromKept = reply->notModified && kept;
    std::string body = fromKept ? std::move(kept->body) : std::move(reply->body);
    Validators validators = fromKept ? kept->validators : std::move(reply->validators);
    if (!fromKept
        && (validators.empty() || recentlyModified(validators.lastModified, reply->date).value_or(false)))
        validators = Validators { kNoValidator, {} };
    auto keep = [&](const Manifest& list, const std::string& signature, const std::string& bytes) {
        if (gameDir.empty())
            return;
        if (keepIf && !keepIf(list))
            forgetKeptList(gameDir, kNextListFiles);
        else if (!fromKept
            && !(kept && kept->body == bytes && kept->signature == signature
                && kept->validators == validators))
            // Written only when something changed: a run tells by the kept copy which parts to
            // keep, and a rewrite at every check would leave it missing for a moment each time.
            saveKeptList(gameDir, listUrl, validators, bytes, signature, kNextListFiles);
    };

    const std::string& key = m_config.releaseKey;
    if (key.empty()) {
        std::string bytes = body;
        Outcome<ManifestPtr> manifest = readManifest(std::move(body));
        if (manifest)
            keep(**manifest, {}, bytes);
        return manifest;
    }

    std::string signature;
    if (Outcome<std::string> fetched
        = fetchText(m_config.origins.site + kNextSignaturePath + query, kSignatureMaxBytes)) {
        signature = std::move(*fetched);
    } else if (!isNotFound(fetched.failure())) {
        return fetched.failure();
    }
    if (fromKept && signature != kept->signature)
        return Failure::of(FailureKind::ReleaseUnsigned);

    // The next release must come after the live one: its serial lies above the highest serial
    // taken for a live list, and never below the next list kept before (no older announcement
    // is taken back).
    std::optional<int64_t> floor;
    if (!gameDir.empty()) {
        if (const std::optional<int64_t> live = loadKeptSerial(gameDir))
            floor = *live + 1;
    }
    if (kept && !fromKept) {
        const std::optional<int64_t> keptNext = signedSerial(kept->body, kept->signature, key);
        if (keptNext && (!floor || *keptNext > *floor))
            floor = keptNext;
    }
    std::string bytes = body;
    ReleaseCheck check = checkRelease(std::move(body), signature, key, floor, m_clock.now());
    if (check.verdict != ReleaseVerdict::Accepted)
        return releaseRefusal(check.verdict);
    keep(*check.manifest, signature, bytes);
    return check.manifest;
}

ManifestPtr Transport::keptNextList()
{
    if (m_config.gameDir.empty())
        return nullptr;
    std::optional<KeptList> kept = loadKeptList(m_config.gameDir, m_config.origins.site + kNextListPath,
        m_config.transport.manifestMaxBytes, kNextListFiles);
    std::string body;
    if (kept) {
        body = std::move(kept->body);
    } else if (!readOwnFile(joinPath(m_config.gameDir, kKeptNextFileName), body,
                   size_t(m_config.transport.manifestMaxBytes))) {
        return nullptr;
    }
    // Without its record (a launcher that ended while it rewrote them) the list's bytes, written
    // whole, still tell which parts belong to the next release; only the next request is not
    // conditional.
    Outcome<ManifestPtr> manifest = readManifest(std::move(body));
    return manifest ? *manifest : nullptr;
}

std::optional<Failure> Transport::preloadFile(
    const FileEntry& entry, std::atomic<uint64_t>* arrived, const std::atomic<bool>& stop)
{
    const std::string destination = joinPath(m_config.gameDir, entry.path());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(destination).parent_path(), ec);
    if (ec)
        return Failure::disk(ec.value()).about(std::string(entry.path()));

    // A part already whole is checked as it lies (preloadWhole), whatever brought it.
    const bool whole = keptPartBytes(destination, entry.url(), entry.size(), entry.sha256())
        == uint64_t(std::max<int64_t>(entry.size(), 0));
    if (!entry.chunks().empty() && !whole) {
        const TransportSettings& settings = m_config.transport;
        ChunkUpdateSettings chunks;
        chunks.origins = cdnOff() ? std::vector { m_config.origins.site }
                                  : std::vector { m_config.origins.cdn, m_config.origins.site };
        chunks.idleTimeoutSeconds = settings.fileIdleSeconds;
        chunks.connectTimeoutSeconds = settings.connectTimeoutSeconds;
        chunks.cancel = &stop;
        chunks.progress = arrived;
        chunks.parts = &partList();
        chunks.limiter = m_limiter;
        chunks.keepInPart = true;
        ChunkUpdateReport report;
        if (updateFromChunks(destination, entry, chunks, &report)) {
            m_log.write("pre-load chunks: " + std::string(entry.path()) + " put together, "
                + std::to_string(report.reusedBytes) + " bytes reused, " + std::to_string(report.fetchedBytes)
                + " bytes fetched");
            return std::nullopt;
        }
        if (report.outcome == ChunkUpdateReport::Outcome::FellBack)
            m_log.write(
                "pre-load chunks: " + std::string(entry.path()) + " fetched whole instead: " + report.reason);
        if (stop)
            return Failure::of(FailureKind::Cancelled).about(std::string(entry.path()));
    }
    Failure last = Failure::of(FailureKind::Cancelled);
    for (const std::string& url : sources(entry)) {
        std::optional<Failure> failure = preloadWhole(entry, url, destination, arrived, stop);
        if (!failure)
            return std::nullopt;
        last = *failure;
        if (isLocal(last.kind) || stop)
            break;
    }
    return last.about(std::string(entry.path()));
}

std::optional<Failure> Transport::preloadWhole(const FileEntry& entry, const std::string& url,
    const std::string& destination, std::atomic<uint64_t>* arrived, const std::atomic<bool>& stop)
{
    const std::string path(entry.path());
    PartList& parts = partList();
    if (!parts.add(path))
        return Failure::disk(EIO);
    auto discard = [&] {
        removePart(destination);
        parts.remove(path);
    };
    Descriptor part { openPart(destination) };
    struct stat st { };
    if (part.fd < 0 || ::fstat(part.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = part.fd < 0 ? errno : EISDIR;
        discard();
        return Failure::disk(err);
    }

    std::optional<PartRecord> kept = loadPartRecord(destination);
    uint64_t keptBytes
        = kept && kept->describes(entry.url(), entry.size(), entry.sha256()) && st.st_size <= entry.size()
        ? uint64_t(st.st_size)
        : 0;
    if (keptBytes == uint64_t(entry.size()) && kept) {
        if (!kept->verified.empty() && kept->verified == partStamp(st))
            return std::nullopt;
        // Whole, but not known to be right (the launcher ended before it checked it, or it was
        // written since): it is read once more.
        std::vector<char> buffer(size_t(1) << 16);
        const SteadyDigest digest = steadyDigest(part.fd, buffer.data(), buffer.size(), &stop);
        if (digest.sha256 && digest.readUnder && equalsIgnoringCase(*digest.sha256, entry.sha256())) {
            kept->verified = partStamp(*digest.readUnder);
            savePartRecord(destination, *kept);
            return std::nullopt;
        }
        if (stop)
            return Failure::of(FailureKind::Cancelled);
        keptBytes = 0;
    }
    if (keptBytes == 0 && (::ftruncate(part.fd, 0) != 0 || ::lseek(part.fd, 0, SEEK_SET) != 0)) {
        const int err = errno;
        discard();
        return Failure::disk(err);
    }

    PartRecord record { std::string(entry.url()), entry.size(), std::string(entry.sha256()), url, {}, {} };
    if (keptBytes > 0 && kept->source == url)
        record.validators = kept->validators;
    // Written before the transfer, so that even a killed launcher leaves a part it can go on from.
    if (!savePartRecord(destination, record)) {
        discard();
        return Failure::disk(errno ? errno : EIO);
    }

    HttpOptions options = httpOptions(true);
    options.cancel = &stop;
    options.ignoreCache = false;
    options.maxBytes = uint64_t(entry.size());
    options.received = arrived;
    options.resumeFrom = keptBytes;
    options.keptValidators = record.validators;
    options.onBodyStart = [&](const Validators& validators) {
        record.validators = validators;
        savePartRecord(destination, record);
    };
    DownloadResult result = httpDownload(url, part.fd, options);
    if (!downloadMatches(result, part.fd, entry)) {
        if (arrived)
            arrived->fetch_sub(result.bytes, std::memory_order_relaxed);
        if (!result.failure || result.rangeRefused || result.failure->kind == FailureKind::TooLong) {
            discard();
        } else if (isDiskFull(*result.failure)) {
            // The disk is left as free as this attempt found it.
            if (!(result.resumed && keptBytes > 0 && ::ftruncate(part.fd, off_t(keptBytes)) == 0))
                discard();
        }
        return downloadFailure(result);
    }
    ::fchmod(part.fd, entry.exec() ? 0755 : 0644);
    struct stat written { };
    if (::fdatasync(part.fd) != 0 || ::fstat(part.fd, &written) != 0) {
        const Failure failure = Failure::disk(errno);
        discard();
        return failure;
    }
    record.verified = partStamp(written);
    savePartRecord(destination, record);
    return std::nullopt;
}

std::optional<StateEntry> Transport::placePreloaded(const FileEntry& entry)
{
    const std::string destination = joinPath(m_config.gameDir, entry.path());
    const std::optional<PartRecord> record = loadPartRecord(destination);
    if (!record || !record->describes(entry.url(), entry.size(), entry.sha256()))
        return std::nullopt;
    const std::string partPath = partPathFor(destination);
    Descriptor part { ::open(partPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) };
    struct stat st { };
    if (part.fd < 0 || ::fstat(part.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1
        || int64_t(st.st_size) != entry.size())
        return std::nullopt;
    std::string sha256 = record->sha256;
    if (record->verified.empty() || record->verified != partStamp(st)) {
        std::vector<char> buffer(size_t(1) << 16);
        const SteadyDigest digest = steadyDigest(part.fd, buffer.data(), buffer.size(), &m_cancel);
        if (!digest.sha256 || !digest.readUnder || !equalsIgnoringCase(*digest.sha256, entry.sha256()))
            return std::nullopt;
        sha256 = *digest.sha256;
    }
    // As for every placed file: the contents are on the disk before the file takes its name.
    struct stat placed { };
    if (::fchmod(part.fd, entry.exec() ? 0755 : 0644) != 0 || ::fdatasync(part.fd) != 0
        || ::fstat(part.fd, &placed) != 0 || ::rename(partPath.c_str(), destination.c_str()) != 0)
        return std::nullopt;
    ::unlink(partRecordPathFor(destination).c_str());
    partList().remove(std::string(entry.path()));
    return entryFor(placed, sha256);
}

} // namespace tarvo2
