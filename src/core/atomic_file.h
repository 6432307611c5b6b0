#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvo2 {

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

// Writes every pending block of the file system that holds path (a file or folder) to the disk:
// one syncfs(2) instead of an fsync per file. False with a Turkish reason (errnoText) when path
// cannot be opened or the file system reports a write error.
bool syncFileSystemOf(const std::string& path, std::string* error = nullptr);

// Removes the temporaries that writeFileAtomically leaves beside `path` when the process is
// killed between creating and renaming them. Call it before the file is written again.
void removeLeftoverTemporaries(const std::string& path);

// Reads a whole file; false when it cannot be read or is longer than maxBytes (never cut short).
// Leaves at least 64 bytes of spare capacity in `out`, so that simdjson can parse it in place.
bool readWholeFile(const std::string& path, std::string& out, size_t maxBytes = size_t(1) << 30);

// Turkish description of an errno value ("Diskte yer kalmadı", "Erişim izni yok", ...).
std::string errnoText(int err);

}  // namespace tarvo2
