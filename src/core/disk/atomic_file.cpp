#include "core/disk/atomic_file.h"

#include "core/base/failure.h"
#include "core/base/large_memory.h"
#include "core/base/paths.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace tarvo2 {

namespace {

// Spare capacity that readWholeFile leaves after the data, so that a parser that reads a little
// past the end (simdjson needs 64 bytes) can work on the buffer without copying it.
constexpr size_t kReadSlack = 64;

} // namespace

bool writeAll(int fd, std::string_view bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

std::optional<std::vector<std::string>> folderNames(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return std::nullopt;
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

namespace {

// The prefix of the temporaries of a file with this name; mkostemp adds six characters.
std::string temporaryPrefix(std::string_view name)
{
    // Only the start of the name: a long but legal name must not make the temporary's too long.
    std::string prefix = ".";
    prefix.append(name.substr(0, 64));
    prefix += "..tmp-";
    return prefix;
}

} // namespace

TemporaryFile::TemporaryFile(const std::string& path)
{
    if (path.empty()) {
        m_error = ENOENT;
        return;
    }
    const std::string parent = parentPath(path);
    std::string temp
        = (parent == "/" ? "" : parent) + "/" + temporaryPrefix(lastPathComponent(path)) + "XXXXXX";
    m_fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (m_fd < 0) {
        m_error = errno;
        return;
    }
    m_path = std::move(temp);
}

TemporaryFile::~TemporaryFile()
{
    release();
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_fd(other.m_fd)
    , m_error(other.m_error)
{
    other.m_path.clear();
    other.m_fd = -1;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept
{
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        m_fd = other.m_fd;
        m_error = other.m_error;
        other.m_path.clear();
        other.m_fd = -1;
    }
    return *this;
}

void TemporaryFile::release()
{
    close();
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    m_path.clear();
}

int TemporaryFile::close()
{
    if (m_fd < 0)
        return 0;
    // The descriptor is gone whatever close answers (Linux never leaves it open).
    const int err = ::close(m_fd) == 0 ? 0 : errno;
    m_fd = -1;
    return err;
}

int TemporaryFile::placeAt(const std::string& destination)
{
    if (m_path.empty())
        return ENOENT;
    if (::rename(m_path.c_str(), destination.c_str()) != 0)
        return errno;
    m_path.clear();
    return 0;
}

namespace {

AtomicWrite writeAtomically(const std::string& path, const std::function<bool(int fd)>& write,
    const std::function<bool()>& stillCurrent, std::string* error)
{
    auto failWith = [&](int err) {
        if (error)
            *error = errnoText(err);
        return AtomicWrite::Failed;
    };

    // The temporary is a sibling, so the rename stays within one file system and is atomic.
    TemporaryFile temp(path);
    if (!temp.valid())
        return failWith(temp.error());

    // mkstemp makes the file 0600; keep the mode of the file being replaced, else the usual 0644.
    struct stat old { };
    mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;

    int err = 0;
    if (::fchmod(temp.fd(), mode) != 0)
        err = errno;
    errno = 0;
    if (!err && !write(temp.fd()))
        err = errno ? errno : EIO;
    if (!err && ::fsync(temp.fd()) != 0)
        err = errno;
    if (const int closed = temp.close(); closed && !err)
        err = closed;
    if (!err && stillCurrent && !stillCurrent()) {
        if (error)
            error->clear();
        return AtomicWrite::Changed; // the temporary goes with `temp`
    }
    if (!err)
        err = temp.placeAt(path);
    if (err)
        return failWith(err);

    // Make the rename itself durable; the new content is already in place, so a failure here
    // changes nothing for the caller.
    syncFolder(parentPath(path));
    if (error)
        error->clear();
    return AtomicWrite::Written;
}

} // namespace

bool writeFileAtomically(const std::string& path, std::string_view bytes, std::string* error)
{
    return writeFileAtomicallyIf(path, bytes, {}, error) == AtomicWrite::Written;
}

AtomicWrite writeFileAtomicallyIf(const std::string& path, std::string_view bytes,
    const std::function<bool()>& stillCurrent, std::string* error)
{
    return writeAtomically(
        path, [bytes](int fd) { return writeAll(fd, bytes); }, stillCurrent, error);
}

bool writeFileAtomicallyBy(
    const std::string& path, const std::function<bool(int fd)>& write, std::string* error)
{
    return writeAtomically(path, write, {}, error) == AtomicWrite::Written;
}

void removeLeftoverTemporaries(const std::string& path)
{
    removeLeftoverTemporaries(parentPath(path), { lastPathComponent(path) });
}

void removeLeftoverTemporaries(const std::string& folder, const std::vector<std::string_view>& names)
{
    std::unordered_set<std::string> prefixes;
    for (std::string_view name : names)
        prefixes.insert(temporaryPrefix(name));
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        std::string_view entry(e->d_name);
        // mkostemp replaced exactly six X after the prefix.
        if (entry.size() >= 13 && entry[0] == '.' && entry.substr(entry.size() - 12, 6) == "..tmp-"
            && prefixes.count(std::string(entry.substr(0, entry.size() - 6))))
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

bool syncFileSystemOf(const std::string& path, std::string* error)
{
    int err = 0;
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        err = path.empty() ? ENOENT : errno;
    if (!err && ::syncfs(fd) != 0)
        err = errno;
    if (fd >= 0)
        ::close(fd);
    if (error)
        *error = err ? errnoText(err) : std::string();
    return err == 0;
}

bool syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

namespace {

// Reads the rest of fd into out (see readWholeFile); closes fd.
bool readWholeDescriptor(int fd, std::string& out, size_t maxBytes)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // A file longer than the cap is refused rather than cut: half a document is not the document.
    size_t expected = st.st_size > 0 ? size_t(st.st_size) : 0;
    if (expected > maxBytes) {
        ::close(fd);
        return false;
    }
    out.reserve(expected + kReadSlack + 1);
    preferHugePages(out.data(), out.capacity());

    // Files whose length is not known in advance (/proc, pipes) are read in chunks until the end.
    bool ok = true;
    size_t chunk = expected > 0 ? expected + 1 : 65536;
    for (;;) {
        size_t used = out.size();
        if (used > maxBytes) {
            ok = false;
            break;
        }
        size_t want = std::min(chunk, maxBytes + 1 - used);
        if (out.capacity() < used + want + kReadSlack)
            out.reserve(std::max(out.capacity() * 2, used + want + kReadSlack));
        out.resize(used + want);
        ssize_t n = ::read(fd, out.data() + used, want);
        if (n < 0 && errno == EINTR) {
            out.resize(used);
            continue;
        }
        if (n <= 0) {
            out.resize(used);
            ok = n == 0;
            break;
        }
        out.resize(used + size_t(n));
        // The rest of a file of known length, and one byte more that shows a file that grew,
        // fit in the room reserved above; a file longer than it said is read on in chunks.
        chunk = expected > 0 && out.size() <= expected ? expected - out.size() + 1 : 65536;
    }
    ::close(fd);
    if (!ok || out.size() > maxBytes) {
        out.clear();
        return false;
    }
    return true;
}

} // namespace

bool readWholeFile(const std::string& path, std::string& out, size_t maxBytes)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && readWholeDescriptor(fd, out, maxBytes);
}

int openOwnFile(const std::string& path)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
    // It changes nothing for a plain file, the only kind that is kept open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool readOwnFile(const std::string& path, std::string& out, size_t maxBytes)
{
    out.clear();
    const int fd = openOwnFile(path);
    return fd >= 0 && readWholeDescriptor(fd, out, maxBytes);
}

} // namespace tarvo2
