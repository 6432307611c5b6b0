// The launcher's download transport: the manifest fetch and verified single-file downloads.
#include "core/http.h"
#include "core/launcher.h"
#include "core/paths.h"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace tarvo2 {

namespace {

const char* const kCorrupt = "dosya bozuk indi";
const char* const kNotPlaced = "dosya yerine konamadı";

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
// while the bytes were written; the length is checked on disk as well as in the transfer.
bool matches(const DownloadResult& result, const std::string& path, const FileEntry& entry)
{
    struct stat st {};
    return result.transferred && ::stat(path.c_str(), &st) == 0 && int64_t(st.st_size) == entry.size()
        && int64_t(result.bytes) == entry.size() && equalsIgnoringCase(result.sha256, entry.sha256());
}

void setError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

}  // namespace

std::optional<std::string> Launcher::get(const std::string& url, std::string* error)
{
    const TransportSettings settings = transportSettings();
    HttpOptions options;
    options.idleTimeoutSeconds = settings.manifestIdleSeconds;
    options.connectTimeoutSeconds = settings.connectTimeoutSeconds;
    options.maxBytes = settings.manifestMaxBytes;
    options.ignoreCache = true;
    options.cancel = &cancelFlag();
    return httpGet(url, options, error);
}

ManifestPtr Launcher::fetchList(std::string* error)
{
    // The changing query keeps caches between us and the site from answering with an old list.
    const std::string url = siteBase() + "/mac/files.json?t=" + std::to_string(long(clock().now()));
    std::optional<std::string> body = get(url, error);
    if (!body)
        return nullptr;
    return parseManifest(std::move(*body), error);
}

std::vector<std::string> Launcher::sources(const FileEntry& entry) const
{
    const std::string_view url = entry.url();
    if (isContentAddressed(url) && !cdnOff())
        return {cdnBase().append(url), siteBase().append(url)};
    return {siteBase().append(url)};
}

std::optional<StateEntry> Launcher::fetchFile(const FileEntry& entry, std::string* error)
{
    std::string last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        for (const std::string& url : sources(entry)) {
            std::string failure;
            if (std::optional<StateEntry> record = fetchOnce(entry, url, &failure))
                return record;
            // A 404 only means that the CDN lacks this file; anything else means that the CDN
            // itself misbehaves, and the rest of the run goes to the site.
            if (startsWith(url, cdnBase()) && failure != "HTTP 404")
                setCdnOff(true);
            last = std::move(failure);
        }
        // Once the program is ending, retrying only delays it.
        if (cancelled())
            break;
        clock().sleepFor(attempt);
    }
    setError(error, std::string(entry.path()) + " indirilemedi: " + last);
    return std::nullopt;
}

std::optional<StateEntry> Launcher::fetchOnce(const FileEntry& entry, const std::string& url, std::string* error)
{
    const std::string destination = joinPath(dir(), entry.path());
    const std::string part = destination + ".part";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(destination).parent_path(), ec);
    removeQuietly(part);

    const TransportSettings settings = transportSettings();
    HttpOptions options;
    options.idleTimeoutSeconds = settings.fileIdleSeconds;
    options.connectTimeoutSeconds = settings.connectTimeoutSeconds;
    options.ignoreCache = false;
    // A body longer than the listed size can never verify: stop reading it at the first extra byte.
    options.maxBytes = entry.size() > 0 ? uint64_t(entry.size()) : 0;
    options.cancel = &cancelFlag();

    DownloadResult result = httpDownload(url, part, options);
    if (!result.transferred) {
        removeQuietly(part);
        setError(error, result.tooLong ? kCorrupt : result.error);
        return std::nullopt;
    }
    if (!matches(result, part, entry)) {
        removeQuietly(part);
        setError(error, kCorrupt);
        return std::nullopt;
    }
    ::chmod(part.c_str(), entry.exec() ? 0755 : 0644);
    if (std::rename(part.c_str(), destination.c_str()) != 0) {
        removeQuietly(part);
        setError(error, kNotPlaced);
        return std::nullopt;
    }
    std::optional<StateEntry> record = entryFor(destination, result.sha256);
    if (!record)
        setError(error, kNotPlaced);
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

    removeQuietly(path);
    DownloadResult result = httpDownload(siteBase().append(entry.url()), path, options);
    std::string failure;
    if (!result.transferred)
        failure = result.tooLong ? kCorrupt : result.error;
    else if (!matches(result, path, entry))
        failure = kCorrupt;
    if (failure.empty())
        return true;
    removeQuietly(path);
    setError(error, std::move(failure));
    return false;
}

}  // namespace tarvo2
