// The launcher's download transport: the manifest fetch and verified single-file downloads.
#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/http.h"
#include "core/launcher.h"
#include "core/paths.h"
#include "core/release_check.h"

#include <filesystem>
#include <sys/stat.h>

namespace tarvo2 {

namespace {

const char* const kCorrupt = "dosya bozuk indi";
const char* const kNotPlaced = "dosya yerine konamadı";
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
    return result.transferred && ::fstat(fd, &st) == 0 && int64_t(st.st_size) == entry.size()
        && int64_t(result.bytes) == entry.size() && equalsIgnoringCase(result.sha256, entry.sha256());
}

void setError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

}  // namespace

std::optional<std::string> Launcher::get(const std::string& url, std::string* error, uint64_t maxBytes)
{
    const TransportSettings settings = transportSettings();
    HttpOptions options;
    options.idleTimeoutSeconds = settings.manifestIdleSeconds;
    options.connectTimeoutSeconds = settings.connectTimeoutSeconds;
    options.maxBytes = maxBytes ? maxBytes : settings.manifestMaxBytes;
    options.ignoreCache = true;
    options.cancel = &cancelFlag();
    return httpGet(url, options, error);
}

ManifestPtr Launcher::fetchList(std::string* error, ListFailure* failure)
{
    if (failure)
        *failure = ListFailure::Unreachable;
    // The changing query keeps caches between us and the site from answering with an old list.
    const std::string query = "?t=" + std::to_string(long(clock().now()));
    const std::string url = siteBase() + "/mac/files.json" + query;
    std::optional<std::string> body = get(url, error);
    if (!body)
        return nullptr;
    const std::string key = releaseKey();
    if (key.empty())
        return parseManifest(std::move(*body), error);

    for (int attempt = 1;; ++attempt) {
        std::string signature;
        std::string sigError;
        if (std::optional<std::string> fetched = get(siteBase() + kSignaturePath + query, &sigError, kSignatureMaxBytes))
            signature = std::move(*fetched);
        else if (sigError != "HTTP 404") {
            // A missing signature is a bad one; anything else is the site's or the network's fault.
            setError(error, std::move(sigError));
            return nullptr;
        }
        const std::string gameDir = dir();
        std::unique_lock lock(m_serialMutex);
        const std::optional<int64_t> kept = gameDir.empty() ? std::nullopt : loadKeptSerial(gameDir);
        ReleaseCheck check = checkRelease(*body, signature, key, kept, clock().now());
        if (check.verdict == ReleaseVerdict::Accepted) {
            if (!gameDir.empty() && (!kept || *check.manifest->serial > *kept))
                saveKeptSerial(gameDir, *check.manifest->serial);
            return check.manifest;
        }
        lock.unlock();
        if (check.verdict == ReleaseVerdict::BadSignature && attempt == 1 && !cancelled()) {
            clock().sleepFor(kSignatureRetryPauseSeconds);
            body = get(url, error);
            if (!body)
                return nullptr;
            continue;
        }
        if (check.verdict == ReleaseVerdict::Broken) {
            setError(error, kManifestBroken);
            return nullptr;
        }
        if (failure)
            *failure = ListFailure::Refused;
        setError(error, releaseRefusalText(check.verdict));
        return nullptr;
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

std::optional<StateEntry> Launcher::fetchFile(const FileEntry& entry, std::string* error,
                                              std::atomic<uint64_t>* arrived)
{
    std::string last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        for (const std::string& url : sources(entry)) {
            std::string failure;
            FailureSide side = FailureSide::Remote;
            if (std::optional<StateEntry> record = fetchOnce(entry, url, &failure, &side, arrived))
                return record;
            last = std::move(failure);
            // A disk that cannot take the file is no fault of the source, and another source
            // would meet the same disk: the attempt ends here.
            if (side == FailureSide::Local)
                break;
            // A 404 only means that the CDN lacks this file; anything else means that the CDN
            // itself misbehaves, and the rest of the run goes to the site.
            if (startsWith(url, cdnBase()) && last != "HTTP 404")
                setCdnOff(true);
        }
        // Once the program is ending, retrying only delays it.
        if (cancelled())
            break;
        clock().sleepFor(attempt);
    }
    setError(error, std::string(entry.path()) + " indirilemedi: " + last);
    return std::nullopt;
}

std::optional<StateEntry> Launcher::fetchOnce(const FileEntry& entry, const std::string& url, std::string* error,
                                              FailureSide* side, std::atomic<uint64_t>* arrived)
{
    auto failWith = [&](FailureSide where, std::string text) -> std::optional<StateEntry> {
        if (side)
            *side = where;
        setError(error, std::move(text));
        return std::nullopt;
    };

    const std::string destination = joinPath(dir(), entry.path());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(destination).parent_path(), ec);
    // The bytes go to a file of their own beside the destination (see TemporaryFile), and the
    // very file that was written and hashed is what the rename puts in place.
    TemporaryFile part(destination);
    if (!part.valid())
        return failWith(FailureSide::Local, diskErrorText(part.error()));

    const TransportSettings settings = transportSettings();
    HttpOptions options;
    options.idleTimeoutSeconds = settings.fileIdleSeconds;
    options.connectTimeoutSeconds = settings.connectTimeoutSeconds;
    options.ignoreCache = false;
    // A body longer than the listed size can never verify: stop reading it at the first extra byte.
    options.maxBytes = entry.size() > 0 ? uint64_t(entry.size()) : 0;
    options.cancel = &cancelFlag();
    options.received = arrived;

    DownloadResult result = httpDownload(url, part.fd(), options);
    const bool verified = matches(result, part.fd(), entry);
    if (!verified && arrived)
        arrived->fetch_sub(result.bytes, std::memory_order_relaxed);
    if (!result.transferred)
        return failWith(result.localFailure ? FailureSide::Local : FailureSide::Remote,
                        result.tooLong ? kCorrupt : result.error);
    if (!verified)
        return failWith(FailureSide::Remote, kCorrupt);

    ::fchmod(part.fd(), entry.exec() ? 0755 : 0644);
    if (const int err = part.close())
        return failWith(FailureSide::Local, diskErrorText(err));
    if (part.placeAt(destination) != 0)
        return failWith(FailureSide::Local, kNotPlaced);
    std::optional<StateEntry> record = entryFor(destination, result.sha256);
    if (!record)
        return failWith(FailureSide::Local, kNotPlaced);
    return record;
}

bool Launcher::fetchTo(const std::string& path, const FileEntry& entry, std::string* error)
{
    const TransportSettings settings = transportSettings();
    HttpOptions options;
    options.idleTimeoutSeconds = settings.fileIdleSeconds;
    options.connectTimeoutSeconds = settings.connectTimeoutSeconds;
    options.ignoreCache = true;
    options.maxBytes = entry.size() > 0 ? uint64_t(entry.size()) : 0;
    options.cancel = &cancelFlag();

    // Nothing is left at `path` unless the verified archive is.
    removeQuietly(path);
    TemporaryFile temp(path);
    if (!temp.valid()) {
        setError(error, diskErrorText(temp.error()));
        return false;
    }
    DownloadResult result = httpDownload(siteBase().append(entry.url()), temp.fd(), options);
    std::string failure;
    if (!result.transferred)
        failure = result.tooLong ? kCorrupt : result.error;
    else if (!matches(result, temp.fd(), entry))
        failure = kCorrupt;
    else if (const int err = temp.close())
        failure = diskErrorText(err);
    else if (temp.placeAt(path) != 0)
        failure = kNotPlaced;
    if (failure.empty())
        return true;
    setError(error, std::move(failure));
    return false;
}

}  // namespace tarvo2
