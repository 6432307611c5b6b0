/*
 * Decides whether a game file on disk holds the listed contents, trusting a stored record when the
 * file's size and modification second still match it, and otherwise hashing the file and storing a
 * fresh record. OpenDirectory holds a directory descriptor so that each check stats only the
 * relative path below it.
 */
#include "core/up_to_date.h"

#include "core/digest.h"
#include "core/manifest.h"
#include "core/paths.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tarvo2 {

namespace {

// Only whole seconds are kept, so a rewrite within the same second with the same size still
// matches an old record.
int64_t modSeconds(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

std::optional<StateEntry> entryFor(const std::string& path, std::string_view sha256)
{
    struct stat st {};
    // A file that cannot be stat'ed yields no record.
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    StateEntry entry;
    entry.size = static_cast<int64_t>(st.st_size);
    entry.mod = modSeconds(st);
    entry.sha256 = std::string(sha256);
    return entry;
}

// An empty path or a failed open leaves -1, and every fstatat against it then fails, so upToDate
// reports false.
OpenDirectory::OpenDirectory(std::string path)
    : m_path(std::move(path))
    , m_fd(m_path.empty() ? -1 : ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

OpenDirectory::~OpenDirectory()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool upToDate(const OpenDirectory& dir, const FileEntry& entry, StateStore& store)
{
    const std::string_view path = entry.path();
    // A string_view has no terminator, so the path is copied into a NUL-terminated buffer; a path
    // of PATH_MAX bytes or more is reported as not up to date.
    char relative[PATH_MAX];
    if (path.size() >= sizeof relative)
        return false;
    std::memcpy(relative, path.data(), path.size());
    relative[path.size()] = '\0';
    struct stat st {};
    if (::fstatat(dir.fd(), relative, &st, 0) != 0)
        return false;
    const int64_t size = static_cast<int64_t>(st.st_size);
    // A length mismatch returns false at once, without hashing and without touching the store.
    if (size != entry.size())
        return false;

    // A record made when the file had this length and time vouches for the contents unread.
    if (const std::optional<StateRecord> record = store.find(path);
        record && record->isObject && record->size == size && record->mod == modSeconds(st))
        return record->sha256 && equalsIgnoringCase(*record->sha256, entry.sha256());

    const std::string full = joinPath(dir.path(), path);
    std::optional<std::string> digest = fileSha256Hex(full);
    if (!digest)
        return false;
    // Record the digest the file really has, so that a wrong file is not hashed again until it
    // changes.
    if (auto fresh = entryFor(full, *digest))
        store.set(path, *fresh);
    else
        store.erase(path);
    return equalsIgnoringCase(*digest, entry.sha256());
}

bool upToDate(const std::string& dir, const FileEntry& entry, StateStore& store)
{
    // Opens and closes the directory on every call.
    return upToDate(OpenDirectory(dir), entry, store);
}

}  // namespace tarvo2
