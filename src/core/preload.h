#pragma once

#include "core/background_work.h"
#include "core/base/clock.h"
#include "core/disk/diagnostic_log.h"
#include "core/events.h"
#include "core/folder_lock.h"
#include "core/release/manifest.h"
#include "core/update/transport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace tarvo2 {

// What the pre-load shows: its state, how far it is, and when the next release opens.
struct PreloadStatus {
    PreloadState state = PreloadState::None;
    int percent = 0;
    std::optional<int64_t> opens;

    bool operator==(const PreloadStatus&) const = default;
};

// What the pre-load works with, given by the launcher that owns it.
struct PreloadContext {
    Transport& transport;
    Clock& clock;
    DiagnosticLog& log;
    // Held while parts are written into the game folder.
    FolderLock& folderLock;
    // The status changed (any thread).
    std::function<void(const PreloadStatus&)> changed;
};

// The next release, announced on the site (mac/next.json) before it opens, brought in ahead: at
// every background check its list is asked for, and each file that differs from the live release
// is brought into its part beside its place (Transport::preloadFile), one at a time on a thread
// of its own, while the game may run: the installed files are never written. Once the release
// opens (the live list becomes it), the run finds those parts whole and verified and places them
// (Transport::placePreloaded). A run stops the pre-load at once and it goes on after the run; a
// killed launcher goes on from the parts. When next.json goes away without opening, the parts
// that the live release does not need go too.
//
// The disk is never filled: a pre-load that would leave less than a reserve free does not start
// (or stops before the next file), with the reason in the log only.
class Preloader {
public:
    // The room a pre-load leaves free on the game folder's disk, beyond its own parts.
    static constexpr uint64_t kReserveBytes = uint64_t(64) << 20;
    // The longest pause before the check at the opening time, so that the launchers of every
    // player do not meet the site in the same second.
    static constexpr double kOpeningSpreadSeconds = 30;

    Preloader(PreloadContext context, BackgroundWork& background);
    ~Preloader();
    Preloader(const Preloader&) = delete;
    Preloader& operator=(const Preloader&) = delete;

    // A background check fetched `live` (its thread): asks for the next release and starts or
    // stops the pre-load. `runFollows`: a run starts with `live`, so nothing is downloaded now.
    void check(const ManifestPtr& live, bool runFollows);

    // A run begins (main thread): the transfers stop, and nothing starts until resume().
    void pause();
    // The run's thread, before it touches the game folder: waits until the transfers have ended.
    void waitStopped();
    // The run is over (any thread): the next check may pre-load again.
    void resume();
    // The launcher is ending (any thread): the transfers stop for good.
    void cancel();

    // The next release as far as this launcher knows it (the kept list after a restart); null
    // when there is none. Its parts are kept by a run.
    ManifestPtr next();
    PreloadStatus status() const;
    // Main thread: whether the check at the next release's opening (after its random pause) is
    // due at `now`. True once per opening.
    bool openingDue(double now);

private:
    // The pre-load's thread.
    void download(ManifestPtr next, ManifestPtr live);
    // Stops the transfers and waits for their end.
    void stopAndWait();
    // The bytes the parts still need for the files of `next` that differ from `live`, and their
    // whole size; nullopt when the disk has no room for them beside the reserve (logged).
    std::optional<uint64_t> roomFor(const Manifest& next, const Manifest* live, double* total = nullptr);
    // Removes the parts whose records describe no file of `live` nor of `next` (either may be null).
    void removePartsBeyond(const Manifest* live, const Manifest* next);
    void setStatus(const PreloadStatus& status);

    PreloadContext m_context;
    BackgroundWork& m_background;

    mutable std::mutex m_mutex; // guards what follows
    std::condition_variable m_ended;
    ManifestPtr m_next;
    bool m_nextKnown = false; // m_next was asked for (or loaded from the kept list)
    bool m_running = false; // the pre-load's thread works
    int m_paused = 0;
    bool m_cancelled = false;
    PreloadStatus m_status;
    double m_openingDelay = 0;
    bool m_openingChecked = false;
    std::mt19937 m_random { std::random_device {}() };

    std::atomic<bool> m_stop { false };
};

// The `opens` time of a list, in seconds since the epoch: its top-level "opens" in UTC
// ("2026-12-20T13:00:00Z"); none when it has none or another spelling.
std::optional<int64_t> opensTime(const Manifest& list);

} // namespace tarvo2
