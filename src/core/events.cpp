#include "core/events.h"

#include "core/display_text.h"

#include <cstdio>

namespace tarvo2 {

bool endsRun(EventKind kind)
{
    return kind == EventKind::Ready || kind == EventKind::PutOff || kind == EventKind::Failed;
}

bool endsLauncher(EventKind kind)
{
    return kind == EventKind::GameStarted || kind == EventKind::LauncherReplaced;
}

std::optional<std::string> statusLine(const Event& event)
{
    switch (event.kind) {
    case EventKind::RunStarted:
        return event.newRelease ? "Yeni güncelleme bulundu." : "Güncellemeler kontrol ediliyor…";
    case EventKind::CheckingFiles:
        return "Dosyalar kontrol ediliyor…";
    case EventKind::DownloadingFiles:
        return "Oyun dosyaları indiriliyor…";
    case EventKind::Ready:
        return "Oyun hazır.";
    case EventKind::PutOff:
        return "Oyun açık. Kapatınca güncelleme indirilecek.";
    case EventKind::Failed:
        return failureText(event.failure);
    case EventKind::DownloadingLauncher:
        return "Launcher'ın yeni sürümü indiriliyor…";
    case EventKind::InstallingLauncher:
        return "Launcher güncelleniyor…";
    case EventKind::CheckProgress:
    case EventKind::DownloadProgress:
    case EventKind::LauncherOffer:
    case EventKind::GameStarting:
    case EventKind::GameStarted:
    case EventKind::LauncherReplaced:
        break;
    }
    return std::nullopt;
}

std::optional<std::string> detailLine(const Event& event)
{
    switch (event.kind) {
    case EventKind::CheckProgress:
        // The counts are shown in the units of the download, as the display has always done.
        return progressDetail(event.done, event.total, -1);
    case EventKind::DownloadProgress:
        return progressDetail(event.done, event.total, event.speed);
    case EventKind::Ready:
        return event.line;
    default:
        break;
    }
    // A new status line clears the detail line below it.
    return statusLine(event) ? std::optional<std::string>(std::string()) : std::nullopt;
}

std::optional<double> barValue(const Event& event)
{
    switch (event.kind) {
    case EventKind::CheckProgress:
    case EventKind::DownloadProgress:
        return progressFraction(event.done, event.total);
    case EventKind::Ready:
        return 1.0;
    case EventKind::PutOff:
    case EventKind::DownloadingLauncher:
        return 0.0;
    default:
        return std::nullopt;
    }
}

const char* eventName(EventKind kind)
{
    switch (kind) {
    case EventKind::RunStarted:
        return "run-started";
    case EventKind::CheckingFiles:
        return "checking-files";
    case EventKind::CheckProgress:
        return "check-progress";
    case EventKind::DownloadingFiles:
        return "downloading-files";
    case EventKind::DownloadProgress:
        return "download-progress";
    case EventKind::Ready:
        return "ready";
    case EventKind::PutOff:
        return "put-off";
    case EventKind::Failed:
        return "failed";
    case EventKind::DownloadingLauncher:
        return "downloading-launcher";
    case EventKind::InstallingLauncher:
        return "installing-launcher";
    case EventKind::LauncherOffer:
        return "launcher-offer";
    case EventKind::GameStarting:
        return "game-starting";
    case EventKind::GameStarted:
        return "game-started";
    case EventKind::LauncherReplaced:
        return "launcher-replaced";
    }
    return "?";
}

std::string describeEvent(const Event& event)
{
    std::string text = eventName(event.kind);
    char numbers[96];
    switch (event.kind) {
    case EventKind::RunStarted:
        if (event.newRelease)
            text += " new-release";
        break;
    case EventKind::CheckProgress:
        std::snprintf(numbers, sizeof numbers, " %g/%g", event.done, event.total);
        text += numbers;
        break;
    case EventKind::DownloadProgress:
        std::snprintf(numbers, sizeof numbers, " %g/%g speed=%g", event.done, event.total, event.speed);
        text += numbers;
        break;
    case EventKind::Ready:
        text += " " + event.line;
        break;
    case EventKind::Failed:
        text += std::string(" ") + failureKindName(event.failure.kind) + ": " + failureText(event.failure);
        if (event.playable)
            text += " playable";
        break;
    case EventKind::LauncherOffer:
        text += event.shown ? " shown" : " hidden";
        break;
    default:
        break;
    }
    return text;
}

}  // namespace tarvo2
