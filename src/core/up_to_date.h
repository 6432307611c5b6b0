#pragma once

#include "core/state_store.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarvo2 {

class FileEntry;

// The record of the file at `path` as it is on disk now, with the given digest.
std::optional<StateEntry> entryFor(const std::string& path, std::string_view sha256);

// A game directory held open while many of its files are checked, so that each check resolves
// only the file's own path below it.
class OpenDirectory {
public:
    explicit OpenDirectory(std::string path);
    ~OpenDirectory();
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;

    const std::string& path() const { return m_path; }
    int fd() const { return m_fd; }  // -1 when the directory could not be opened

private:
    std::string m_path;
    int m_fd = -1;
};

// Whether dir/entry.path has the listed contents; may add or replace the file's record.
bool upToDate(const OpenDirectory& dir, const FileEntry& entry, StateStore& store);
bool upToDate(const std::string& dir, const FileEntry& entry, StateStore& store);

}  // namespace tarvo2
