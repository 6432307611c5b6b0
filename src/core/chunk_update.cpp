#include "core/chunk_update.h"

#include "core/atomic_file.h"
#include "core/chunk_assembly.h"
#include "core/chunk_index.h"
#include "core/digest.h"
#include "core/http.h"
#include "core/up_to_date.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The origins of one file's index and chunks. An origin that misbehaves (anything but a 404: a
// refused or dropped connection, an error status, wrong bytes) is left out for the rest of the
// file, so that a CDN that is down costs one failed request and not one per chunk.
class Origins {
public:
    explicit Origins(const std::vector<std::string>& origins)
    {
        for (const std::string& origin : origins) {
            bool known = false;
            for (const std::string& other : m_origins)
                known = known || other == origin;
            if (!known && !origin.empty())
                m_origins.push_back(origin);
        }
        m_dropped.assign(m_origins.size(), false);
    }

    size_t size() const { return m_origins.size(); }
    const std::string& at(size_t i) const { return m_origins[i]; }
    bool usable(size_t i) const
    {
        std::lock_guard lock(m_mutex);
        return !m_dropped[i];
    }
    void drop(size_t i)
    {
        std::lock_guard lock(m_mutex);
        m_dropped[i] = true;
    }

private:
    std::vector<std::string> m_origins;
    mutable std::mutex m_mutex;
    std::vector<bool> m_dropped;
};

bool isMissing(const Failure& failure)
{
    return failure.kind == FailureKind::HttpStatus && failure.httpStatus == 404;
}

HttpOptions requestOptions(const ChunkUpdateSettings& settings, uint64_t maxBytes)
{
    HttpOptions options;
    options.idleTimeoutSeconds = settings.idleTimeoutSeconds;
    options.connectTimeoutSeconds = settings.connectTimeoutSeconds;
    // Named by their content, like packs: whatever a cache holds under the name is right.
    options.ignoreCache = false;
    // A declared size is enforced while the bytes arrive: the transfer stops at the first byte
    // past it.
    options.maxBytes = maxBytes;
    options.cancel = settings.cancel;
    return options;
}

// The file's index, from the first origin that has the right one: its bytes are what its name
// says, it passes the reader, and it describes the listed file.
std::optional<ChunkIndex> fetchIndex(
    const FileEntry& entry, Origins& origins, const ChunkUpdateSettings& settings, ChunkUpdateReport& report)
{
    const std::string url(entry.chunks());
    const HttpOptions options = requestOptions(settings, chunkIndexCapFor(uint64_t(entry.size())));
    std::string why = "no origin";
    for (size_t i = 0; i < origins.size(); ++i) {
        if (!origins.usable(i))
            continue;
        Outcome<std::string> body = httpGet(origins.at(i) + url, options);
        if (!body) {
            why = "index: " + describeFailure(body.failure());
            if (!isMissing(body.failure()))
                origins.drop(i);
            continue;
        }
        report.fetchedBytes += body->size();
        ChunkIndexFault fault = ChunkIndexFault::None;
        std::optional<ChunkIndex> index;
        if (chunkIndexUrl(*body) != url) {
            why = "index: bytes other than its name says";
        } else if (!(index = parseChunkIndex(*body, kChunkIndexMaxBytes, &fault))) {
            why = "index: refused by the reader (fault " + std::to_string(int(fault)) + ")";
        } else if (int64_t(index->fileSize) != entry.size()
            || !equalsIgnoringCase(hexOf(index->fileDigest), entry.sha256())) {
            why = "index: describes another file than the list";
        } else {
            return index;
        }
        origins.drop(i);
    }
    report.reason = why;
    return std::nullopt;
}

// Fetches one chunk from the first origin that gives its right bytes.
ChunkFetchStatus fetchChunk(const IndexedChunk& chunk, unsigned char* out, std::string& detail,
    Origins& origins, const ChunkUpdateSettings& settings, std::atomic<uint64_t>& received)
{
    const std::string url = chunkUrl(chunk.digest);
    const HttpOptions options = requestOptions(settings, chunk.storedSize);
    ChunkFetchStatus status = ChunkFetchStatus::Unavailable;
    detail = "no origin";
    for (size_t i = 0; i < origins.size(); ++i) {
        if (!origins.usable(i))
            continue;
        Outcome<std::string> body = httpGet(origins.at(i) + url, options);
        if (!body) {
            detail = url + ": " + describeFailure(body.failure());
            if (body.failure().kind == FailureKind::Cancelled)
                return ChunkFetchStatus::Unavailable;
            if (body.failure().kind == FailureKind::TooLong)
                status = ChunkFetchStatus::Corrupt;
            if (!isMissing(body.failure()))
                origins.drop(i);
            continue;
        }
        received.fetch_add(body->size(), std::memory_order_relaxed);
        if (openChunk(*body, chunk, out))
            return ChunkFetchStatus::Ok;
        detail = url + ": bytes other than the index describes";
        status = ChunkFetchStatus::Corrupt;
        origins.drop(i);
    }
    return status;
}

const char* faultName(AssemblyFault fault)
{
    switch (fault) {
    case AssemblyFault::None:
        return "none";
    case AssemblyFault::OldUnreadable:
        return "old copy unreadable";
    case AssemblyFault::NotWorthIt:
        return "too little of the file in the old copy";
    case AssemblyFault::ChunkUnavailable:
        return "chunk unavailable";
    case AssemblyFault::ChunkCorrupt:
        return "chunk corrupt";
    case AssemblyFault::WriteFailed:
        return "write failed";
    case AssemblyFault::FileCorrupt:
        return "assembled file corrupt";
    case AssemblyFault::Cancelled:
        return "cancelled";
    }
    return "?";
}

} // namespace

std::optional<StateEntry> updateFromChunks(const std::string& destination, const FileEntry& entry,
    const ChunkUpdateSettings& settings, ChunkUpdateReport* reportOut)
{
    ChunkUpdateReport ignored;
    ChunkUpdateReport& report = reportOut ? *reportOut : ignored;
    report = {};
    if (entry.chunks().empty() || entry.size() <= 0)
        return std::nullopt;

    // The old copy: a file of the launcher's at the file's place. Whatever else stands there (a
    // link, a folder, nothing) gives nothing to reuse.
    const FileDescriptor old(::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    if (old.get() < 0 || ::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return std::nullopt;

    report.outcome = ChunkUpdateReport::Outcome::FellBack;
    auto fellBack = [&report](std::string why) -> std::optional<StateEntry> {
        report.reason = std::move(why);
        return std::nullopt;
    };
    if (settings.cancel && settings.cancel->load())
        return fellBack("cancelled");

    Origins origins(settings.origins);
    const std::optional<ChunkIndex> index = fetchIndex(entry, origins, settings, report);
    if (!index)
        return std::nullopt;

    TemporaryFile part(destination);
    if (!part.valid())
        return fellBack("temporary: " + errnoText(part.error()));

    std::atomic<uint64_t> received { 0 };
    const ChunkFetch fetch = [&](const IndexedChunk& chunk, unsigned char* out, std::string& detail) {
        return fetchChunk(chunk, out, detail, origins, settings, received);
    };
    AssemblyOptions options;
    options.workers = settings.workers;
    options.cancel = settings.cancel;
    options.progress = settings.progress;
    AssemblyResult assembled = assembleFromChunks(old.get(), *index, part.fd(), fetch, options);
    report.reusedBytes = assembled.reusedBytes;
    report.fetchedChunks = assembled.fetchedChunks;
    report.fetchedBytes += received.load();

    // The same check as for every download: the file written has the listed size and digest.
    const bool verified = assembled.fault == AssemblyFault::None && ::fstat(part.fd(), &st) == 0
        && int64_t(st.st_size) == entry.size() && equalsIgnoringCase(assembled.sha256, entry.sha256());
    if (!verified) {
        if (settings.progress)
            settings.progress->fetch_sub(assembled.counted, std::memory_order_relaxed);
        std::string why = faultName(assembled.fault);
        if (assembled.systemError)
            why += ": " + errnoText(assembled.systemError);
        if (!assembled.detail.empty())
            why += ": " + assembled.detail;
        return fellBack(std::move(why));
    }

    ::fchmod(part.fd(), entry.exec() ? 0755 : 0644);
    // As for a file fetched whole: its contents reach the disk before it takes its name, since the
    // download phase syncs only the folders afterwards.
    if (::fdatasync(part.fd()) != 0) {
        const int err = errno;
        if (settings.progress)
            settings.progress->fetch_sub(assembled.counted, std::memory_order_relaxed);
        return fellBack("sync: " + errnoText(err));
    }
    if (const int err = part.close()) {
        if (settings.progress)
            settings.progress->fetch_sub(assembled.counted, std::memory_order_relaxed);
        return fellBack("close: " + errnoText(err));
    }
    if (const int err = part.placeAt(destination)) {
        if (settings.progress)
            settings.progress->fetch_sub(assembled.counted, std::memory_order_relaxed);
        return fellBack("rename: " + errnoText(err));
    }
    // Placed: from here on the new file is there, whatever the record says.
    report.outcome = ChunkUpdateReport::Outcome::Updated;
    return entryFor(destination, assembled.sha256);
}

} // namespace tarvo2
