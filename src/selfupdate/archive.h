#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo2 {

// How much an archive may unpack to. A zip entry can inflate a thousandfold, and the work folder
// often lies in memory: the unpacking stops at these, before the seal has been checked.
struct UnpackLimits {
    uint64_t maxBytes = uint64_t(1) << 30; // all files together
    uint64_t maxEntries = 100000;
};

// Unpacks a zip archive into a folder (made when missing). Whatever modes the archive gives, every
// folder gets 0755, every file the owner may execute 0755 and every other file 0644: nothing
// unpacked is writable by others or set-id. Refuses, and fails on, entries with an absolute path
// or a ".." component, symbolic links whose target is absolute or leads out of the folder, hard
// links to anything outside it, entries that would be written through a symbolic link, more
// entries or bytes than the limits allow, and an entry that holds more bytes than it declares.
// What was unpacked before a refusal stays; callers unpack into a private folder that they remove.
bool unpackZip(const std::string& zipPath, const std::string& targetDir, std::string* error = nullptr,
    const UnpackLimits& limits = {});

// Writes a zip archive entry by entry. Names are stored exactly as given, so tests can build
// hostile archives too.
class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    bool open(const std::string& zipPath, std::string* error = nullptr);
    bool addDirectory(const std::string& name, unsigned mode = 0755);
    bool addFile(const std::string& name, std::string_view bytes, unsigned mode = 0644);
    bool addSymlink(const std::string& name, const std::string& target);
    // Finishes the archive; false when anything failed since open().
    bool close(std::string* error = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Packs a folder into a zip whose top level holds that folder under its own name
// (Tarvo2.app/Contents/...), keeping permission bits and symbolic links.
bool packDirectory(const std::string& folder, const std::string& zipPath, std::string* error = nullptr);

} // namespace tarvo2
