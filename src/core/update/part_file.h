#pragma once

#include "core/net/http.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tarvo2 {

// Downloads that can be resumed. The bytes of a large file arrive in a part file beside its
// destination; when a transfer fails (not when the bytes turn out wrong), the part stays with a
// small record beside it, and the next attempt, in this run or a later one, asks only for the
// rest. Both names are hidden and hold "..", so no release can list them.

// Files smaller than this are fetched whole every time: resuming them saves little.
inline constexpr int64_t kResumableSize = int64_t(1) << 20;

// What the kept bytes are the start of.
struct PartRecord {
    std::string url; // the entry's url, as the release lists it
    int64_t size = 0; // the entry's listed length
    std::string sha256; // the entry's listed digest
    std::string source; // the address the bytes came from
    Validators validators; // that server's ETag / Last-Modified for them
    // Set once the part is the whole file, its length and SHA-256 checked: what the part's
    // metadata was then (partStamp). A pre-loaded part waits whole for its release to open; the
    // stamp spares reading it once more when it is placed, as long as nothing wrote to it since.
    std::string verified;

    // Whether the kept bytes may start the file of this entry: same url, length and digest.
    bool describes(std::string_view entryUrl, int64_t entrySize, std::string_view entrySha256) const;
};

// ".<start of name>..part-<16 hex digits of its digest>" and the same + ".rec", in the
// destination's folder.
std::string partPathFor(const std::string& destination);
std::string partRecordPathFor(const std::string& destination);

// The record kept beside the part of `destination`; nullopt when missing or damaged.
std::optional<PartRecord> loadPartRecord(const std::string& destination);
// Writes it atomically; false when it could not be written.
bool savePartRecord(const std::string& destination, const PartRecord& record);
// How many bytes of the file at `destination` a kept part already holds for this entry (0 when
// none, or when its record describes another file).
uint64_t keptPartBytes(
    const std::string& destination, std::string_view url, int64_t size, std::string_view sha256);
// The length, modification time and inode of a part as one text, for PartRecord::verified.
std::string partStamp(const struct stat& st);

// Opens the part of `destination` for reading and writing, made when missing; -1 with errno when
// it cannot be. Only a plain file of the launcher's own with no other name serves: a link of either
// kind, or a file that another name shares (a hard link), would carry the writes to a file outside
// the game folder, and a FIFO or socket would make the open wait. Such a part goes with its record
// and an empty part is made.
int openPart(const std::string& destination);
// Removes the part and its record (errors ignored).
void removePart(const std::string& destination);

// The files of a game folder that have parts, kept in kPartListFileName, so that the parts of
// files that a later release no longer lists can be found and removed without reading every
// folder. Safe to use from several download workers at once.
class PartList {
public:
    explicit PartList(std::string gameDir);

    // Notes a file (its path in the release) before its part is made; false when the list could
    // not be written, and the part must then not be kept.
    bool add(const std::string& path);
    // Forgets a file whose part is gone.
    void remove(const std::string& path);
    // Removes the parts of every noted file that `listed` says is no longer in the release.
    template <class Listed> void removeUnlisted(const Listed& listed);
    std::set<std::string> paths() const;

private:
    bool save(); // with m_mutex held

    const std::string m_gameDir;
    mutable std::mutex m_mutex;
    std::set<std::string> m_paths;
};

template <class Listed> void PartList::removeUnlisted(const Listed& listed)
{
    for (const std::string& path : paths()) {
        if (!listed(path)) {
            removePart(m_gameDir + "/" + path);
            remove(path);
        }
    }
}

} // namespace tarvo2
