#include "core/folder_lock.h"

#include "core/base/paths.h"
#include "core/release/manifest.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {

namespace {

// The lock file, made when missing. Whatever else stands at its name (a link, a FIFO) is no lock
// of the launcher's: it goes and the file is made anew, as any damaged file of its own.
int openLockFile(const std::string& path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd
            = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        struct stat st { };
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            return fd;
        const int err = fd < 0 ? errno : EINVAL;
        if (fd >= 0)
            ::close(fd);
        const bool notALock = fd >= 0 || err == ELOOP || err == ENXIO;
        if (!notALock || ::unlink(path.c_str()) != 0)
            return -1;
    }
    return -1;
}

} // namespace

FolderLock::FolderLock(std::string gameDir)
    : m_gameDir(std::move(gameDir))
{
}

FolderLock::~FolderLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

FolderLock::Take FolderLock::tryTake()
{
    std::lock_guard lock(m_mutex);
    if (m_holders > 0) {
        ++m_holders;
        return Take::Taken;
    }
    if (m_gameDir.empty())
        return Take::Failed;
    // A descriptor of its own for each taking: closing it is what lets go of the lock, whatever
    // the program does with the file meanwhile.
    const int fd = openLockFile(joinPath(m_gameDir, kFolderLockFileName));
    if (fd < 0)
        return Take::Failed;
    int taken;
    do
        taken = ::flock(fd, LOCK_EX | LOCK_NB);
    while (taken != 0 && errno == EINTR);
    if (taken != 0) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? Take::Busy : Take::Failed;
    }
    m_fd = fd;
    m_holders = 1;
    return Take::Taken;
}

void FolderLock::release()
{
    std::lock_guard lock(m_mutex);
    if (m_holders == 0 || --m_holders > 0)
        return;
    ::close(m_fd);
    m_fd = -1;
}

} // namespace tarvo2
