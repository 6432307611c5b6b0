/*
 * Gives the fuzz targets one private scratch folder per process and the file helpers they use on
 * it. processDir makes the folder with mkdtemp on its first call and registers an exit handler
 * that deletes it; freshDir empties a named subfolder for each input. removeAll walks the tree
 * with lstat and the sorted names from listDir, so links are removed, not followed. Any failure
 * goes through fail, which traps.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2::fuzz {

namespace {

std::string makeProcessDir()
{
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the XXXXXX in the string's own
    // buffer, so the pattern becomes the path returned.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo2-fuzz.XXXXXX";
    if (!mkdtemp(pattern.data()))
        fail("mkdtemp");
    return pattern;
}

void removeProcessDir()
{
    removeAll(processDir());
}

} // namespace

const std::string& processDir()
{
    // Never destroyed, so that the exit handler can still read it.
    static const std::string* dir = [] {
        auto* made = new std::string(makeProcessDir());
        // Registered inside the static initializer, so the handler is added once per process.
        std::atexit(removeProcessDir);
        return made;
    }();
    return *dir;
}

std::string freshDir(const std::string& name)
{
    std::string path = processDir() + "/" + name;
    removeAll(path);
    if (mkdir(path.c_str(), 0700) != 0)
        fail("mkdir");
    return path;
}

void removeAll(const std::string& path)
{
    struct stat st { };
    // A path that does not exist leaves nothing to do.
    if (lstat(path.c_str(), &st) != 0)
        return;
    // Because lstat does not follow links, a link to a folder is unlinked rather than descended
    // into.
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    // Archives may hand out folders without search or write permission.
    chmod(path.c_str(), 0700);
    for (const std::string& name : listDir(path))
        removeAll(path + "/" + name);
    rmdir(path.c_str());
}

void writeBytes(const std::string& path, std::string_view bytes)
{
    // With O_NOFOLLOW a link at the path makes open fail, which ends in fail.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        fail("open for writing");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // A zero-byte write counts as failure so the loop cannot spin forever.
        if (n <= 0) {
            close(fd);
            fail("write");
        }
        done += size_t(n);
    }
    close(fd);
}

std::vector<std::string> listDir(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    // An unreadable folder yields no names, so removeAll only attempts rmdir.
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    // Sorted so targets can compare listings with fixed expected vectors.
    std::sort(names.begin(), names.end());
    return names;
}

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}

} // namespace tarvo2::fuzz
