#pragma once

#include "core/base/digest.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo2 {

// The SHA-256 of many files at once, on every core: each thread hashes whole files, the largest
// first, so that the threads end close together. One result per path, in the order given:
// 64 lowercase hex digits, or nullopt when the file could not be read (or `cancel` was set before
// it was read). `hashed` (optional) grows by the bytes of each file as it is finished.
std::vector<std::optional<std::string>> hashFiles(const std::vector<std::string>& paths,
    const std::vector<uint64_t>& sizes, std::atomic<uint64_t>* hashed = nullptr,
    const std::atomic<bool>* cancel = nullptr, unsigned threads = 0);
// hashFiles with the stat each file was read under, for a record of what it holds: unset where the
// file changed while it was read.
std::vector<SteadyDigest> readFiles(const std::vector<std::string>& paths, const std::vector<uint64_t>& sizes,
    std::atomic<uint64_t>* hashed = nullptr, const std::atomic<bool>* cancel = nullptr, unsigned threads = 0);

} // namespace tarvo2
