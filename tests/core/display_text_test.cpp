/*
 * Checks that the size, progress and speed texts come out the same in the C locale and in the
 * Turkish one. It also checks that display calls on a Launcher made from another thread only reach
 * the host once its main thread drains the queued tasks, and then in call order. Each test builds
 * its own FakeHost and FakeClock, and the host records every visible change as one string event.
 */
#include "core/display_text.h"
#include "core/launcher.h"
#include "support/fake_host.h"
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
    // With the false parameter the test keeps the process locale. With true it installs the
    // Turkish locale, held for the test's life by the member. It then proves through snprintf that
    // 1.5 prints as "1,5", so a pass in that run shows the formatting under test does not follow
    // the C library's decimal point.
    void SetUp() override
    {
        if (!GetParam())
            return;
        turkish = std::make_unique<test::TurkishLocale>();
        ASSERT_TRUE(turkish->active()) << turkish->error();
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        ASSERT_STREQ(probe, "1,5") << "the Turkish locale did not take effect";
    }

    std::unique_ptr<test::TurkishLocale> turkish;
};

// Every TEST_P runs twice, and the name generator gives the runs the suffixes "C" and "Turkish".
INSTANTIATE_TEST_SUITE_P(Locales, DisplayText, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Turkish" : "C"); });

TEST_P(DisplayText, SizeThresholdsApplyToTheRawValueBeforeFormatting)
{
    struct Row {
        double bytes;
        const char* text;
    };
    // Units are decimal: below 1000000 bytes the text is whole KB, below 1e9 it is MB with one
    // decimal, above that GB with two. The choice is made on the raw bytes, so 999999 stays KB and
    // rounds to "1000 KB" instead of becoming "1.0 MB". Negative sizes keep their sign, even when
    // they round to zero.
    const std::vector<Row> rows = {
        {0, "0 KB"},
        {400, "0 KB"},
        {500, "0 KB"},  // printf rounds half to even
        {501, "1 KB"},
        {1500, "2 KB"},
        {999999, "1000 KB"},
        {1000000, "1.0 MB"},
        {1500000, "1.5 MB"},
        {999999999, "1000.0 MB"},
        {1000000000, "1.00 GB"},
        {12345678901, "12.35 GB"},
        {1234567890123, "1234.57 GB"},  // no thousands separator either
        {-1, "-0 KB"},
        {-2500, "-2 KB"},
        {-5000000, "-5000 KB"},
    };
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(sizeText(rows[i].bytes), rows[i].text) << "row " << i << ": " << rows[i].bytes;
}

TEST_P(DisplayText, HugeValuesAreFormattedWhole)
{
    // 1e300 bytes is 1e291 GB, printed with all its digits rather than in exponent form, hence
    // more than 290 characters.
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
    // The fraction is done/total, 1.0 when total is 0, and it may pass 1. The speed part is added
    // only for a positive speed: 0, -1 and NaN leave it out, while 1 byte per second shows as "0
    // KB/sn". Example: 500000 of 1000000 gives 0.5 and "500 KB / 1.0 MB".
    const std::vector<Row> rows = {
        {0, 0, 0, 1.0, "0 KB / 0 KB"},
        {5000, 0, 0, 1.0, "5 KB / 0 KB"},
        {500000, 1000000, 1500000, 0.5, "500 KB / 1.0 MB  \u00b7  1.5 MB/sn"},
        {3000000, 2000000, 0, 1.5, "3.0 MB / 2.0 MB"},  // not clamped
        {1, 4, -1, 0.25, "0 KB / 0 KB"},
        {1, 4, nan, 0.25, "0 KB / 0 KB"},
        {1500, 3000, -1, 0.5, "2 KB / 3 KB"},           // file counts shown as sizes
        {0, 1000, 1, 0.0, "0 KB / 1 KB  \u00b7  0 KB/sn"},
        {32000000, 56000000, 8000000, 32.0 / 56.0, "32.0 MB / 56.0 MB  \u00b7  8.0 MB/sn"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_DOUBLE_EQ(progressFraction(rows[i].done, rows[i].total), rows[i].fraction);
        EXPECT_EQ(progressDetail(rows[i].done, rows[i].total, rows[i].speed), rows[i].detail);
    }
}

// The display operations queue their change and apply it on the main thread in call order.
TEST(DisplayOperations, ApplyOnTheMainThreadInCallOrder)
{
    test::FakeHost host;
    test::FakeClock clock;
    Launcher launcher(host, clock);
    launcher.setBusy(true);

    std::thread background([&] {
        launcher.setStatus("Bir", std::nullopt);
        launcher.progress(500000, 1000000, 1500000);
        launcher.fail(Failure::of(FailureKind::GameStart, "Olmadı"));
    });
    background.join();
    // The background thread has already been joined, so every call has returned by now; only their
    // queued tasks are still pending.
    EXPECT_TRUE(host.events().empty()) << "nothing may change before the main thread runs";
    EXPECT_TRUE(launcher.busy()) << "busy is cleared by the queued failure task, not by the call";

    // drain runs the queued tasks on this thread, which stands in for the main thread. setStatus
    // with no detail clears the detail line. progress sets the bar and then the detail. fail
    // writes the prefixed cause, colours it, clears the detail, shows retry, lays out and clears
    // busy.
    host.drain();
    EXPECT_EQ(host.events(), (std::vector<std::string>{
                                 "status: Bir", "detail: ",
                                 "bar: 0.5", "detail: 500 KB / 1.0 MB  \u00b7  1.5 MB/sn",
                                 "status: Oyun başlatılamadı: Olmadı", "color: failure", "detail: ", "retry: shown", "layout",
                             }));
    EXPECT_FALSE(launcher.busy());
}

TEST(DisplayOperations, EmptyFailureStillShowsRetryAndClearsBusy)
{
    test::FakeHost host;
    test::FakeClock clock;
    Launcher launcher(host, clock);
    launcher.setBusy(true);
    // Even with both parts absent, setStatus still emits an empty status and an empty detail.
    launcher.setStatus(std::nullopt, std::nullopt);
    launcher.fail(Failure::of(FailureKind::GameStart));
    host.drain();
    EXPECT_EQ(host.events(), (std::vector<std::string>{"status: ", "detail: ", "status: Oyun başlatılamadı: ", "color: failure",
                                                       "detail: ", "retry: shown", "layout"}));
    EXPECT_FALSE(launcher.busy());
    EXPECT_FALSE(host.play);
}

}  // namespace
}  // namespace tarvo2
