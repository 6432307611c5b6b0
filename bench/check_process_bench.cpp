// The two processes that bench/player.sh compares for the no-op check, besides tarvo2-update:
//
//   check_process_bench prepare GAME SITE
//       makes (once) the unchanged 100,000-file game of check_bench in GAME, with the state store
//       of the run that installed it, and writes its list to SITE/mac/files.json and the paths,
//       one a line, to SITE/paths.txt. A list already there with the same bytes is left as it
//       is: a list rewritten just now has new validators and one too recent to be kept, so the
//       next checks would fetch it whole instead of being told it did not change.
//   check_process_bench stat-loop PATHS GAME
//       the least any check can cost: reads the path list and stats each path below GAME with
//       fstatat, nothing else; prints how many regular files it found.

#include "bench_data.h"

#include "core/disk/atomic_file.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tarvo2;

constexpr size_t kFiles = 100000;

int prepare(const std::string& game, const std::string& site)
{
    if (!bench::ensureGame(game, kFiles)) {
        std::fprintf(stderr, "could not create the game directory %s\n", game.c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(site + "/mac", ec);
    std::string paths;
    for (size_t i = 0; i < kFiles; ++i)
        paths += bench::generatedFile(i).path + "\n";
    const std::string list = bench::generatedManifest(kFiles);
    std::string listed;
    const bool same = readWholeFile(site + "/mac/files.json", listed) && listed == list;
    if (!writeFileAtomically(site + "/paths.txt", paths)
        || (!same && !writeFileAtomically(site + "/mac/files.json", list))) {
        std::fprintf(stderr, "could not write into %s\n", site.c_str());
        return 1;
    }
    return 0;
}

int statLoop(const std::string& pathList, const std::string& game)
{
    const int listFd = ::open(pathList.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st { };
    if (listFd < 0 || ::fstat(listFd, &st) != 0) {
        std::perror(pathList.c_str());
        return 1;
    }
    std::string list(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < list.size()) {
        const ssize_t n = ::read(listFd, list.data() + done, list.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    ::close(listFd);
    list.resize(done);
    const int dirFd = ::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        std::perror(game.c_str());
        return 1;
    }
    size_t found = 0;
    for (char* line = list.data(); line < list.data() + list.size();) {
        char* end = static_cast<char*>(std::memchr(line, '\n', size_t(list.data() + list.size() - line)));
        if (!end)
            break;
        *end = '\0';
        found += ::fstatat(dirFd, line, &st, 0) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
        line = end + 1;
    }
    ::close(dirFd);
    std::printf("%zu\n", found);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "prepare") == 0)
        return prepare(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "stat-loop") == 0)
        return statLoop(argv[2], argv[3]);
    std::fprintf(stderr, "usage: check_process_bench prepare GAME SITE | stat-loop PATHS GAME\n");
    return 2;
}
