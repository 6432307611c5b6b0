#pragma once

#include "core/base/clock.h"
#include "core/base/failure.h"
#include "core/disk/diagnostic_log.h"
#include "core/events.h"
#include "core/host.h"
#include "core/release/manifest.h"
#include "core/update/launcher_config.h"
#include "core/update/state_store.h"
#include "core/update/transport.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo2 {

// How an update run judges the files on disk: `Check` trusts a record made when the file had its
// present length and time (a stat a file); `Verify` reads every listed file of the listed length
// and compares its digest, so that bytes changed behind the launcher's back are repaired too.
enum class RunMode { Check, Verify };

// How a run ended, as far as its launcher must know. A run that stops because the launcher is
// ending, or that hands over to a new launcher build, has no end of this kind.
enum class RunEnd {
    Ready, // every file is in place: the game may be started
    PutOff, // the game runs, so the changed files wait
    Failed, // a failure was reported
};

// What an update run works with, given by the launcher that starts it.
struct RunContext {
    const LauncherConfig& config;
    Transport& transport;
    Host& host;
    Clock& clock;
    DiagnosticLog& log;
    // Whether the game runs now; asked on the main thread.
    std::function<bool()> gameRunning;
    // The self-update's turn once every file is in place (run thread): true when a new launcher
    // build takes over, and the run then reports nothing more.
    std::function<bool(const ManifestPtr&)> updateSelf;
    // The run works to this list from now on (run thread).
    std::function<void(ManifestPtr)> tookList;
    // How the run ended; on the main thread, right after the event that shows it.
    std::function<void(RunEnd, const Event&)> ended;
    // The next release, announced before it opens: the parts of its files outlive the run. May be
    // empty, and may give null.
    std::function<ManifestPtr()> nextRelease;
};

// One update run, on the calling thread (never the main thread): takes `list`, or fetches one when
// there is none; checks (or, with Verify, reads) every listed file; downloads the changed ones six
// at a time unless the game runs; removes what the launcher installed that is no longer listed;
// gives the self-update its turn; and reports each step through the host.
void runUpdate(const RunContext& context, ManifestPtr list, RunMode mode);

// ---- Steps of a run that stand on their own ----------------------------------------------------

// Downloads the changed files six at a time into the game folder, recording each in `state`,
// with progress reported through `host`; the first failure, if any.
std::optional<Failure> downloadFiles(Transport& transport, Host& host,
    const std::vector<const FileEntry*>& changed, double total, StateStore& state);

// Removes the files and folders on record in `state` that `manifest` no longer lists, and their
// records; never anything outside the game folder.
void removeStale(const std::string& gameDir, const Manifest& manifest, StateStore& state);

// When the game folder was last brought up to date, in seconds since the epoch: the stamp of the
// last run, else the newest time on record; none when neither is known.
std::optional<int64_t> lastUpdateTime(const std::string& gameDir, const StateStore& state);
// The same in Turkish ("3 Mart 09:05").
std::optional<std::string> lastUpdateText(const std::string& gameDir, const StateStore& state);

} // namespace tarvo2
