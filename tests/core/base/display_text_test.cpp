/*
 * Checks the text the player reads during an update: sizes, progress fractions and details, the
 * status, detail and bar for each event, and the order in which events reported from another
 * thread reach the host. The DisplayText suite takes a flag. When the flag is true, SetUp switches
 * to a Turkish locale and proves it took effect, so each formatting check runs once with a point
 * and once with a comma as the C library's decimal separator. The ReportedEvents tests drive a
 * Launcher against a fake host whose queued tasks run only when the test drains them.
 */
#include "core/base/display_text.h"
#include "core/events.h"
#include "core/launcher.h"
#include "support/fake_host.h"
#include "support/launcher_seam.h"
#include "support/turkish_locale.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

namespace tarvo2 {
namespace {

// Every text is checked in the C locale and again in the Turkish one, whose decimal comma must
// not reach the player's "1.5 MB/sn".
class DisplayText : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The false instance leaves the process locale alone, so turkish stays null.
        if (!GetParam())
            return;
        turkish = std::make_unique<test::TurkishLocale>();
        ASSERT_TRUE(turkish->active()) << turkish->error();
        // A formatted 1.5 must come out as "1,5". Without this probe, a locale that failed
        // silently would let the Turkish run pass while testing nothing.
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        ASSERT_STREQ(probe, "1,5") << "the Turkish locale did not take effect";
    }

    std::unique_ptr<test::TurkishLocale> turkish;
};

// The name generator gives each instance a readable suffix, as in
// Locales/DisplayText.HugeValuesAreFormattedWhole/Turkish.
INSTANTIATE_TEST_SUITE_P(Locales, DisplayText, ::testing::Values(false, true),
    [](const auto& info) { return std::string(info.param ? "Turkish" : "C"); });

TEST_P(DisplayText, SizeThresholdsApplyToTheRawValueBeforeFormatting)
{
    struct Row {
        double bytes;
        const char* text;
    };
    // The units are powers of 1000, with 0 decimals for KB, 1 for MB and 2 for GB. The unit is
    // picked from the raw byte count, so 999999 is 999.999 KB and prints as "1000 KB" rather than
    // moving up to MB. Negative counts are never promoted: -5000000 stays "-5000 KB", and -1 is
    // -0.001 KB, printed as "-0 KB".
    const std::vector<Row> rows = {
        { 0, "0 KB" },
        { 400, "0 KB" },
        { 500, "0 KB" }, // printf rounds half to even
        { 501, "1 KB" },
        { 1500, "2 KB" },
        { 999999, "1000 KB" },
        { 1000000, "1.0 MB" },
        { 1500000, "1.5 MB" },
        { 999999999, "1000.0 MB" },
        { 1000000000, "1.00 GB" },
        { 12345678901, "12.35 GB" },
        { 1234567890123, "1234.57 GB" }, // no thousands separator either
        { -1, "-0 KB" },
        { -2500, "-2 KB" },
        { -5000000, "-5000 KB" },
    };
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(sizeText(rows[i].bytes), rows[i].text) << "row " << i << ": " << rows[i].bytes;
}

// 1e300 bytes is 1e291 GB, so the text must be written out in plain digits, about 292 of them
// before the decimals, not in exponent form and not cut short.
TEST_P(DisplayText, HugeValuesAreFormattedWhole)
{
    std::string text = sizeText(1e300);
    EXPECT_GT(text.size(), 290u);
    EXPECT_EQ(text.substr(text.size() - 3), " GB");
}

TEST_P(DisplayText, ProgressFractionAndDetail)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double done, total, speed;
        double fraction;
        const char* detail;
    };
    // The fraction is done over total, with a total of 0 giving 1.0 and no clamp above 1. The
    // speed part appears only for a positive speed: 0, -1 and NaN all leave it out, while a speed
    // of 1 byte still shows as "0 KB/sn".
    const std::vector<Row> rows = {
        { 0, 0, 0, 1.0, "0 KB / 0 KB" },
        { 5000, 0, 0, 1.0, "5 KB / 0 KB" },
        { 500000, 1000000, 1500000, 0.5, "500 KB / 1.0 MB  \u00b7  1.5 MB/sn" },
        { 3000000, 2000000, 0, 1.5, "3.0 MB / 2.0 MB" }, // not clamped
        { 1, 4, -1, 0.25, "0 KB / 0 KB" },
        { 1, 4, nan, 0.25, "0 KB / 0 KB" },
        { 1500, 3000, -1, 0.5, "2 KB / 3 KB" }, // file counts shown as sizes
        { 0, 1000, 1, 0.0, "0 KB / 1 KB  \u00b7  0 KB/sn" },
        { 32000000, 56000000, 8000000, 32.0 / 56.0, "32.0 MB / 56.0 MB  \u00b7  8.0 MB/sn" },
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        // EXPECT_DOUBLE_EQ allows a few units of rounding, which the 32/56 row needs.
        EXPECT_DOUBLE_EQ(progressFraction(rows[i].done, rows[i].total), rows[i].fraction);
        EXPECT_EQ(progressDetail(rows[i].done, rows[i].total, rows[i].speed), rows[i].detail);
    }
}

// Events reported from any thread reach the host on the main thread, in the order reported.
TEST(ReportedEvents, ArriveOnTheMainThreadInOrder)
{
    test::FakeHost host;
    test::FakeClock clock;
    Launcher launcher(host, clock);
    // The busy checks below show that the launcher is busy in this phase until the queued failure
    // task runs.
    LauncherTestSeam::setPhase(launcher, Phase::Updating);

    // report and fail are called from a second thread; the host may see their effects only once
    // the queued tasks run.
    std::thread background([&] {
        launcher.report(Event::of(EventKind::CheckingFiles));
        launcher.report(Event::downloadProgress(500000, 1000000, 1500000));
        LauncherTestSeam::fail(launcher, Failure::of(FailureKind::GameStart, "Olmadı"));
    });
    // Joining first ensures all three calls have returned, so an empty event list can only mean
    // the work was queued.
    background.join();
    EXPECT_TRUE(host.events().empty()) << "nothing may arrive before the main thread runs";
    EXPECT_TRUE(launcher.busy()) << "busy is cleared by the queued failure task, not by the call";

    // drain runs the queued tasks on this thread, which acts as the main thread. The download
    // figures come out in exponent form, 1000000 as 1e+06, and the failure line joins the
    // GameStart sentence to the detail given.
    host.drain();
    EXPECT_EQ(host.events(),
        (std::vector<std::string> {
            "checking-files",
            "download-progress 500000/1e+06 speed=1.5e+06",
            "failed game-start: Oyun başlatılamadı: Olmadı",
        }));
    EXPECT_FALSE(launcher.busy());
}

TEST(ReportedEvents, EmptyFailureStillEndsTheRun)
{
    test::FakeHost host;
    test::FakeClock clock;
    Launcher launcher(host, clock);
    LauncherTestSeam::setPhase(launcher, Phase::Updating);
    LauncherTestSeam::fail(launcher, Failure::of(FailureKind::GameStart));
    host.drain();
    // The sentence keeps its trailing colon and space even when the detail is empty.
    EXPECT_EQ(host.events(), (std::vector<std::string> { "failed game-start: Oyun başlatılamadı: " }));
    EXPECT_FALSE(launcher.busy());
    EXPECT_FALSE(host.last(EventKind::Failed)->playable);
}

// What the player reads for each event: the status line, the detail line below it and the bar.
TEST(EventText, StatusDetailAndBarPerEvent)
{
    struct Row {
        Event event;
        std::optional<std::string> status;
        std::optional<std::string> detail;
        std::optional<double> bar;
    };
    // An empty string expects the line to be given as empty text, whereas std::nullopt expects no
    // value at all for that event.
    const std::string none;
    // Progress events give no status, only a detail and a bar. ready gives a full bar with the
    // version line, PutOff and DownloadingLauncher set the bar to 0, and the last four events give
    // nothing for any of the three.
    const std::vector<Row> rows = {
        { Event::runStarted(false), "Güncellemeler kontrol ediliyor…", none, std::nullopt },
        { Event::runStarted(true), "Yeni güncelleme bulundu.", none, std::nullopt },
        { Event::of(EventKind::CheckingFiles), "Dosyalar kontrol ediliyor…", none, std::nullopt },
        // File counts are shown in the units of the download.
        { Event::checkProgress(1500, 3000), std::nullopt, "2 KB / 3 KB", 0.5 },
        { Event::checkProgress(0, 0), std::nullopt, "0 KB / 0 KB", 1.0 },
        { Event::of(EventKind::VerifyingFiles), "Dosyalar doğrulanıyor…", none, std::nullopt },
        { Event::verifyProgress(1200000000, 2150000000, 1800000000), std::nullopt,
            "1.20 GB / 2.15 GB  \u00b7  1.80 GB/sn", 1200000000.0 / 2150000000.0 },
        { Event::verifyProgress(0, 0, 0), std::nullopt, "0 KB / 0 KB", 1.0 },
        { Event::of(EventKind::DownloadingFiles), "Oyun dosyaları indiriliyor…", none, std::nullopt },
        { Event::downloadProgress(500000, 1000000, 1500000), std::nullopt,
            "500 KB / 1.0 MB  \u00b7  1.5 MB/sn", 0.5 },
        { Event::downloadProgress(5000, 5000, 0), std::nullopt, "5 KB / 5 KB", 1.0 },
        { Event::ready("4", "1.2", std::nullopt), "Oyun hazır.", "Sürüm 4  \u00b7  Launcher 1.2", 1.0 },
        { Event::of(EventKind::PutOff), "Oyun açık. Kapatınca güncelleme indirilecek.", none, 0.0 },
        { Event::of(EventKind::WaitingForFolder),
            "Başka bir launcher bu oyun klasörünü güncelliyor; onun bitmesi bekleniyor…", none,
            std::nullopt },
        { Event::failed(Failure::status(404)), "Sunucuya ulaşılamadı: HTTP 404", none, std::nullopt },
        { Event::of(EventKind::DownloadingLauncher), "Launcher'ın yeni sürümü indiriliyor…", none, 0.0 },
        { Event::of(EventKind::InstallingLauncher), "Launcher güncelleniyor…", none, std::nullopt },
        { Event::launcherOffer(true), std::nullopt, std::nullopt, std::nullopt },
        { Event::of(EventKind::GameStarting), std::nullopt, std::nullopt, std::nullopt },
        { Event::of(EventKind::GameStarted), std::nullopt, std::nullopt, std::nullopt },
        { Event::of(EventKind::LauncherReplaced), std::nullopt, std::nullopt, std::nullopt },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(describeEvent(row.event));
        EXPECT_EQ(statusLine(row.event), row.status);
        EXPECT_EQ(detailLine(row.event), row.detail);
        EXPECT_EQ(barValue(row.event), row.bar);
    }
}

} // namespace
} // namespace tarvo2
