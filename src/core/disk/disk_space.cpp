/*
 * Reads a file system's free room through statvfs and turns a shortfall into a NoSpace failure
 * carrying both counts.
 */
#include "core/disk/disk_space.h"

#include <sys/statvfs.h>

namespace tarvo2 {

std::optional<uint64_t> freeBytes(const std::string& path)
{
    struct statvfs fs { };
    if (::statvfs(path.c_str(), &fs) != 0)
        return std::nullopt;
    // Available blocks times fragment size: 1000 blocks of 4096 bytes give 4096000.
    return uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
}

std::optional<Failure> checkFreeSpace(const std::string& folder, uint64_t needed)
{
    const std::optional<uint64_t> available = freeBytes(folder);
    if (!available || needed <= *available)
        return std::nullopt;
    Failure failure = Failure::of(FailureKind::NoSpace);
    failure.bytesNeeded = needed;
    failure.bytesFree = *available;
    return failure;
}

} // namespace tarvo2
