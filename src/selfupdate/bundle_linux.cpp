/*
 * Handles the launcher's bundle on Linux. It finds the running bundle from the executable's path,
 * judges whether that bundle may be replaced, and copies, swaps and removes bundle folders on
 * disk. copyTree hands the work to the recursive copyEntry, which builds folders and links itself
 * and passes regular files to copyFile; on any failure copyTree gives whatever was made to
 * removeTree. removeTree first grants the owner write access on every folder so that remove_all
 * can empty them. exchangePaths swaps two paths through renameat2, and renamePath uses the C
 * rename.
 */
#include "selfupdate/bundle.h"

#include "core/base/failure.h"
#include "core/disk/atomic_file.h"
#include "core/disk/info_plist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

// The process's environment array, read only by currentEnvironment.
extern char** environ;

namespace tarvo2 {

bool installedByPackage(const std::string& executablePath)
{
    // The executable must sit directly in a folder named bin; for /usr/bin/x the file looked for
    // is /usr/share/metainfo/ followed by the app id and ".metainfo.xml".
    const std::string bin = parentPath(executablePath);
    if (lastPathComponent(bin) != "bin")
        return false;
    // TARVO2_APP_ID must expand to a string literal, since it is joined to its neighbours at
    // compile time.
    const std::string metainfo = parentPath(bin) + "/share/metainfo/" TARVO2_APP_ID ".metainfo.xml";
    struct stat st { };
    // stat follows links, so a link that leads to a regular file counts; a missing file or a
    // folder gives false.
    return stat(metainfo.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

RunningBundle bundleForExecutable(const std::string& executablePath)
{
    RunningBundle result;
    result.executablePath = executablePath;
    // For /opt/Tarvo2.app/Contents/MacOS/run, macos is /opt/Tarvo2.app/Contents/MacOS, contents is
    // /opt/Tarvo2.app/Contents and the bundle is /opt/Tarvo2.app.
    std::string macos = parentPath(executablePath);
    std::string contents = parentPath(macos);
    if (lastPathComponent(macos) == "MacOS" && lastPathComponent(contents) == "Contents" && contents != "/"
        && parentPath(contents) != contents) {
        result.bundlePath = parentPath(contents);
    } else {
        result.bundlePath = macos;
    }
    return result;
}

std::optional<RunningBundle> runningBundle()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return std::nullopt;
    return bundleForExecutable(exe.string());
}

bool canReplaceBundle(const std::string& path)
{
    // A plain substring test, so the segment is refused wherever it appears in the path.
    if (path.find("/AppTranslocation/") != std::string::npos)
        return false;
    // The parent must be writable so that an entry can be renamed or exchanged there; access
    // judges by the real user and group IDs, not the effective ones.
    return access(parentPath(path).c_str(), W_OK) == 0 && access(path.c_str(), W_OK) == 0;
}

std::string bundleVersion(const std::string& bundlePath)
{
    // A missing Info.plist and a missing key both give "?".
    return infoPlistString(bundlePath + "/Contents/Info.plist", "CFBundleShortVersionString").value_or("?");
}

void removeTree(const std::string& path)
{
    // A bundle may hold folders without write permission (a zip can say 0555); entries cannot be
    // removed from those until the owner may write them again. Links are never followed.
    std::error_code ec;
    struct stat st { };
    // lstat keeps a link to a folder out of this; remove_all then removes only the link. Masking
    // with 07777 and adding S_IRWXU turns 0555 into 0755.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
        // Each folder is opened up when the iterator reaches it, before the iterator descends into
        // it, so its children can be listed and removed. An iteration error ends the loop, but
        // remove_all still runs.
        for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            struct stat child { };
            if (lstat(it->path().c_str(), &child) == 0 && S_ISDIR(child.st_mode))
                chmod(it->path().c_str(), (child.st_mode & 07777) | S_IRWXU);
        }
    }
    std::filesystem::remove_all(path, ec);
}

namespace {

bool copyFile(const std::string& from, const std::string& to, mode_t mode, std::string* error)
{
    // O_NOFOLLOW refuses a source that is itself a link; copyEntry has already sent links
    // elsewhere.
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        if (error)
            *error = from + " okunamadı: " + errnoText(errno);
        return false;
    }
    // O_EXCL fails when the target already exists, so no existing file or link is ever written
    // through; 0600 holds only until fchmod sets the final mode.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        int err = errno;
        close(in);
        if (error)
            *error = to + " yazılamadı: " + errnoText(err);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    int err = 0;
    for (;;) {
        // Reads interrupted by a signal are retried. A short write continues from done until the
        // whole chunk is out.
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            err = errno;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                err = errno;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    // The mode is set explicitly so that the umask does not change it; whatever the source
    // allowed, the installed file is writable by its owner alone and never set-id.
    if (ok && fchmod(out, (mode & S_IXUSR) ? 0755 : 0644) != 0) {
        ok = false;
        err = errno;
    }
    close(in);
    // Write errors can surface only at close, so a failing close of the target fails the copy; an
    // earlier error is kept.
    if (close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Read, write, chmod and close failures all get one message naming the target.
    if (!ok && error)
        *error = to + " yazılamadı: " + errnoText(err);
    return ok;
}

bool copyEntry(const std::string& from, const std::string& to, std::string* error)
{
    struct stat st { };
    // lstat, so a link is copied as a link rather than as what it leads to.
    if (lstat(from.c_str(), &st) != 0) {
        if (error)
            *error = from + " okunamadı: " + errnoText(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        // The target is copied verbatim and neither checked nor followed, so a relative target
        // keeps its meaning inside the copy.
        auto target = std::filesystem::read_symlink(from, ec);
        if (ec || symlink(target.c_str(), to.c_str()) != 0) {
            if (error)
                *error = to + " bağlantısı kopyalanamadı";
            return false;
        }
        return true;
    }
    if (S_ISREG(st.st_mode))
        return copyFile(from, to, st.st_mode, error);
    if (!S_ISDIR(st.st_mode)) {
        if (error)
            *error = from + " kopyalanamayan türde bir dosya";
        return false;
    }
    // Made owner-writable first so that its contents can be written; the real mode comes last.
    if (mkdir(to.c_str(), 0700) != 0) {
        if (error)
            *error = to + " klasörü oluşturulamadı: " + errnoText(errno);
        return false;
    }
    // On failure below this point the folder just made stays; copyTree removes it.
    const std::optional<std::vector<std::string>> names = folderNames(from);
    if (!names) {
        if (error)
            *error = from + " okunamadı: " + errnoText(errno);
        return false;
    }
    // Recursion depth follows the folder depth, and the first child that fails stops the copy.
    for (const auto& name : *names) {
        if (!copyEntry(from + "/" + name, to + "/" + name, error))
            return false;
    }
    // Every copied folder ends at 0755, whatever mode the source folder had.
    if (chmod(to.c_str(), 0755) != 0) {
        if (error)
            *error = to + " izinleri ayarlanamadı: " + errnoText(errno);
        return false;
    }
    return true;
}

} // namespace

bool copyTree(const std::string& from, const std::string& to, std::string* error)
{
    struct stat st { };
    // lstat, so even a dangling link at the target counts as existing.
    if (lstat(to.c_str(), &st) == 0) {
        if (error)
            *error = to + " zaten var";
        return false;
    }
    if (copyEntry(from, to, error))
        return true;
    removeTree(to);
    return false;
}

bool exchangePaths(const std::string& a, const std::string& b)
{
    // RENAME_EXCHANGE needs both paths to exist and swaps them in one step; file systems without
    // support return an error, left in errno.
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool renamePath(const std::string& from, const std::string& to)
{
    // On POSIX this replaces an existing file or empty folder at the target; a non-empty folder
    // makes it fail.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

std::vector<std::string> currentEnvironment()
{
    std::vector<std::string> result;
    // Each string is copied, so later changes to the environment do not alter the result.
    for (char** e = environ; e && *e; ++e)
        result.emplace_back(*e);
    return result;
}

} // namespace tarvo2
