#pragma once

#include "core/launcher.h"

#include <optional>
#include <utility>

namespace tarvo2 {

// The test-only way into a launcher's state: puts it where a test starts (a phase, a list, a
// check's time, the CDN's state) without a server, a game or a new launcher build to get there,
// and gives a test the run's own steps. The program never uses it; the engine alone changes the
// state.
struct LauncherTestSeam {
    static void setPhase(Launcher& launcher, Phase phase) { launcher.m_phase = phase; }
    static void setList(Launcher& launcher, ManifestPtr list) { launcher.setList(std::move(list)); }
    static void setLauncherWaiting(Launcher& launcher, bool waiting) { launcher.m_launcherWaiting = waiting; }
    static void setLastCheck(Launcher& launcher, std::optional<double> when)
    {
        launcher.m_triggers.noteListAsked(when);
    }
    static void setChecking(Launcher& launcher, bool checking) { launcher.m_triggers.m_checking = checking; }
    static void setSawGame(Launcher& launcher, bool saw) { launcher.m_triggers.m_sawGame = saw; }
    static void setCdnOff(Launcher& launcher, bool off) { launcher.m_transport.m_cdnOff = off; }
    // A run's failure, as the run reports it.
    static void fail(Launcher& launcher, const Failure& failure) { launcher.fail(failure); }
    // The self-update's turn at the end of a run, as the run gives it (run thread).
    static bool takeSelfUpdateTurn(Launcher& launcher, const ManifestPtr& list)
    {
        return launcher.takeSelfUpdateTurn(list);
    }
};

} // namespace tarvo2
