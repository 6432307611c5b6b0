#include "core/base/display_text.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace tarvo2 {

namespace {

// The Turkish month names, so that the date does not depend on which locales are installed.
constexpr const char* kTurkishMonths[12] = {
    "Ocak",
    "Şubat",
    "Mart",
    "Nisan",
    "Mayıs",
    "Haziran",
    "Temmuz",
    "Ağustos",
    "Eylül",
    "Ekim",
    "Kasım",
    "Aralık",
};

// Fixed-point with the given number of decimals, exactly as printf's "%.Nf" would give it in the
// C locale: the player's locale must not turn "1.5 MB" into "1,5 MB".
std::string fixed(double value, int decimals)
{
    // Room for the largest finite double written out in full.
    char buffer[400];
    const auto result
        = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return {};
    return std::string(buffer, result.ptr);
}

} // namespace

std::string sizeText(double bytes)
{
    // The thresholds look at the raw value: 999999999 bytes stay in MB and read "1000.0 MB".
    if (bytes >= 1000000000.0)
        return fixed(bytes / 1000000000.0, 2) + " GB";
    if (bytes >= 1000000.0)
        return fixed(bytes / 1000000.0, 1) + " MB";
    return fixed(bytes / 1000.0, 0) + " KB";
}

double progressFraction(double done, double total)
{
    return total > 0 ? done / total : 1.0;
}

std::string progressDetail(double done, double total, double speed)
{
    // A NaN speed compares false and so shows no speed part.
    if (speed > 0)
        return sizeText(done) + " / " + sizeText(total) + "  \u00b7  " + sizeText(speed) + "/sn";
    return sizeText(done) + " / " + sizeText(total);
}

std::optional<std::string> dayAndTimeText(int64_t secondsSinceEpoch)
{
    time_t seconds = time_t(secondsSinceEpoch);
    struct tm local { };
    if (!localtime_r(&seconds, &local) || local.tm_mon < 0 || local.tm_mon > 11)
        return std::nullopt;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%d %s %02d:%02d", local.tm_mday, kTurkishMonths[local.tm_mon],
        local.tm_hour, local.tm_min);
    return std::string(buffer);
}

} // namespace tarvo2
