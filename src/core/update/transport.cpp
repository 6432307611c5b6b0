// The launcher's download transport: the manifest fetch and verified single-file downloads.
#include "core/update/transport.h"
#include "core/update/transport_checks.h"

#include "core/base/digest.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/net/http.h"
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

// Between the signature's upload and the list's, the two do not match for a moment.
constexpr double kSignatureRetryPauseSeconds = 2;
// Files fetched at once, and chunks of one file fetched at once: many when requests share a
// connection, few under a bandwidth cap (see transfersAtOnce). Twice the streams a connection
// carries, so that while some files are synced and placed, others already wait for their turn
// to be sent; over HTTP/1.1 four for each of the six connections.
constexpr size_t kTransfersAtOnce = 200;
constexpr size_t kHttp1TransfersAtOnce = 24;
constexpr int kChunksAtOnce = 32;
constexpr size_t kCappedTransfersAtOnce = 6;

void removeQuietly(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether a list refused for this reason may be refused for the kept copy's own fault: bytes or
// signature that no longer pass. An expired or older release is what the server still offers.
bool keptCopyRefused(FailureKind kind)
{
    return kind == FailureKind::ListBroken || kind == FailureKind::ListNamesOwnFile
        || kind == FailureKind::ReleaseUnsigned;
}

// The part of `destination` kept for resuming, open for reading and writing: never through a
// link, and only a plain file of the launcher's own. -1 with `error` set when it is not.
int openPlainPart(const std::string& destination, struct stat& st, int& error)
{
    const int fd = openPart(destination);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = EISDIR;
        ::close(fd);
        return -1;
    }
    return fd;
}

// How many of a kept part's `size` bytes a transfer may go on from: they count only for the file
// their record describes, and never beyond its length.
uint64_t usableKeptBytes(const std::optional<PartRecord>& kept, const FileEntry& entry, uint64_t size)
{
    if (!kept || !kept->describes(entry.url(), entry.size(), std::string(entry.sha256()))
        || size > uint64_t(entry.size()))
        return 0;
    return size;
}

// A kept part that is already whole (the launcher ended before placing it) is checked as it is:
// when its contents, held still while read, are the listed file's, it takes the destination's
// name and this is its record.
std::optional<StateEntry> placeWholePart(
    int fd, const std::string& partPath, const std::string& destination, const FileEntry& entry)
{
    std::vector<char> buffer(size_t(1) << 16);
    const SteadyDigest digest = steadyDigest(fd, buffer.data(), buffer.size());
    if (digest.sha256 && digest.readUnder && equalsIgnoringCase(*digest.sha256, std::string(entry.sha256()))
        && ::fchmod(fd, entry.exec() ? 0755 : 0644) == 0 && ::fdatasync(fd) == 0
        && ::rename(partPath.c_str(), destination.c_str()) == 0)
        return entryFor(*digest.readUnder, *digest.sha256);
    return std::nullopt;
}

} // namespace

bool downloadMatches(const DownloadResult& result, int fd, const FileEntry& entry)
{
    struct stat st { };
    return result.transferred() && ::fstat(fd, &st) == 0 && int64_t(st.st_size) == entry.size()
        && int64_t(result.bytes) == entry.size() && equalsIgnoringCase(result.sha256, entry.sha256());
}

Failure downloadFailure(const DownloadResult& result)
{
    if (!result.failure || result.failure->kind == FailureKind::TooLong)
        return Failure::of(FailureKind::Corrupt);
    return *result.failure;
}

Failure releaseRefusal(ReleaseVerdict verdict)
{
    switch (verdict) {
    case ReleaseVerdict::BadSignature:
        return Failure::of(FailureKind::ReleaseUnsigned);
    case ReleaseVerdict::Older:
        return Failure::of(FailureKind::ReleaseOlder);
    case ReleaseVerdict::Expired:
        return Failure::of(FailureKind::ReleaseExpired);
    case ReleaseVerdict::Accepted:
    case ReleaseVerdict::Broken:
        break;
    }
    return Failure::of(FailureKind::ListBroken, "signed, but not a release the launcher takes");
}

std::optional<bool> recentlyModified(const std::string& lastModified, const std::string& date)
{
    if (lastModified.empty() || date.empty())
        return std::nullopt;
    const time_t modified = curl_getdate(lastModified.c_str(), nullptr);
    const time_t now = curl_getdate(date.c_str(), nullptr);
    if (modified < 0 || now < 0)
        return std::nullopt;
    return now - modified < 2;
}

Transport::Transport(
    const LauncherConfig& config, Clock& clock, DiagnosticLog& log, const std::atomic<bool>& cancel)
    : m_config(config)
    , m_clock(clock)
    , m_log(log)
    , m_cancel(cancel)
    , m_limiter(config.transport.maxBytesPerSecond
              ? std::make_shared<RateLimiter>(config.transport.maxBytesPerSecond)
              : nullptr)
{
}

Transport::~Transport() = default;

HttpOptions Transport::httpOptions(bool file) const
{
    HttpOptions options;
    const TransportSettings& transport = m_config.transport;
    options.idleTimeoutSeconds = file ? transport.fileIdleSeconds : transport.manifestIdleSeconds;
    options.connectTimeoutSeconds = transport.connectTimeoutSeconds;
    options.limiter = m_limiter;
    options.proxies = transport.proxies;
    options.cancel = &m_cancel;
    return options;
}

Outcome<std::string> Transport::fetchText(const std::string& url, uint64_t maxBytes)
{
    HttpOptions options = httpOptions(false);
    options.maxBytes = maxBytes ? maxBytes : m_config.transport.manifestMaxBytes;
    options.spareBytes = kManifestPadding;
    options.ignoreCache = true;
    return httpGet(url, options);
}

Outcome<ManifestPtr> Transport::fetchList()
{
    const std::string& gameDir = m_config.gameDir;
    const std::string listUrl = m_config.origins.site + "/mac/files.json";
    std::optional<KeptList> kept;
    if (!gameDir.empty())
        kept = loadKeptList(gameDir, listUrl, m_config.transport.manifestMaxBytes);
    bool fromKept = false;
    Outcome<ManifestPtr> list = fetchListOnce(listUrl, kept ? &*kept : nullptr, fromKept);
    if (!list && fromKept && keptCopyRefused(list.failure().kind)) {
        // The server says nothing changed, but the kept bytes no longer pass (damaged on the
        // disk): ask for the whole list.
        forgetKeptList(gameDir);
        list = fetchListOnce(listUrl, nullptr, fromKept);
    }
    return list;
}

Outcome<ManifestPtr> Transport::fetchListOnce(const std::string& listUrl, KeptList* kept, bool& fromKept)
{
    // The changing query keeps caches between us and the site from answering with an old list;
    // the validators of the kept list let the site answer "not modified" instead of sending it.
    const std::string query = "?t=" + std::to_string(long(m_clock.now()));
    HttpOptions options = httpOptions(false);
    options.maxBytes = m_config.transport.manifestMaxBytes;
    options.spareBytes = kManifestPadding;
    options.ignoreCache = true;
    if (kept)
        options.ifChanged = kept->validators;
    Outcome<HttpReply> reply = httpFetch(listUrl + query, options);
    if (!reply)
        return reply.failure();
    fromKept = reply->notModified;
    // The kept bytes move into the list: a copy of a large list would cost its size again, and
    // the caller asks for the whole list when these do not pass.
    std::string body = fromKept ? std::move(kept->body) : std::move(reply->body);
    Validators validators = fromKept ? kept->validators : std::move(reply->validators);
    // Validators made from a modification time in whole seconds (nginx's ETag and every
    // Last-Modified) cannot tell this list from one written later in the same second at the same
    // length: a list changed less than two seconds before the server answered is not kept.
    if (!fromKept && recentlyModified(validators.lastModified, reply->date).value_or(false))
        validators = {};
    const std::string& gameDir = m_config.gameDir;
    // Keeps a list that came whole and was accepted, with the signature that came with it. The
    // list holds its bytes exactly as they came.
    auto keep = [&](const Manifest& list, const std::string& signature) {
        if (fromKept || gameDir.empty())
            return;
        if (validators.empty())
            forgetKeptList(gameDir); // nothing to ask with next time
        else
            saveKeptList(gameDir, listUrl, validators, list.body, signature);
    };

    // Bytes that came from the kept copy are never saved again: the list keeps only the texts its
    // files use, about three quarters of a large list (the copy of an unchanged game's list is
    // the largest thing its check holds).
    const ListBytes listBytes = fromKept ? ListBytes::TextsOnly : ListBytes::Kept;

    const std::string& key = m_config.releaseKey;
    // The kept list was accepted, so nothing below its serial may be taken again, whatever became
    // of the kept serial's file. A list that came from the kept bytes is that list itself.
    std::optional<int64_t> keptListFloor;
    if (!key.empty() && kept && !fromKept)
        keptListFloor = signedSerial(std::move(kept->body), kept->signature, key);
    if (key.empty()) {
        Outcome<ManifestPtr> manifest = readManifest(std::move(body), listBytes);
        if (manifest)
            keep(**manifest, {});
        return manifest;
    }

    for (int attempt = 1;; ++attempt) {
        // The signature is always fetched (it is small): a list re-signed or republished within
        // the same second at the same length can carry the very validators of the kept one, but
        // never its signature.
        std::string signature;
        if (Outcome<std::string> fetched
            = fetchText(m_config.origins.site + kSignaturePath + query, kSignatureMaxBytes)) {
            signature = std::move(*fetched);
        } else if (!(fetched.failure().kind == FailureKind::HttpStatus
                       && fetched.failure().httpStatus == 404)) {
            // A missing signature is a bad one; anything else is the site's or the network's fault.
            return fetched.failure();
        }
        if (fromKept && signature != kept->signature)
            return Failure::of(FailureKind::ReleaseUnsigned); // fetched whole again by fetchList
        std::unique_lock lock(m_serialMutex);
        const std::optional<int64_t> keptSerial = gameDir.empty() ? std::nullopt : loadKeptSerial(gameDir);
        std::optional<int64_t> floor = keptSerial;
        if (keptListFloor && (!floor || *keptListFloor > *floor))
            floor = keptListFloor;
        ReleaseCheck check = checkRelease(std::move(body), signature, key, floor, m_clock.now(), listBytes);
        if (check.verdict == ReleaseVerdict::Accepted) {
            // A missing or damaged file is written anew too.
            if (!gameDir.empty() && (!keptSerial || *check.manifest->serial > *keptSerial))
                saveKeptSerial(gameDir, *check.manifest->serial);
            lock.unlock();
            keep(*check.manifest, signature);
            return check.manifest;
        }
        lock.unlock();
        if (check.verdict == ReleaseVerdict::BadSignature && attempt == 1 && !fromKept && !m_cancel) {
            m_clock.sleepFor(kSignatureRetryPauseSeconds);
            options.ifChanged = {};
            reply = httpFetch(listUrl + query, options);
            if (!reply)
                return reply.failure();
            body = std::move(reply->body);
            validators = std::move(reply->validators);
            continue;
        }
        return releaseRefusal(check.verdict);
    }
}

std::vector<std::string> Transport::sources(const FileEntry& entry) const
{
    const std::string_view url = entry.url();
    if (isContentAddressed(url) && !cdnOff())
        return { m_config.origins.cdn + std::string(url), m_config.origins.site + std::string(url) };
    return { m_config.origins.site + std::string(url) };
}

Outcome<StateEntry> Transport::fetchFile(const FileEntry& entry, std::atomic<uint64_t>* arrived)
{
    // A file with a chunk index and an older copy on disk is first put together from that copy
    // and the chunks that changed; whenever that cannot give the file, it is fetched whole. A
    // chunk transfer that broke off is tried again, going on from what the last try wrote.
    for (int attempt = 1; !entry.chunks().empty() && attempt <= 3; ++attempt) {
        const TransportSettings& settings = m_config.transport;
        ChunkUpdateSettings chunks;
        chunks.origins = cdnOff() ? std::vector { m_config.origins.site }
                                  : std::vector { m_config.origins.cdn, m_config.origins.site };
        chunks.idleTimeoutSeconds = settings.fileIdleSeconds;
        chunks.connectTimeoutSeconds = settings.connectTimeoutSeconds;
        chunks.workers = m_limiter ? int(kCappedTransfersAtOnce) : kChunksAtOnce;
        chunks.limiter = m_limiter;
        chunks.cancel = &m_cancel;
        chunks.progress = arrived;
        chunks.parts = &partList();
        ChunkUpdateReport report;
        while (!m_assemblies.try_acquire_for(std::chrono::milliseconds(100)))
            if (m_cancel)
                return Failure::of(FailureKind::Cancelled).about(std::string(entry.path()));
        std::optional<StateEntry> record
            = updateFromChunks(joinPath(m_config.gameDir, entry.path()), entry, chunks, &report);
        m_assemblies.release();
        const std::string resumed = report.resumedBytes
            ? ", going on after " + std::to_string(report.resumedBytes) + " bytes kept"
            : std::string();
        if (report.outcome == ChunkUpdateReport::Outcome::Updated)
            m_log.write("chunks: " + std::string(entry.path()) + " put together, "
                + std::to_string(report.reusedBytes) + " bytes reused, " + std::to_string(report.fetchedBytes)
                + " bytes in " + std::to_string(report.fetchedChunks) + " chunks fetched" + resumed);
        else if (report.outcome == ChunkUpdateReport::Outcome::FellBack && report.brokeOff && attempt < 3)
            m_log.write("chunks: " + std::string(entry.path()) + " broke off" + resumed
                + ", tried again: " + report.reason);
        else if (report.outcome == ChunkUpdateReport::Outcome::FellBack)
            m_log.write("chunks: " + std::string(entry.path()) + " fetched whole instead" + resumed + ": "
                + report.reason);
        if (record)
            return *record;
        if (!report.brokeOff || attempt == 3 || m_cancel)
            break;
        m_clock.sleepFor(attempt);
    }
    Failure last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        for (const std::string& url : sources(entry)) {
            Outcome<StateEntry> record = fetchOnce(entry, url, arrived);
            if (record)
                return record;
            last = record.failure();
            // A disk that cannot take the file is no fault of the source, and another source
            // would meet the same disk: the attempt ends here.
            if (isLocal(last.kind))
                break;
            // A 404 only means that the CDN lacks this file; anything else means that the CDN
            // itself misbehaves, and the rest of the run goes to the site.
            const bool missing = last.kind == FailureKind::HttpStatus && last.httpStatus == 404;
            if (startsWith(url, m_config.origins.cdn) && !missing)
                m_cdnOff = true;
        }
        // Once the program is ending, retrying only delays it.
        if (m_cancel)
            break;
        m_clock.sleepFor(attempt);
    }
    return last.about(std::string(entry.path()));
}

Outcome<StateEntry> Transport::fetchOnce(
    const FileEntry& entry, const std::string& url, std::atomic<uint64_t>* arrived)
{
    const std::string destination = joinPath(m_config.gameDir, entry.path());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(destination).parent_path(), ec);
    if (entry.size() >= kResumableSize) {
        if (std::optional<Outcome<StateEntry>> resumable = fetchResumable(entry, url, destination, arrived))
            return std::move(*resumable);
    }
    // The bytes go to a file of their own beside the destination (see TemporaryFile), and the
    // very file that was written and hashed is what the rename puts in place.
    TemporaryFile part(destination);
    if (!part.valid())
        return Failure::disk(part.error());

    HttpOptions options = httpOptions(true);
    options.ignoreCache = false;
    // A body longer than the listed size can never verify: stop reading it at the first extra byte.
    options.maxBytes = entry.size() > 0 ? uint64_t(entry.size()) : 0;
    options.received = arrived;

    DownloadResult result = httpDownload(url, part.fd(), options);
    const bool verified = downloadMatches(result, part.fd(), entry);
    if (!verified && arrived)
        arrived->fetch_sub(result.bytes, std::memory_order_relaxed);
    if (!verified)
        return downloadFailure(result);

    ::fchmod(part.fd(), entry.exec() ? 0755 : 0644);
    // The contents reach the disk before the file takes its name, here while the other downloads
    // go on (the write-back began as the bytes arrived): a name never points at blocks that were
    // not written, and a record of the file can vouch for it once the folder is synced.
    // The record is of the file written, not of whatever the name holds after the rename.
    struct stat written { };
    if (::fdatasync(part.fd()) != 0 || ::fstat(part.fd(), &written) != 0)
        return Failure::disk(errno);
    if (const int err = part.close())
        return Failure::disk(err);
    if (part.placeAt(destination) != 0)
        return Failure::of(FailureKind::NotPlaced);
    return entryFor(written, result.sha256);
}

std::optional<Outcome<StateEntry>> Transport::fetchResumable(const FileEntry& entry, const std::string& url,
    const std::string& destination, std::atomic<uint64_t>* arrived)
{
    const std::string path(entry.path());
    PartList& parts = partList();
    // Without the note, a part left behind could never be found again: fetch the file whole.
    if (!parts.add(path))
        return std::nullopt;
    const std::string partPath = partPathFor(destination);
    struct stat st { };
    int err = 0;
    const int fd = openPlainPart(destination, st, err);
    if (fd < 0) {
        removePart(destination);
        parts.remove(path);
        return Outcome<StateEntry>(Failure::disk(err));
    }
    struct Descriptor {
        int fd;
        ~Descriptor() { ::close(fd); }
    } owner { fd };
    auto discard = [&] {
        removePart(destination);
        parts.remove(path);
    };
    // A full disk takes back what this attempt wrote, so that a failed run leaves the disk as free
    // as it found it: the bytes kept before stay when the transfer went on from them, and a part
    // begun by this attempt goes.
    auto shrinkBack = [&](bool resumed, uint64_t kept) {
        if (resumed && kept > 0 && ::ftruncate(fd, off_t(kept)) == 0)
            return;
        discard();
    };

    const std::string sha256(entry.sha256());
    std::optional<PartRecord> kept = loadPartRecord(destination);
    uint64_t keptBytes = usableKeptBytes(kept, entry, uint64_t(st.st_size));
    if (keptBytes == uint64_t(entry.size())) {
        if (std::optional<StateEntry> placed = placeWholePart(fd, partPath, destination, entry)) {
            discard();
            return Outcome<StateEntry>(std::move(*placed));
        }
        keptBytes = 0;
        if (::lseek(fd, 0, SEEK_SET) != 0)
            return Outcome<StateEntry>(Failure::disk(errno));
    }
    if (keptBytes == 0 && ::ftruncate(fd, 0) != 0)
        return Outcome<StateEntry>(Failure::disk(errno));

    // The validators go back only to the server that gave them; from another source the final
    // digest alone vouches for the continuation (packs are named by their content).
    PartRecord record { std::string(entry.url()), entry.size(), sha256, url, {} };
    if (keptBytes > 0 && kept->source == url)
        record.validators = kept->validators;
    // Written before the transfer, so that even a killed launcher leaves a part it can resume.
    if (!savePartRecord(destination, record)) {
        discard();
        return std::nullopt;
    }

    HttpOptions options = httpOptions(true);
    options.ignoreCache = false;
    options.maxBytes = uint64_t(entry.size());
    options.received = arrived;
    options.resumeFrom = keptBytes;
    options.keptValidators = record.validators;
    options.onBodyStart = [&](const Validators& validators) {
        record.validators = validators;
        savePartRecord(destination, record);
    };
    DownloadResult result = httpDownload(url, fd, options);
    if (!downloadMatches(result, fd, entry)) {
        if (arrived)
            arrived->fetch_sub(result.bytes, std::memory_order_relaxed);
        // Bytes that turned out wrong, or a server that would not continue them, start over;
        // a transfer that broke off keeps what arrived for the next attempt.
        if (!result.failure || result.rangeRefused || result.failure->kind == FailureKind::TooLong)
            discard();
        else if (isDiskFull(*result.failure))
            shrinkBack(result.resumed, keptBytes);
        return Outcome<StateEntry>(downloadFailure(result));
    }
    ::fchmod(fd, entry.exec() ? 0755 : 0644);
    // As for every placed file: the contents reach the disk before the file takes its name. The
    // part stays for the next attempt when they cannot.
    struct stat written { };
    if (::fdatasync(fd) != 0 || ::fstat(fd, &written) != 0) {
        const Failure failure = Failure::disk(errno);
        if (isDiskFull(failure))
            shrinkBack(result.resumed, keptBytes);
        return Outcome<StateEntry>(failure);
    }
    if (::rename(partPath.c_str(), destination.c_str()) != 0) {
        discard();
        return Outcome<StateEntry>(Failure::of(FailureKind::NotPlaced));
    }
    discard();
    return Outcome<StateEntry>(entryFor(written, result.sha256));
}

size_t Transport::transfersAtOnce() const
{
    if (m_limiter)
        return kCappedTransfersAtOnce;
    // The list came from the site just before; the CDN serves most files.
    const Origins& origins = m_config.origins;
    return multiplexedServer(origins.site + "/")
            || (!origins.cdn.empty() && multiplexedServer(origins.cdn + "/"))
        ? kTransfersAtOnce
        : kHttp1TransfersAtOnce;
}

size_t Transport::mostTransfersAtOnce() const
{
    return m_limiter ? kCappedTransfersAtOnce : kTransfersAtOnce;
}

PartList& Transport::partList()
{
    std::lock_guard lock(m_partsMutex);
    if (!m_parts)
        m_parts = std::make_unique<PartList>(m_config.gameDir);
    return *m_parts;
}

std::optional<Failure> Transport::fetchTo(const std::string& path, const FileEntry& entry)
{
    HttpOptions options = httpOptions(true);
    options.ignoreCache = true;
    options.maxBytes = entry.size() > 0 ? uint64_t(entry.size()) : 0;

    // Nothing is left at `path` unless the verified archive is.
    removeQuietly(path);
    TemporaryFile temp(path);
    if (!temp.valid())
        return Failure::disk(temp.error());
    DownloadResult result
        = httpDownload(m_config.origins.site + std::string(entry.url()), temp.fd(), options);
    if (!downloadMatches(result, temp.fd(), entry))
        return downloadFailure(result);
    if (const int err = temp.close())
        return Failure::disk(err);
    if (temp.placeAt(path) != 0)
        return Failure::of(FailureKind::NotPlaced);
    return std::nullopt;
}

} // namespace tarvo2
