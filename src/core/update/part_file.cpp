/*
 * Keeps resumable downloads on disk: each destination gets a hidden part file and a JSON record
 * beside it, both named from the destination's file name. The record says which release entry
 * (url, size, digest) the part's bytes start and where they came from. keptPartBytes counts the
 * part only when that record matches the entry and the part is a plain, singly linked file no
 * longer than the entry. openPart opens or creates the part, removing anything else found at its
 * name. PartList holds, under one mutex, the release paths that have parts, and rewrites its JSON
 * array in the game folder on each change.
 */
#include "core/update/part_file.h"

#include "core/base/digest.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/release/manifest.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {

namespace {

constexpr size_t kRecordMaxBytes = 16 * 1024;
constexpr size_t kPartListMaxBytes = size_t(64) << 20;

std::string stringAt(const JsonValue& object, const char* key)
{
    const JsonValue* value = object.find(key);
    return value && value->isString() ? value->asString() : std::string();
}

// The name is cut to its first 64 bytes, and 16 hex digits of the SHA-256 of the whole name are
// appended, so long names sharing those 64 bytes still differ. Example: "a/b/game.pak" gives
// "a/b/.game.pak..part-" followed by 16 digits.
std::string partBase(const std::string& destination)
{
    const std::string_view name = lastPathComponent(destination);
    Sha256 digest;
    digest.update(name.data(), name.size());
    const std::string hex = digest.finishHex().value_or(std::string(64, '0'));
    return joinPath(
        parentPath(destination), "." + std::string(name.substr(0, 64)) + "..part-" + hex.substr(0, 16));
}

} // namespace

bool PartRecord::describes(std::string_view entryUrl, int64_t entrySize, std::string_view entrySha256) const
{
    // url and size must match exactly; the digest is compared case-insensitively.
    return url == entryUrl && size == entrySize && equalsIgnoringCase(sha256, entrySha256);
}

std::string partPathFor(const std::string& destination)
{
    return partBase(destination);
}

std::string partRecordPathFor(const std::string& destination)
{
    return partBase(destination) + ".rec";
}

std::optional<PartRecord> loadPartRecord(const std::string& destination)
{
    std::string text;
    // A record that is missing, unreadable or larger than kRecordMaxBytes yields nullopt.
    if (!readOwnFile(partRecordPathFor(destination), text, kRecordMaxBytes))
        return std::nullopt;
    const std::optional<JsonValue> value = JsonValue::parse(text);
    if (!value || !value->isObject())
        return std::nullopt;
    const JsonValue* size = value->find("size");
    // The size must be a non-negative integer, as keptPartBytes compares it with the part's
    // length.
    if (!size || !size->isNumber() || !size->isIntegral() || size->asInt64() < 0)
        return std::nullopt;
    PartRecord record;
    record.url = stringAt(*value, "url");
    record.size = size->asInt64();
    record.sha256 = stringAt(*value, "sha256");
    record.source = stringAt(*value, "source");
    record.validators.etag = stringAt(*value, "etag");
    record.validators.lastModified = stringAt(*value, "lastModified");
    record.verified = stringAt(*value, "verified");
    // url and sha256 are required; source, the validators and verified may be empty.
    if (record.url.empty() || record.sha256.empty())
        return std::nullopt;
    return record;
}

bool savePartRecord(const std::string& destination, const PartRecord& record)
{
    JsonValue::Object object;
    object["url"] = JsonValue::string(record.url);
    object["size"] = JsonValue::integer(record.size);
    object["sha256"] = JsonValue::string(record.sha256);
    object["source"] = JsonValue::string(record.source);
    if (!record.validators.etag.empty())
        object["etag"] = JsonValue::string(record.validators.etag);
    if (!record.validators.lastModified.empty())
        object["lastModified"] = JsonValue::string(record.validators.lastModified);
    if (!record.verified.empty())
        object["verified"] = JsonValue::string(record.verified);
    // Empty optional fields are left out, and loadPartRecord reads them back as empty.
    return writeFileAtomically(
        partRecordPathFor(destination), JsonValue::object(std::move(object)).serialize());
}

uint64_t keptPartBytes(
    const std::string& destination, std::string_view url, int64_t size, std::string_view sha256)
{
    const std::optional<PartRecord> record = loadPartRecord(destination);
    struct stat st { };
    // lstat makes a symbolic link count as no part. A part longer than the entry cannot be its
    // start, so the result is 0. Example: a 10 MiB entry with a matching record and a 4 MiB part
    // gives 4 MiB to go on from.
    if (!record || !record->describes(url, size, sha256)
        || ::lstat(partPathFor(destination).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1
        || st.st_size > size)
        return 0;
    return uint64_t(st.st_size);
}

std::string partStamp(const struct stat& st)
{
    // Example: "1048576:100.5:42". A write changes the size or the modification time, so a
    // different stamp shows the part was touched.
    return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "."
        + std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ino);
}

int openPart(const std::string& destination)
{
    const std::string path = partPathFor(destination);
    // The first pass may find something that is not a part, remove it, and then create the file on
    // the second pass.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd
            = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        struct stat st { };
        const bool opened = fd >= 0 && ::fstat(fd, &st) == 0;
        if (opened && S_ISREG(st.st_mode) && st.st_nlink == 1)
            return fd;
        // A folder gives EISDIR, a plain file with extra links gives EMLINK, and any other type,
        // such as a FIFO, gives EINVAL.
        const int err = fd < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? EMLINK : EINVAL;
        if (fd >= 0)
            ::close(fd);
        // ELOOP: a symbolic link; ENXIO: a socket. A folder or a refused open is left alone.
        const bool notAPart = (fd >= 0 && err != EISDIR) || err == ELOOP || err == ENXIO;
        // If the object may not be removed, or removing it fails, the original error is restored
        // in errno. Once it is removed, its record goes too, since it described other bytes.
        if (!notAPart || ::unlink(path.c_str()) != 0) {
            errno = err;
            return -1;
        }
        ::unlink(partRecordPathFor(destination).c_str());
    }
    // The second pass also found something that is not a part.
    errno = EEXIST;
    return -1;
}

void removePart(const std::string& destination)
{
    ::unlink(partRecordPathFor(destination).c_str());
    ::unlink(partPathFor(destination).c_str());
}

// A missing, oversized or malformed list gives an empty set; entries that are not strings or not
// release paths are dropped.
PartList::PartList(std::string gameDir)
    : m_gameDir(std::move(gameDir))
{
    std::string text;
    if (!readOwnFile(joinPath(m_gameDir, kPartListFileName), text, kPartListMaxBytes))
        return;
    const std::optional<JsonValue> value = JsonValue::parse(text);
    if (!value || !value->isArray())
        return;
    for (const JsonValue& path : value->asArray()) {
        // Only a path that a release could list names a file in the game folder.
        if (path.isString() && isReleaseFilePath(path.asString()))
            m_paths.insert(path.asString());
    }
}

bool PartList::add(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    // A path already noted needs no write.
    if (!m_paths.insert(path).second)
        return true;
    if (save())
        return true;
    // If the save fails, the insertion is undone, so the set matches the file on disk.
    m_paths.erase(path);
    return false;
}

void PartList::remove(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    // The file is written only when a path was actually erased; the result of that write is
    // ignored.
    if (m_paths.erase(path))
        save();
}

std::set<std::string> PartList::paths() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, so removeUnlisted can walk it while workers call add and
    // remove.
    return m_paths;
}

bool PartList::save()
{
    const std::string path = joinPath(m_gameDir, kPartListFileName);
    // An empty set removes the file, and a file that is already missing counts as success.
    if (m_paths.empty())
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    JsonValue::Array array;
    for (const std::string& file : m_paths)
        array.push_back(JsonValue::string(file));
    return writeFileAtomically(path, JsonValue::array(std::move(array)).serialize());
}

} // namespace tarvo2
