#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the fuzz targets. Every target runs in one process for many inputs, so files
// go into one private folder per process, made on first use and removed when the process ends.

namespace tarvo2::fuzz {

// The process's private folder (mkdtemp under $TMPDIR or /tmp). Aborts when it cannot be made.
const std::string& processDir();

// A fresh, empty folder below processDir() with the given name; whatever was there is removed.
std::string freshDir(const std::string& name);

// Removes a path and everything below it, also folders without search or write permission.
void removeAll(const std::string& path);

// Writes the bytes to a file (created or truncated). Aborts on failure.
void writeBytes(const std::string& path, std::string_view bytes);

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& path);

inline std::string_view asView(const uint8_t* data, size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Stops the process in a way that both libFuzzer and the replay runner report as a crash.
[[noreturn]] void fail(const char* what);

} // namespace tarvo2::fuzz

#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            ::tarvo2::fuzz::fail(#condition);                                                                \
    } while (false)
