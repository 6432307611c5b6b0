#include "core/update/chunk_update.h"

#include "core/base/digest.h"
#include "core/base/failure.h"
#include "core/disk/atomic_file.h"
#include "core/net/http.h"
#include "core/release/chunk_index.h"
#include "core/update/chunk_assembly.h"
#include "core/update/part_file.h"
#include "core/update/up_to_date.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
    options.limiter = settings.limiter;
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
    Origins& origins, const ChunkUpdateSettings& settings, std::atomic<uint64_t>& received,
    std::atomic<bool>& brokeOff)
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
            else if (!isMissing(body.failure()))
                brokeOff.store(true, std::memory_order_relaxed);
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

// Where the new file is written: its part, kept for the next attempt when the chunks stop coming,
// or a temporary that goes with any failure.
class Output {
public:
    Output(const std::string& destination, const FileEntry& entry, PartList* parts, bool anySize = false)
        : m_destination(destination)
        , m_path(entry.path())
    {
        if (parts && (anySize || entry.size() >= kResumableSize) && parts->add(m_path)) {
            m_parts = parts;
            openPart(entry);
        }
        if (m_fd < 0) {
            m_temporary = TemporaryFile(destination);
            m_fd = m_temporary.fd();
            m_error = m_temporary.valid() ? 0 : m_temporary.error();
        }
    }
    ~Output() { close(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool valid() const { return m_fd >= 0; }
    // Whether the file is written into its part (else into a temporary).
    bool inPart() const { return m_parts != nullptr; }
    int error() const { return m_error; }
    int fd() const { return m_fd; }
    // The first bytes of the file that an earlier attempt wrote (not yet checked).
    uint64_t keptBytes() const { return m_keptBytes; }

    // Closes the file; 0 or the errno of a close that failed.
    int close()
    {
        if (m_temporary.valid())
            return m_temporary.close();
        const int fd = std::exchange(m_fd, -1);
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }
    // Puts the closed file in place; 0 or the errno.
    int placeAt(const std::string& destination)
    {
        if (m_temporary.valid())
            return m_temporary.placeAt(destination);
        if (::rename(partPathFor(m_destination).c_str(), destination.c_str()) != 0)
            return errno;
        forget();
        return 0;
    }
    // Takes back what this attempt wrote (the disk is full): a part keeps only the bytes an earlier
    // attempt left, and anything else goes.
    void shrinkBack()
    {
        if (m_parts && m_keptBytes > 0 && ::ftruncate(m_fd, off_t(m_keptBytes)) == 0) {
            close();
            return;
        }
        discard();
    }
    // Removes what was written: nothing of it may serve again.
    void discard()
    {
        close();
        if (m_parts)
            forget();
        m_temporary = TemporaryFile();
    }

private:
    void openPart(const FileEntry& entry)
    {
        // Never through a link: the part is a plain file of the launcher's own.
        m_fd = tarvo2::openPart(m_destination);
        struct stat st { };
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            m_error = m_fd < 0 ? errno : EISDIR;
            discard();
            m_parts = nullptr;
            return;
        }
        // The kept bytes count only for the file their record describes, and never beyond its
        // length. The record of a part kept by a download of the whole file stays (its server's
        // validators are good for the bytes, whoever adds to them); any other is written anew
        // before the first byte, so that even a killed launcher leaves a part it can go on from.
        const std::string sha256(entry.sha256());
        const std::optional<PartRecord> kept = loadPartRecord(m_destination);
        if (kept && kept->describes(entry.url(), entry.size(), sha256) && st.st_size <= entry.size()) {
            m_keptBytes = uint64_t(st.st_size);
            return;
        }
        if (::ftruncate(m_fd, 0) != 0
            || !savePartRecord(m_destination,
                PartRecord {
                    std::string(entry.url()), entry.size(), sha256, std::string(entry.chunks()), {} })) {
            m_error = errno ? errno : EIO;
            discard();
            m_parts = nullptr;
        }
    }

    void forget()
    {
        removePart(m_destination);
        m_parts->remove(m_path);
    }

    const std::string m_destination;
    const std::string m_path;
    PartList* m_parts = nullptr; // set when writing into the part
    TemporaryFile m_temporary;
    int m_fd = -1;
    int m_error = 0;
    uint64_t m_keptBytes = 0;
};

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

// Assembles the file into `part` from the old copy and fetched chunks, fetched on threads of
// their own.
AssemblyResult assembleInto(Output& part, int oldFd, const ChunkIndex& index, const ChunkFetch& fetch,
    const ChunkUpdateSettings& settings)
{
    AssemblyOptions options;
    options.workers = settings.workers;
    options.cancel = settings.cancel;
    options.progress = settings.progress;
    options.keptBytes = part.keptBytes();
    return assembleFromChunks(oldFd, index, part.fd(), fetch, options);
}

// Why the assembled file is not the listed one (the same check as for every download: the listed
// size and digest); nothing when it is.
std::optional<std::string> whyNotListed(const AssemblyResult& assembled, int fd, const FileEntry& entry)
{
    struct stat st { };
    if (assembled.fault == AssemblyFault::None && ::fstat(fd, &st) == 0 && int64_t(st.st_size) == entry.size()
        && equalsIgnoringCase(assembled.sha256, entry.sha256()))
        return std::nullopt;
    std::string why = faultName(assembled.fault);
    if (assembled.systemError)
        why += ": " + errnoText(assembled.systemError);
    if (!assembled.detail.empty())
        why += ": " + assembled.detail;
    return why;
}

// Whether what an assembly that failed wrote stays for the next attempt. It is the start of the
// file, each chunk checked as it came or as it was read back (the final digest covers those of
// the old copy): it stays unless the disk failed or the whole came out wrong.
bool keepsPart(AssemblyFault fault)
{
    return fault == AssemblyFault::Cancelled || fault == AssemblyFault::ChunkUnavailable
        || fault == AssemblyFault::ChunkCorrupt || fault == AssemblyFault::NotWorthIt
        || fault == AssemblyFault::OldUnreadable;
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
    const FileDescriptor old(::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

    Output part(destination, entry, settings.parts, settings.keepInPart);
    if (!part.valid())
        return fellBack("temporary: " + errnoText(part.error()));
    if (settings.keepInPart && !part.inPart()) {
        part.discard();
        return fellBack("part: " + errnoText(part.error()));
    }

    std::atomic<uint64_t> received { 0 };
    std::atomic<bool> brokeOff { false };
    const ChunkFetch fetch = [&](const IndexedChunk& chunk, unsigned char* out, std::string& detail) {
        return fetchChunk(chunk, out, detail, origins, settings, received, brokeOff);
    };
    AssemblyResult assembled = assembleInto(part, old.get(), *index, fetch, settings);
    report.reusedBytes = assembled.reusedBytes;
    report.fetchedChunks = assembled.fetchedChunks;
    report.resumedBytes = assembled.resumedBytes;
    report.fetchedBytes += received.load();

    auto giveUp = [&](std::string why, bool keep, int systemError = 0) {
        if (settings.progress)
            settings.progress->fetch_sub(assembled.counted, std::memory_order_relaxed);
        if (keep)
            part.close();
        else if (systemError == ENOSPC || systemError == EDQUOT)
            part.shrinkBack(); // the disk is left as free as this attempt found it
        else
            part.discard();
        return fellBack(std::move(why));
    };
    if (std::optional<std::string> why = whyNotListed(assembled, part.fd(), entry)) {
        report.brokeOff = assembled.fault == AssemblyFault::ChunkUnavailable && brokeOff.load();
        return giveUp(std::move(*why), keepsPart(assembled.fault),
            assembled.fault == AssemblyFault::WriteFailed ? assembled.systemError : 0);
    }

    ::fchmod(part.fd(), entry.exec() ? 0755 : 0644);
    // As for a file fetched whole: its contents reach the disk before it takes its name, since the
    // download phase syncs only the folders afterwards.
    struct stat written { };
    if (::fdatasync(part.fd()) != 0 || ::fstat(part.fd(), &written) != 0) {
        const int err = errno;
        return giveUp("sync: " + errnoText(err), false, err);
    }
    if (const int err = part.close())
        return giveUp("close: " + errnoText(err), false);
    if (settings.keepInPart) {
        // Whole and checked: the record says so, and the part waits for its release to open.
        std::optional<PartRecord> record = loadPartRecord(destination);
        if (!record || !record->describes(entry.url(), entry.size(), entry.sha256()))
            return giveUp("part record lost", false);
        record->verified = partStamp(written);
        if (!savePartRecord(destination, *record))
            return giveUp("part record: " + errnoText(errno ? errno : EIO), false);
        report.outcome = ChunkUpdateReport::Outcome::Updated;
        return entryFor(written, assembled.sha256);
    }
    if (const int err = part.placeAt(destination))
        return giveUp("rename: " + errnoText(err), false);
    // Placed: from here on the new file is there, whatever the record says.
    report.outcome = ChunkUpdateReport::Outcome::Updated;
    // The record is of the file written, not of whatever the name holds after the rename.
    return entryFor(written, assembled.sha256);
}

} // namespace tarvo2
