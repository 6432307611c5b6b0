// The check of an unchanged game directory, as an update run does it before downloading: the
// manifest parsed from a body in memory, the state store loaded from disk, every listed file
// checked with upToDate (every record matches, so each costs one stat and no read), the store
// saved (which writes nothing when the store still holds what the file holds). Compared in the
// same run with a bare fstatat loop over the same paths below the same open directory, the least
// any check can cost. Reports both times, their ratio and the peak resident memory.
//
//   check_bench [game-dir]     (default: check-data/game next to this program)
//
// The first run creates 100,000 files (sparse, so they take no disk space) and the store of a
// previous run; later runs reuse them.

#include "bench_data.h"

#include "core/base/paths.h"
#include "core/release/manifest.h"
#include "core/update/state_file.h"
#include "core/update/up_to_date.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tarvo2;
using Clock = std::chrono::steady_clock;

constexpr size_t kFiles = 100000;
constexpr int kRounds = 5;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string defaultDataDir()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::current_path() : exe.parent_path()).string() + "/check-data/game";
}

struct CheckTimes {
    double parse = 0, load = 0, check = 0, save = 0;
    double total() const { return parse + load + check + save; }
};

// A copy of the manifest as a transfer leaves it: grown while receiving, so with room to spare.
std::string asReceived(const std::string& bytes)
{
    std::string body;
    body.reserve(bytes.size() + bytes.size() / 4);
    body = bytes;
    return body;
}

// `body` is the manifest as the transfer hands it over: a buffer of its own.
CheckTimes checkOnce(const std::string& dir, std::string body)
{
    CheckTimes times;
    auto start = Clock::now();
    ManifestPtr manifest = parseManifest(std::move(body));
    times.parse = msSince(start);
    if (!manifest || manifest->files.size() != kFiles) {
        std::fprintf(stderr, "manifest not parsed\n");
        std::exit(1);
    }

    start = Clock::now();
    StateStore store = loadState(dir, manifest);
    times.load = msSince(start);

    start = Clock::now();
    const OpenDirectory openDir(dir);
    CheckOptions options;
    options.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    const std::optional<std::vector<size_t>> changed = changedFiles(openDir, manifest->files, store, options);
    const size_t current = changed ? kFiles - changed->size() : 0;
    times.check = msSince(start);
    if (current != kFiles) {
        std::fprintf(
            stderr, "only %zu of %zu files up to date: stale data in %s?\n", current, kFiles, dir.c_str());
        std::exit(1);
    }

    start = Clock::now();
    saveState(dir, store);
    times.save = msSince(start);
    return times;
}

double bareStatLoop(const std::string& dir, const std::vector<std::string>& paths)
{
    auto start = Clock::now();
    size_t found = 0;
    struct stat st { };
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& path : paths)
        found += ::fstatat(dirFd, path.c_str(), &st, 0) == 0 ? 1 : 0;
    ::close(dirFd);
    double ms = msSince(start);
    if (found != paths.size()) {
        std::fprintf(stderr, "bare loop found %zu of %zu files\n", found, paths.size());
        std::exit(1);
    }
    return ms;
}

// The peak memory of one check in a process of its own, so that the benchmark's own data (the
// path list of the bare loop) does not count. Returns megabytes, or -1.
double checkPeakInChild(const std::string& dir)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        {
            std::string manifestBytes = bench::generatedManifest(kFiles);
            checkOnce(dir, std::move(manifestBytes));
        }
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        double mb = double(usage.ru_maxrss) / 1024.0;
        ssize_t written = ::write(fds[1], &mb, sizeof mb);
        ::_exit(written == ssize_t(sizeof mb) ? 0 : 1);
    }
    ::close(fds[1]);
    double mb = -1;
    if (child < 0 || ::read(fds[0], &mb, sizeof mb) != ssize_t(sizeof mb))
        mb = -1;
    ::close(fds[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    return mb;
}

// What first touching fresh memory costs here, in ms per 10 MB: on some virtual machines it
// costs far more than the work done with that memory, and every parse needs fresh buffers.
double firstTouchMsPer10Mb()
{
    constexpr size_t kBytes = size_t(64) << 20;
    auto start = Clock::now();
    void* block = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return -1;
    volatile char* bytes = static_cast<char*>(block);
    for (size_t i = 0; i < kBytes; i += 4096)
        bytes[i] = 1;
    double ms = msSince(start);
    ::munmap(block, kBytes);
    return ms * 10.0 / 64.0;
}

template <class T> T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : defaultDataDir();
    if (!bench::ensureGame(dir, kFiles)) {
        std::fprintf(stderr, "could not create the game directory %s\n", dir.c_str());
        return 1;
    }

    const double checkPeak = checkPeakInChild(dir);

    std::string manifestBytes = bench::generatedManifest(kFiles);
    std::vector<std::string> paths;
    paths.reserve(kFiles);
    for (size_t i = 0; i < kFiles; ++i)
        paths.push_back(bench::generatedFile(i).path);

    // Warm the inode cache once, then alternate the two measurements.
    bareStatLoop(dir, paths);
    std::vector<CheckTimes> checks;
    std::vector<double> bare;
    for (int round = 0; round < kRounds; ++round) {
        checks.push_back(checkOnce(dir, asReceived(manifestBytes)));
        bare.push_back(bareStatLoop(dir, paths));
    }

    std::vector<double> totals, parses, loads, loops, saves;
    for (const CheckTimes& t : checks) {
        totals.push_back(t.total());
        parses.push_back(t.parse);
        loads.push_back(t.load);
        loops.push_back(t.check);
        saves.push_back(t.save);
    }
    const double check = median(totals), stat = median(bare);

    // What the save costs when the store did change: the same records, written whole.
    std::vector<double> writes;
    for (int round = 0; round < kRounds; ++round) {
        StateStore changed = loadState(dir);
        changed.set("changed", StateEntry {});
        changed.erase("changed");
        auto start = Clock::now();
        saveState(dir, changed);
        writes.push_back(msSince(start));
    }
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("files:                %zu (manifest %.1f MB)\n", kFiles, double(manifestBytes.size()) / 1e6);
    std::printf("check, median of %d:   %.1f ms (parse %.1f, load %.1f, upToDate loop %.1f, save %.1f)\n",
        kRounds, check, median(parses), median(loads), median(loops), median(saves));
    std::printf(
        "save of a changed store: %.1f ms (not part of the check: the store is unchanged)\n", median(writes));
    std::printf("bare fstatat loop:    %.1f ms\n", stat);
    std::printf("ratio check / bare:   %.2f (target <= 1.5)\n", check / stat);
    std::printf("ratio loop / bare:    %.2f\n", median(loops) / stat);
    std::printf("first touch of fresh memory: %.1f ms per 10 MB\n", firstTouchMsPer10Mb());
    std::printf(
        "peak RSS of one check: %.1f MB (target <= 64; own process, manifest bytes included)\n", checkPeak);
    std::printf("peak RSS of this run:  %.1f MB (with the bare loop's path list)\n",
        double(usage.ru_maxrss) / 1024.0);
    return 0;
}
