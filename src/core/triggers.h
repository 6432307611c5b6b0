#pragma once

#include "core/background_work.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace tarvo2 {

class Launcher;

// When a quiet background check of the list runs: on the poll timer's tick once the poll interval
// has passed, on activation after 30 seconds, at once when the game seen running has ended, and
// when the player asks ("Güncellemeleri Denetle"). Never while a run, the game start, the hand-over
// or another check is under way, nor while the game runs, nor while another launcher updates the
// game folder (FolderLock). A check that finds another release (or
// any release while a new launcher build waits) starts a run with it; a failed one is only logged.
// Main thread, except the fetch of the list.
class Triggers {
public:
    // `launcher`: whose state the checks read and whose runs they start; `background`: where the
    // fetch of the list runs.
    Triggers(Launcher& launcher, BackgroundWork& background);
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

private:
    // The launcher notes the start of a run and a run put off by the running game.
    friend class Launcher;
    // Tests put the triggers into a state without waiting for it.
    friend struct LauncherTestSeam;

    void poll(bool activated);
    void setLastCheck(std::optional<double> when);

    Launcher& m_launcher;
    BackgroundWork& m_background;
    mutable std::mutex m_mutex; // guards m_lastCheck
    std::optional<double> m_lastCheck;
    std::atomic<bool> m_checking { false };
    std::atomic<bool> m_sawGame { false };
};

} // namespace tarvo2
