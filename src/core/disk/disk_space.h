#pragma once

#include "core/base/failure.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo2 {

// The bytes that an unprivileged writer may still fill on the file system that holds `path`;
// nullopt when the system does not say.
std::optional<uint64_t> freeBytes(const std::string& path);

// A NoSpace failure when the file system of `folder` has less room than `needed`; nothing when
// there is room or its free space cannot be read (the writes then tell).
std::optional<Failure> checkFreeSpace(const std::string& folder, uint64_t needed);

} // namespace tarvo2
