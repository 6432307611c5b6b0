/*
 * Turns the engine's events into what hosts show and record: the Turkish status and detail lines,
 * the progress bar's value, a stable English name, a one-line description and a one-line JSON
 * object. statusLine decides whether an event changes the status line, and detailLine falls back
 * on it to clear the detail line under a new status. eventJson reuses statusLine and detailLine,
 * so its texts match what the player reads. It writes them through a small writer that keeps
 * members in call order.
 */
#include "core/events.h"

#include "core/base/display_text.h"
#include "core/base/json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tarvo2 {

namespace {

// "Sürüm <release>  ·  Launcher <version>", and "  ·  Son güncelleme <when>" when known, and the
// next release's pre-load: "  ·  Ön yükleme %42" while it comes, "  ·  Sonraki sürüm hazır" once
// it is whole, with " (20 Aralık 13:00)" when it opens at a known time (local time).
std::string readyDetail(const Event& event)
{
    std::string line = "Sürüm " + event.release + "  ·  Launcher " + event.launcherVersion;
    // Nothing is added when lastUpdate is unknown or dayAndTimeText yields no text for it.
    if (const std::optional<std::string> when
        = event.lastUpdate ? dayAndTimeText(*event.lastUpdate) : std::nullopt)
        line += "  ·  Son güncelleme " + *when;
    switch (event.preload) {
    case PreloadState::None:
        break;
    case PreloadState::Downloading:
        line += "  ·  Ön yükleme %" + std::to_string(event.preloadPercent);
        break;
    case PreloadState::Complete:
        line += "  ·  Sonraki sürüm hazır";
        // The opening time is shown only once the pre-load is complete; while it downloads only
        // the percent appears, even when opens is set.
        if (const std::optional<std::string> opens
            = event.opens ? dayAndTimeText(*event.opens) : std::nullopt)
            line += " (" + *opens + ")";
        break;
    }
    return line;
}

} // namespace

bool endsRun(EventKind kind)
{
    // Preload and WaitingForFolder do not end a run: the first follows a ready game, the second
    // waits inside the run.
    return kind == EventKind::Ready || kind == EventKind::PutOff || kind == EventKind::Failed;
}

bool endsLauncher(EventKind kind)
{
    return kind == EventKind::GameStarted || kind == EventKind::LauncherReplaced;
}

bool isProgress(EventKind kind)
{
    return kind == EventKind::CheckProgress || kind == EventKind::VerifyProgress
        || kind == EventKind::DownloadProgress;
}

std::optional<std::string> statusLine(const Event& event)
{
    // Each kind is named and there is no default, so the compiler's switch warning can flag a kind
    // missing from this switch; the kinds at the end return nullopt and leave the status line as
    // it is.
    switch (event.kind) {
    case EventKind::RunStarted:
        return event.newRelease ? "Yeni güncelleme bulundu." : "Güncellemeler kontrol ediliyor…";
    case EventKind::CheckingFiles:
        return "Dosyalar kontrol ediliyor…";
    case EventKind::VerifyingFiles:
        return "Dosyalar doğrulanıyor…";
    case EventKind::DownloadingFiles:
        return "Oyun dosyaları indiriliyor…";
    case EventKind::Ready:
        return "Oyun hazır.";
    case EventKind::PutOff:
        return "Oyun açık. Kapatınca güncelleme indirilecek.";
    case EventKind::WaitingForFolder:
        return "Başka bir launcher bu oyun klasörünü güncelliyor; onun bitmesi bekleniyor…";
    case EventKind::Failed:
        return failureText(event.failure);
    case EventKind::DownloadingLauncher:
        return "Launcher'ın yeni sürümü indiriliyor…";
    case EventKind::InstallingLauncher:
        return "Launcher güncelleniyor…";
    case EventKind::CheckProgress:
    case EventKind::VerifyProgress:
    case EventKind::DownloadProgress:
    case EventKind::LauncherOffer:
    case EventKind::GameStarting:
    case EventKind::GameStarted:
    case EventKind::LauncherReplaced:
    case EventKind::Preload:
        break;
    }
    return std::nullopt;
}

std::optional<std::string> detailLine(const Event& event)
{
    switch (event.kind) {
    case EventKind::CheckProgress:
        // File counts go through the byte format of the download's line, so that the line keeps one
        // form through the whole run.
        return progressDetail(event.done, event.total, -1);
    case EventKind::VerifyProgress:
    case EventKind::DownloadProgress:
        return progressDetail(event.done, event.total, event.speed);
    case EventKind::Ready:
    case EventKind::Preload:
        // Preload carries the ready event's values, so it rebuilds the whole ready line with its
        // new pre-load part.
        return readyDetail(event);
    default:
        break;
    }
    // A new status line clears the detail line below it.
    return statusLine(event) ? std::optional<std::string>(std::string()) : std::nullopt;
}

// The bar gets a fraction for progress kinds (250 of 1000 gives 0.25, and a total of 0 gives 1).
// It is full on Ready and empty on PutOff and DownloadingLauncher. Every other kind gets nullopt,
// which leaves the bar as it is.
std::optional<double> barValue(const Event& event)
{
    switch (event.kind) {
    case EventKind::CheckProgress:
    case EventKind::VerifyProgress:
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
    case EventKind::VerifyingFiles:
        return "verifying-files";
    case EventKind::VerifyProgress:
        return "verify-progress";
    case EventKind::DownloadingFiles:
        return "downloading-files";
    case EventKind::DownloadProgress:
        return "download-progress";
    case EventKind::Ready:
        return "ready";
    case EventKind::PutOff:
        return "put-off";
    case EventKind::WaitingForFolder:
        return "waiting-for-folder";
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
    case EventKind::Preload:
        return "preload";
    }
    // Reached only by a value outside the named kinds.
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
        // %g keeps six significant digits, so 1234567 bytes read 1.23457e+06 here; the JSON form
        // gives exact whole numbers.
        std::snprintf(numbers, sizeof numbers, " %g/%g", event.done, event.total);
        text += numbers;
        break;
    case EventKind::VerifyProgress:
    case EventKind::DownloadProgress:
        std::snprintf(numbers, sizeof numbers, " %g/%g speed=%g", event.done, event.total, event.speed);
        text += numbers;
        break;
    case EventKind::Ready:
    case EventKind::Preload:
        text += " " + readyDetail(event);
        break;
    case EventKind::Failed:
        text += std::string(" ") + failureKindName(event.failure.kind) + ": " + failureText(event.failure);
        // The playable mark is appended after the kind's name and the failure's text, so a reader
        // can tell whether the game may start again.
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

namespace {

// A JSON object written member by member, in the order given.
class JsonLine {
public:
    JsonLine& text(const char* key, std::string_view value)
    {
        member(key);
        appendJsonString(m_out, value);
        return *this;
    }
    // A count of bytes or files: rounded to a whole number; what is not a finite, non-negative
    // number is 0.
    JsonLine& count(const char* key, double value)
    {
        member(key);
        // NaN, infinity, negatives and 0 all become 0; 1234.5 rounds away from zero to 1235, and
        // %.0f prints it without a fraction.
        const double whole = std::isfinite(value) && value > 0 ? std::round(value) : 0;
        char number[32];
        std::snprintf(number, sizeof number, "%.0f", whole);
        m_out += number;
        return *this;
    }
    JsonLine& integer(const char* key, long long value)
    {
        member(key);
        m_out += std::to_string(value);
        return *this;
    }
    JsonLine& flag(const char* key, bool value)
    {
        member(key);
        m_out += value ? "true" : "false";
        return *this;
    }
    JsonLine& object(const char* key, const JsonLine& inner)
    {
        member(key);
        m_out += inner.finished();
        return *this;
    }
    // Returns a copy with the closing brace, leaving m_out open, so an inner object can be
    // finished into its outer one while both stay usable.
    std::string finished() const { return m_out + '}'; }

private:
    void member(const char* key)
    {
        // More than the opening brace means a member is already written, so commas come only
        // between members.
        m_out += m_out.size() > 1 ? "," : "";
        appendJsonString(m_out, key);
        m_out += ':';
    }

    std::string m_out = "{";
};

} // namespace

std::string eventJson(const Event& event)
{
    JsonLine line;
    // Members appear in call order: type, then status, detail, and the kind's own values.
    line.text("type", eventName(event.kind));
    if (std::optional<std::string> status = statusLine(event))
        line.text("status", *status);
    // detailLine's empty string, which clears the detail line, is left out, so "detail" always
    // holds text.
    if (std::optional<std::string> detail = detailLine(event); detail && !detail->empty())
        line.text("detail", *detail);
    switch (event.kind) {
    case EventKind::RunStarted:
        line.flag("new_release", event.newRelease);
        break;
    case EventKind::CheckProgress:
        line.count("done", event.done).count("total", event.total);
        break;
    case EventKind::VerifyProgress:
    case EventKind::DownloadProgress:
        line.count("done", event.done).count("total", event.total).count("speed", event.speed);
        break;
    case EventKind::LauncherOffer:
        line.flag("shown", event.shown);
        break;
    case EventKind::Preload:
        line.text("preload",
                event.preload == PreloadState::Complete          ? "complete"
                    : event.preload == PreloadState::Downloading ? "downloading"
                                                                 : "none")
            .integer("percent", event.preloadPercent);
        // The percent is always written, opens only when known.
        if (event.opens)
            line.integer("opens", *event.opens);
        break;
    case EventKind::Failed: {
        const Failure& failure = event.failure;
        // A system error of 0 means none and gets an empty name; otherwise strerrorname_np gives
        // the constant's name, or nullptr for a number it does not know, which also writes an
        // empty name.
        const char* errorName = failure.systemError ? strerrorname_np(failure.systemError) : nullptr;
        JsonLine inner;
        inner.text("kind", failureKindName(failure.kind))
            .integer("http_status", failure.httpStatus)
            .integer("system_error", failure.systemError)
            .text("system_error_name", errorName ? errorName : "")
            .integer("transport_code", failure.transportCode)
            .text("detail", failure.detail)
            .text("file", failure.file);
        // The failure object is written whole, its own braces included, as the last member of the
        // line.
        line.flag("playable", event.playable).object("failure", inner);
        break;
    }
    default:
        break;
    }
    return line.finished();
}

} // namespace tarvo2
