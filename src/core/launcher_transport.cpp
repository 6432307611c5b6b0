// The launcher's download transport: the manifest fetch and verified single-file downloads.
#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/http.h"
#include "core/kept_list.h"
#include "core/launcher.h"
#include "core/paths.h"
#include "core/release_check.h"
#include "core/up_to_date.h"

#include <filesystem>
#include <sys/stat.h>

namespace tarvo2 {

namespace {

// Between the signature's upload and the list's, the two do not match for a moment.
constexpr double kSignatureRetryPauseSeconds = 2;

void removeQuietly(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether a finished download is the file the entry describes. The digest is the one computed
// while the bytes were written; the length is checked in the file itself as well as in the
// transfer.
bool matches(const DownloadResult& result, int fd, const FileEntry& entry)
{
    struct stat st {};
    return result.transferred() && ::fstat(fd, &st) == 0 && int64_t(st.st_size) == entry.size()
        && int64_t(result.bytes) == entry.size() && equalsIgnoringCase(result.sha256, entry.sha256());
}

// Why a download did not give the listed file: its transfer's failure, where a body longer than
// the listed size counts as corrupt bytes like any other mismatch.
Failure downloadFailure(const DownloadResult& result)
{
    if (!result.failure || result.failure->kind == FailureKind::TooLong)
        return Failure::of(FailureKind::Corrupt);
    return *result.failure;
}

// Why a release was refused.
Failure refusal(ReleaseVerdict verdict)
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

// Whether a list refused for this reason may be refused for the kept copy's own fault: bytes or
// signature that no longer pass. An expired or older release is what the server still offers.
bool keptCopyRefused(FailureKind kind)
{
    return kind == FailureKind::ListBroken || kind == FailureKind::ListNamesOwnFile
        || kind == FailureKind::ReleaseUnsigned;
}

}  // namespace

Outcome<std::string> Launcher::get(const std::string& url, uint64_t maxBytes)
{
    HttpOptions options = httpOptions(false);
    options.maxBytes = maxBytes ? maxBytes : transportSettings().manifestMaxBytes;
    options.ignoreCache = true;
    return httpGet(url, options);
}

Outcome<ManifestPtr> Launcher::fetchList()
{
    const std::string gameDir = dir();
    const std::string listUrl = siteBase() + "/mac/files.json";
    std::optional<KeptList> kept;
    if (!gameDir.empty())
        kept = loadKeptList(gameDir, listUrl, transportSettings().manifestMaxBytes);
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

Outcome<ManifestPtr> Launcher::fetchListOnce(const std::string& listUrl, const KeptList* kept, bool& fromKept)
{
    // The changing query keeps caches between us and the site from answering with an old list;
    // the validators of the kept list let the site answer "not modified" instead of sending it.
    const std::string query = "?t=" + std::to_string(long(clock().now()));
    HttpOptions options = httpOptions(false);
    options.maxBytes = transportSettings().manifestMaxBytes;
    options.ignoreCache = true;
    if (kept)
        options.ifChanged = kept->validators;
    Outcome<HttpReply> reply = httpFetch(listUrl + query, options);
    if (!reply)
        return reply.failure();
    fromKept = reply->notModified;
    std::string body = fromKept ? kept->body : std::move(reply->body);
    Validators validators = fromKept ? kept->validators : std::move(reply->validators);
    const std::string gameDir = dir();
    // Keeps a list that came whole and was accepted, with the signature that came with it.
    auto keep = [&](const std::string& bytes, const std::string& signature) {
        if (fromKept || gameDir.empty())
            return;
        if (validators.empty())
            forgetKeptList(gameDir);  // nothing to ask with next time
        else
            saveKeptList(gameDir, KeptList {listUrl, validators, bytes, signature});
    };

    const std::string key = releaseKey();
    if (key.empty()) {
        const std::string bytes = fromKept ? std::string() : body;
        Outcome<ManifestPtr> manifest = readManifest(std::move(body));
        if (manifest)
            keep(bytes, {});
        return manifest;
    }

    for (int attempt = 1;; ++attempt) {
        std::string signature;
        if (fromKept) {
            signature = kept->signature;
        } else if (Outcome<std::string> fetched = get(siteBase() + kSignaturePath + query, kSignatureMaxBytes)) {
            signature = std::move(*fetched);
        } else if (!(fetched.failure().kind == FailureKind::HttpStatus && fetched.failure().httpStatus == 404)) {
            // A missing signature is a bad one; anything else is the site's or the network's fault.
            return fetched.failure();
        }
        std::unique_lock lock(m_serialMutex);
        const std::optional<int64_t> keptSerial = gameDir.empty() ? std::nullopt : loadKeptSerial(gameDir);
        const std::string bytes = fromKept ? std::string() : body;
        ReleaseCheck check = checkRelease(std::move(body), signature, key, keptSerial, clock().now());
        if (check.verdict == ReleaseVerdict::Accepted) {
            if (!gameDir.empty() && (!keptSerial || *check.manifest->serial > *keptSerial))
                saveKeptSerial(gameDir, *check.manifest->serial);
            lock.unlock();
            keep(bytes, signature);
            return check.manifest;
        }
        lock.unlock();
        if (check.verdict == ReleaseVerdict::BadSignature && attempt == 1 && !fromKept && !cancelled()) {
            clock().sleepFor(kSignatureRetryPauseSeconds);
            options.ifChanged = {};
            reply = httpFetch(listUrl + query, options);
            if (!reply)
                return reply.failure();
            body = std::move(reply->body);
            validators = std::move(reply->validators);
            continue;
        }
        return refusal(check.verdict);
    }
}

std::string Launcher::releaseKey() const
{
    std::lock_guard lock(m_mutex);
    return m_releaseKey;
}

void Launcher::setReleaseKey(std::string publicKeyPem)
{
    std::lock_guard lock(m_mutex);
    m_releaseKey = std::move(publicKeyPem);
}

std::vector<std::string> Launcher::sources(const FileEntry& entry) const
{
    const std::string_view url = entry.url();
    if (isContentAddressed(url) && !cdnOff())
        return {cdnBase().append(url), siteBase().append(url)};
    return {siteBase().append(url)};
}

Outcome<StateEntry> Launcher::fetchFile(const FileEntry& entry, std::atomic<uint64_t>* arrived)
{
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
            if (startsWith(url, cdnBase()) && !missing)
                setCdnOff(true);
        }
        // Once the program is ending, retrying only delays it.
        if (cancelled())
            break;
        clock().sleepFor(attempt);
    }
    return last.about(std::string(entry.path()));
}

Outcome<StateEntry> Launcher::fetchOnce(const FileEntry& entry, const std::string& url,
                                        std::atomic<uint64_t>* arrived)
{
    const std::string destination = joinPath(dir(), entry.path());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(destination).parent_path(), ec);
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
    const bool verified = matches(result, part.fd(), entry);
    if (!verified && arrived)
        arrived->fetch_sub(result.bytes, std::memory_order_relaxed);
    if (!verified)
        return downloadFailure(result);

    ::fchmod(part.fd(), entry.exec() ? 0755 : 0644);
    if (const int err = part.close())
        return Failure::disk(err);
    if (part.placeAt(destination) != 0)
        return Failure::of(FailureKind::NotPlaced);
    std::optional<StateEntry> record = entryFor(destination, result.sha256);
    if (!record)
        return Failure::of(FailureKind::NotPlaced);
    return *record;
}

std::optional<Failure> Launcher::fetchTo(const std::string& path, const FileEntry& entry)
{
    HttpOptions options = httpOptions(true);
    options.ignoreCache = true;
    options.maxBytes = entry.size() > 0 ? uint64_t(entry.size()) : 0;

    // Nothing is left at `path` unless the verified archive is.
    removeQuietly(path);
    TemporaryFile temp(path);
    if (!temp.valid())
        return Failure::disk(temp.error());
    DownloadResult result = httpDownload(siteBase().append(entry.url()), temp.fd(), options);
    if (!matches(result, temp.fd(), entry))
        return downloadFailure(result);
    if (const int err = temp.close())
        return Failure::disk(err);
    if (temp.placeAt(path) != 0)
        return Failure::of(FailureKind::NotPlaced);
    return std::nullopt;
}

}  // namespace tarvo2
