#pragma once

#include "core/base/failure.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo2 {

// What the engine tells its host. Every event is delivered on the main thread, in the order in
// which it happened; the host decides how to show it (the window's controls, a line of text).
enum class EventKind {
    RunStarted, // an update run begins; `newRelease`: a background check found the release
    CheckingFiles, // the listed files are being compared with the disk
    CheckProgress, // `done` of `total` listed files examined so far
    VerifyingFiles, // every listed file is being read and its digest compared (a repair)
    VerifyProgress, // `done` of `total` bytes read, on average `speed` bytes per second (0: over)
    DownloadingFiles, // the files that differ are being downloaded
    DownloadProgress, // `done` of `total` bytes, on average `speed` bytes per second (0: over)
    Ready, // the game folder matches the list: `release`, `launcherVersion`, `lastUpdate`
    PutOff, // files differ, but the game runs: nothing was downloaded
    WaitingForFolder, // another launcher is updating the game folder; the run waits until it ends
    Failed, // `failure`; `playable`: the game may be started again at once
    DownloadingLauncher, // a new launcher build is being downloaded
    InstallingLauncher, // it is being put in place of the running one
    LauncherOffer, // `shown`: whether the player is offered the new launcher by hand
    GameStarting, // play was pressed
    GameStarted, // the game runs; the launcher ends
    LauncherReplaced, // the new launcher build runs; this one ends
    // The next release's pre-load changed while the game is ready: the ready event's values, and
    // `preload` with `preloadPercent` and `opens`. Changes the detail line alone.
    Preload,
};

// How far the next release, announced before it opens, has been brought in ahead.
enum class PreloadState {
    None, // no next release, or nothing shown of it
    Downloading, // its changed files are being brought: `preloadPercent` of their bytes
    Complete, // every changed file lies whole and verified: it opens without a download
};

struct Event {
    EventKind kind = EventKind::RunStarted;
    double done = 0;
    double total = 0;
    double speed = 0;
    // Ready: the release's version (empty when the list names none), the running launcher's, and
    // when the game folder was last brought up to date (seconds since the epoch), when known.
    std::string release;
    std::string launcherVersion;
    std::optional<int64_t> lastUpdate;
    // Ready and Preload: the next release's pre-load, and when it opens (seconds since the epoch).
    PreloadState preload = PreloadState::None;
    int preloadPercent = 0;
    std::optional<int64_t> opens;
    bool newRelease = false;
    bool shown = false;
    bool playable = false;
    Failure failure;

    static Event of(EventKind kind)
    {
        Event event;
        event.kind = kind;
        return event;
    }
    static Event runStarted(bool newRelease)
    {
        Event event = of(EventKind::RunStarted);
        event.newRelease = newRelease;
        return event;
    }
    static Event checkProgress(double examined, double listed)
    {
        Event event = of(EventKind::CheckProgress);
        event.done = examined;
        event.total = listed;
        return event;
    }
    static Event downloadProgress(double done, double total, double speed)
    {
        return bytesProgress(EventKind::DownloadProgress, done, total, speed);
    }
    static Event verifyProgress(double done, double total, double speed)
    {
        return bytesProgress(EventKind::VerifyProgress, done, total, speed);
    }
    static Event bytesProgress(EventKind kind, double done, double total, double speed)
    {
        Event event = of(kind);
        event.done = done;
        event.total = total;
        event.speed = speed;
        return event;
    }
    static Event ready(std::string release, std::string launcherVersion, std::optional<int64_t> lastUpdate)
    {
        Event event = of(EventKind::Ready);
        event.release = std::move(release);
        event.launcherVersion = std::move(launcherVersion);
        event.lastUpdate = lastUpdate;
        return event;
    }
    // The ready event `ready` with the pre-load's state.
    static Event preloadOf(const Event& ready, PreloadState state, int percent, std::optional<int64_t> opens)
    {
        Event event = ready;
        event.kind = EventKind::Preload;
        event.preload = state;
        event.preloadPercent = percent;
        event.opens = opens;
        return event;
    }
    static Event failed(Failure failure, bool playable = false)
    {
        Event event = of(EventKind::Failed);
        event.failure = std::move(failure);
        event.playable = playable;
        return event;
    }
    static Event launcherOffer(bool shown)
    {
        Event event = of(EventKind::LauncherOffer);
        event.shown = shown;
        return event;
    }
};

// Whether the event ends an update run (Ready, PutOff, Failed) or the launcher (GameStarted,
// LauncherReplaced).
bool endsRun(EventKind kind);
bool endsLauncher(EventKind kind);
// Whether the event reports progress (it changes the detail line and the bar alone).
bool isProgress(EventKind kind);

// What the player reads for an event: the status line, when the event changes it, and the detail
// line below it, when the event changes that. The progress events change the detail line alone.
std::optional<std::string> statusLine(const Event& event);
std::optional<std::string> detailLine(const Event& event);
// How full the progress bar is after the event (done / total, 1 when total is 0, not clamped), when
// the event changes it.
std::optional<double> barValue(const Event& event);

// A short stable English name of the kind ("run-started", "download-progress"), and the event in
// one line with its values, for logs, tests and programs that read the events.
const char* eventName(EventKind kind);
std::string describeEvent(const Event& event);

// The event as one JSON object on one line, for programs that read the events: "type" (the
// name above), the texts the player reads ("status", and "detail" when it holds text), the
// numbers of the kind ("done", "total", "speed" as whole bytes or files; "new_release", "shown",
// "playable") and for a failure a "failure" object with its kind, HTTP status, system error
// (number and name), transfer code, detail and file.
std::string eventJson(const Event& event);

} // namespace tarvo2
