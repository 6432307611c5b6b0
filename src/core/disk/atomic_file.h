#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2 {

// A new, empty file made exclusively (O_EXCL) beside `path`, in the same folder so that renaming
// it onto `path` never copies. Every temporary the launcher and its tools write is one of these.
//
// Its name is hidden and holds "..": "." + the start of path's name + "..tmp-" + six random
// characters. No release can list such a name (every listed path refuses ".."), so no download
// can ever be renamed onto a temporary, and a temporary is never a file that someone else uses.
//
// Owns its descriptor: it is closed, and the file removed, when the object goes away, unless the
// file was put in place.
class TemporaryFile {
public:
    // On failure valid() is false and error() holds the errno.
    explicit TemporaryFile(const std::string& path);
    TemporaryFile() = default; // no file
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool valid() const { return !m_path.empty(); }
    int error() const { return m_error; }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

    // Closes the descriptor (once); 0, or the errno of a close that failed, which can mean that
    // written bytes did not reach the disk.
    int close();
    // Renames the file onto `destination`, replacing what is there in one step; 0 or the errno.
    // Afterwards the object no longer removes anything.
    int placeAt(const std::string& destination);

private:
    void release();

    std::string m_path;
    int m_fd = -1;
    int m_error = 0;
};

// Writes bytes to path through a temporary sibling that is written whole, synced and renamed
// over the old file, so that a crash leaves either the old or the new content. On failure the
// old file is untouched, the temporary is removed and *error (if given) holds a Turkish reason.
bool writeFileAtomically(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// The same for a file that another program may rewrite meanwhile: `stillCurrent` is asked right
// before the rename, after the new content is complete and synced. When it answers false nothing
// is replaced, the temporary is removed and the result is Changed, so that the caller can read the
// file again and redo its edit instead of rolling back the other program's write.
enum class AtomicWrite { Written, Failed, Changed };
AtomicWrite writeFileAtomicallyIf(const std::string& path, std::string_view bytes,
    const std::function<bool()>& stillCurrent, std::string* error = nullptr);

// writeFileAtomically for content made piece by piece, so that a large file is never whole in
// memory: `write` writes it to the temporary's descriptor (writeAll) and returns false with errno
// set when a write failed.
bool writeFileAtomicallyBy(
    const std::string& path, const std::function<bool(int fd)>& write, std::string* error = nullptr);

// Writes every pending block of the file system that holds path (a file or folder) to the disk:
// one syncfs(2) instead of an fsync per file. False with a Turkish reason (errnoText) when path
// cannot be opened or the file system reports a write error.
bool syncFileSystemOf(const std::string& path, std::string* error = nullptr);

// Makes the entries of a folder durable (fsync of the folder): a file renamed or made in it is
// still there after a crash. False when the folder cannot be opened or synced.
bool syncFolder(const std::string& folder);

// Removes the temporaries (TemporaryFile) made for `path` that a killed process left beside it.
// Call it before the file is written again.
void removeLeftoverTemporaries(const std::string& path);
// The same for several files of one folder, given by their names, in one pass over the folder.
void removeLeftoverTemporaries(const std::string& folder, const std::vector<std::string_view>& names);

// Writes all of bytes to fd, again after an interrupted or short write. False with errno set
// (EIO when the descriptor takes no more bytes) when that fails.
bool writeAll(int fd, std::string_view bytes);

// The names in a folder, without "." and "..", in the order the file system gives them; nullopt
// with errno set when the folder cannot be opened.
std::optional<std::vector<std::string>> folderNames(const std::string& folder);

// Reads a whole file; false when it cannot be read or is longer than maxBytes (never cut short).
// Leaves at least 64 bytes of spare capacity in `out`, so that simdjson can parse it in place.
bool readWholeFile(const std::string& path, std::string& out, size_t maxBytes = size_t(1) << 30);

// The launcher's own files (its records in the game folder, a part's record) are read through
// these: never through a link, never waiting on a FIFO or a device, and anything but a plain file
// reads as a damaged file does (nothing), so that the launcher writes it anew by a rename.
// openOwnFile gives a descriptor of a plain file (errno EINVAL for any other kind) or -1.
int openOwnFile(const std::string& path);
bool readOwnFile(const std::string& path, std::string& out, size_t maxBytes);

} // namespace tarvo2
