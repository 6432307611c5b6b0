#pragma once

#include "core/background_work.h"
#include "core/base/clock.h"
#include "core/disk/diagnostic_log.h"
#include "core/folder_lock.h"
#include "core/host.h"
#include "core/release/manifest.h"
#include "core/update/transport.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace tarvo2 {

// What the checks work with, given by the launcher that owns them.
struct TriggerContext {
    Transport& transport;
    Host& host;
    Clock& clock;
    DiagnosticLog& log;
    long pollSeconds;
    // Held by a check while it writes the kept list into the game folder.
    FolderLock& folderLock;
    // Whether a check may begin now: no run, game start or hand-over under way, and the launcher
    // not ending (main thread).
    std::function<bool()> idle;
    // The list of the last run that took one.
    std::function<ManifestPtr()> list;
    // Whether the game runs now (main thread).
    std::function<bool()> gameRunning;
    // A check found `fresh` while `previous` was the list (main thread): the launcher decides
    // whether it starts a run with it.
    std::function<void(const ManifestPtr& previous, ManifestPtr fresh)> found;
};

// When a quiet background check of the list runs: on the poll timer's tick once the poll interval
// has passed, on activation after 30 seconds, at once when the game seen running has ended, and
// when the player asks ("Güncellemeleri Denetle"). Never while a run, the game start, the hand-over
// or another check is under way, nor while the game runs, nor while another launcher updates the
// game folder (FolderLock). A check that finds another release (or
// any release while a new launcher build waits) starts a run with it; a failed one is only logged.
// Main thread, except the fetch of the list.
class Triggers {
public:
    // `background`: where the fetch of the list runs.
    Triggers(TriggerContext context, BackgroundWork& background);
    Triggers(const Triggers&) = delete;
    Triggers& operator=(const Triggers&) = delete;

    // The poll timer's tick (every few seconds).
    void pollTick();
    // The launcher's window became the active one.
    void applicationDidBecomeActive();
    // A check now, whatever the interval.
    void checkNow();

    // Whether a check is under way.
    bool checking() const { return m_checking; }
    // Whether the last poll found the game running.
    bool sawGame() const { return m_sawGame; }
    // When the list was last asked for (by a check or a run); none: never, or asked again now.
    std::optional<double> lastCheck() const;

    // A run asked for the list at `when` (none: ask again at the next tick).
    void noteListAsked(std::optional<double> when);
    // A run was put off because the game runs: its end starts a check.
    void noteGameSeen() { m_sawGame = true; }

private:
    // Tests put a check under way without a server to hold it there.
    friend struct LauncherTestSeam;

    void poll(bool activated);

    const TriggerContext m_context;
    BackgroundWork& m_background;
    mutable std::mutex m_mutex; // guards m_lastCheck
    std::optional<double> m_lastCheck;
    std::atomic<bool> m_checking { false };
    std::atomic<bool> m_sawGame { false };
};

} // namespace tarvo2
