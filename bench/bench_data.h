#pragma once

// Deterministic game releases for the benchmarks: the same count and seed always give the same
// paths, urls, sizes and digests, so data made on disk once can be reused by later runs.

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/update/state_file.h"
#include "core/update/state_store.h"
#include "core/update/up_to_date.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvo2::bench {

struct GeneratedFile {
    std::string path;
    std::string url;
    int64_t size = 0;
    std::string sha256;
    bool exec = false;
};

class SplitMix {
public:
    explicit SplitMix(uint64_t seed)
        : m_state(seed)
    {
    }
    uint64_t next()
    {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

private:
    uint64_t m_state;
};

inline void appendHex(std::string& out, SplitMix& rng, int digits)
{
    static constexpr char kHex[] = "0123456789abcdef";
    while (digits > 0) {
        uint64_t bits = rng.next();
        for (int i = 0; i < 16 && digits > 0; ++i, --digits, bits >>= 4)
            out += kHex[bits & 15];
    }
}

// The i-th file of a release: paths spread over a few hundred folders as a game's data is.
inline GeneratedFile generatedFile(size_t i)
{
    static const char* const kKinds[]
        = { "textures", "models", "sounds", "maps", "effects", "interface", "scripts", "locale" };
    static const char* const kExtensions[]
        = { ".dds", ".mdl", ".ogg", ".map", ".fx", ".png", ".lua", ".txt" };
    static const char* const kNames[]
        = { "rock", "tree", "wall", "armor", "sword", "banner", "water", "cloud", "torch", "door" };
    SplitMix rng(0x7a7e0002ULL * 1000003 + i);
    GeneratedFile file;
    const size_t kind = i % 8;
    char path[160];
    std::snprintf(path, sizeof path, "data/%s/zone_%02zu/%s_%06zu%s", kKinds[kind], (i / 8) % 50,
        kNames[rng.next() % 10], i, kExtensions[kind]);
    file.path = path;
    file.url = "/pack/";
    appendHex(file.url, rng, 32);
    file.url += ".bin";
    // Mostly small files, some large ones, as in a real client (1 KB .. 64 MB).
    const uint64_t r = rng.next();
    file.size = int64_t(1024 + (r % 64 == 0 ? r % (64ULL << 20) : r % (512ULL << 10)));
    appendHex(file.sha256, rng, 64);
    file.exec = i % 5000 == 0;
    return file;
}

// A files.json with `count` entries, written as a publisher writes it: one entry per line.
inline std::string generatedManifest(size_t count)
{
    std::string out;
    out.reserve(count * 200 + 256);
    out += R"({"version":"2026.12.13","run":"Tarvo2.app/Contents/MacOS/Tarvo2",)";
    out += R"("launcher":{"url":"/download/Tarvo2-1.2.0.zip","size":48123456,"sha256":")";
    out += std::string(64, 'a');
    out += "\"},\n\"files\":[\n";
    for (size_t i = 0; i < count; ++i) {
        GeneratedFile file = generatedFile(i);
        out += i ? ",\n" : "";
        out += R"({"path":)";
        appendJsonString(out, file.path);
        out += R"(,"url":")" + file.url + R"(","size":)" + std::to_string(file.size) + R"(,"sha256":")"
            + file.sha256 + "\"";
        if (file.exec)
            out += R"(,"exec":true)";
        out += "}";
    }
    out += "\n]}\n";
    return out;
}

// A state store with a record for each file of the release above.
inline StateStore generatedStore(size_t count)
{
    StateStore store;
    for (size_t i = 0; i < count; ++i) {
        GeneratedFile file = generatedFile(i);
        StateEntry entry;
        entry.size = file.size;
        entry.mod = 1700000000 + int64_t(i % 86400);
        entry.sha256 = std::move(file.sha256);
        store.set(file.path, entry);
    }
    return store;
}

// Makes the game directory of a finished run of the release above: every listed file with its
// length (sparse, so it takes no disk space) and a fixed time, and the state store that run would
// have saved. Runs in a child process, so that its memory does not count towards a measured peak.
// Data made before, by this layout, is kept.
inline bool ensureGame(const std::string& dir, size_t count)
{
    // The suffix names the data's layout; a new one makes the next run create the data again.
    const std::string marker = dir + "/.generated-" + std::to_string(count) + "-in-list-order";
    if (::access(marker.c_str(), F_OK) == 0)
        return true;
    auto generate = [&] {
        std::fprintf(stderr, "creating %zu files in %s (once)...\n", count, dir.c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(dir, ec);
        StateStore store;
        std::string lastFolder;
        for (size_t i = 0; i < count; ++i) {
            GeneratedFile file = generatedFile(i);
            const std::string full = joinPath(dir, file.path);
            const std::string folder = full.substr(0, full.find_last_of('/'));
            if (folder != lastFolder) {
                std::filesystem::create_directories(folder, ec);
                lastFolder = folder;
            }
            int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::ftruncate(fd, file.size) != 0) {
                std::perror(full.c_str());
                return false;
            }
            const timespec times[2]
                = { { 1700000000 + time_t(i % 86400), 0 }, { 1700000000 + time_t(i % 86400), 0 } };
            ::futimens(fd, times);
            ::close(fd);
            auto entry = entryFor(full, file.sha256);
            if (!entry)
                return false;
            store.set(file.path, *entry);
        }
        if (!saveState(dir, store))
            return false;
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    };
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(generate() ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
        && WEXITSTATUS(status) == 0;
}

} // namespace tarvo2::bench
