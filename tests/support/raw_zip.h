#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo2::test {

// One entry of a zip archive written byte by byte.
struct RawZipEntry {
    std::string name;
    std::string data;
    // The uncompressed size written into both headers; the real size when not given. A smaller
    // one makes an entry that holds more than it declares, as a zip bomb does.
    std::optional<uint64_t> declaredSize;
    unsigned mode = 0100644; // type and permission bits, as the central directory carries them
};

// A zip archive whose entries are deflated, with exactly the sizes given: what a hostile server
// can send and no well-behaved zip writer makes.
std::string rawZip(const std::vector<RawZipEntry>& entries);

} // namespace tarvo2::test
