#pragma once

#include <mutex>
#include <string>

namespace tarvo2 {

// One updater per game folder: an advisory lock (flock) on kFolderLockFileName in the folder. The
// kernel releases it when its holder's descriptor closes, so a launcher that was killed never
// keeps another one waiting. Within one program the lock is counted: a check and a run that
// overlap share it, and it is released when the last of them lets go.
//
// Safe to use from several threads.
class FolderLock {
public:
    enum class Take {
        Taken, // this program holds the lock (again)
        Busy, // another program holds it
        Failed, // the lock file cannot be opened (a read-only folder, no folder): not locked
    };

    explicit FolderLock(std::string gameDir);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock without waiting. Every Taken is matched by one release().
    Take tryTake();
    void release();

private:
    const std::string m_gameDir;
    std::mutex m_mutex;
    int m_fd = -1;
    int m_holders = 0;
};

} // namespace tarvo2
