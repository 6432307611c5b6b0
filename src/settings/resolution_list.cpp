/*
 * Turns sizes into "W × H" titles and back, and builds the resolution pop-up's items and
 * selection. parseResolution reads a title through leadingNumber and ignores anything after each
 * number, so a title carrying the fit note still matches its size; indexOfResolution and
 * fillSettingsPick both depend on that when they look a size up among titles. displayModesFrom
 * filters and orders the display's modes, and sizeBefore gives every list its order. Apart from
 * the built-in table, which is built on first use, no state is kept between calls.
 */
#include "settings/resolution_list.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tarvo2 {

namespace {

// The separator is matched as a byte string: the spaces on both sides are part of it, so
// "1024×768" without spaces has no separator and parses as 0 × 0.
constexpr std::string_view kTimes = " \u00D7 ";

// Optional leading spaces or tabs and sign, digits with an optional fraction; 0 without digits.
double leadingNumber(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool negative = false;
    // std::from_chars does not accept a leading plus, so the sign is taken off here and applied to
    // the result at the end.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    // Integer and fraction digits are counted together, so ".5" reads as 0.5 and "5." as 5, while
    // a lone "-" or "." reads as 0.
    size_t digits = i - start;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const size_t fractionStart = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        digits += i - fractionStart;
    }
    if (digits == 0)
        return 0;
    double value = 0;
    // The slice stops at the first character that is neither a digit nor the one dot, so "1e3"
    // reads as 1, not 1000.
    const std::string_view number = s.substr(start, i - start);
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    // A run of digits too large for a double, say 400 nines, becomes infinity rather than 0;
    // truncateToInt64 later saturates it.
    if (result.ec == std::errc::result_out_of_range)
        value = std::numeric_limits<double>::infinity();
    else if (result.ec != std::errc())
        value = 0;
    return negative ? -value : value;
}

} // namespace

bool sizeBefore(const Size& a, const Size& b)
{
    // Equal sizes compare false both ways, so stable_sort keeps their input order; 1920 × 1200
    // comes before 1920 × 1080, which comes before 1680 × 1050.
    if (a.w != b.w)
        return a.w > b.w;
    return a.h > b.h;
}

const std::array<std::pair<int32_t, int32_t>, 16>& builtInResolutions()
{
    static const std::array<std::pair<int32_t, int32_t>, 16> sizes = { {
        { 1024, 768 },
        { 1152, 864 },
        { 1280, 720 },
        { 1280, 800 },
        { 1280, 960 },
        { 1366, 768 },
        { 1440, 900 },
        { 1600, 900 },
        { 1680, 1050 },
        { 1920, 1080 },
        { 1920, 1200 },
        { 2048, 1152 },
        { 2560, 1440 },
        { 2560, 1600 },
        { 3200, 1800 },
        { 3840, 2160 },
    } };
    return sizes;
}

std::vector<Size> fallbackDisplayModes()
{
    // Already in sizeBefore order, and every entry is at least 800 × 600, the limit
    // displayModesFrom applies.
    return { { 1920, 1080 }, { 1440, 900 }, { 1280, 800 }, { 1024, 768 } };
}

std::string resolutionTitle(const Size& size)
{
    char buf[700]; // room for "%.0f" of the largest double, twice
    // "%.0f" rounds, so a width of 1365.6 prints as "1366".
    std::snprintf(buf, sizeof buf, "%.0f \u00D7 %.0f", size.w, size.h);
    return buf;
}

Size parseResolution(std::string_view title)
{
    const size_t at = title.find(kTimes);
    if (at == std::string_view::npos)
        return {};
    const std::string_view first = title.substr(0, at);
    const std::string_view second = title.substr(at + kTimes.size());
    // A second separator makes the title unreadable: "1 × 2 × 3" gives 0 × 0.
    if (second.find(kTimes) != std::string_view::npos)
        return {};
    return { leadingNumber(first), leadingNumber(second) };
}

int64_t truncateToInt64(double value)
{
    if (std::isnan(value))
        return 0;
    // 2^63 is exact as a double; everything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    // Casting a double outside the int64_t range is undefined, so both ends are checked first;
    // -2^63 is exactly the minimum, so returning it there loses nothing. Inside the range the cast
    // drops the fraction towards zero: 1366.9 gives 1366, -2.5 gives -2.
    if (value >= kLimit)
        return std::numeric_limits<int64_t>::max();
    if (value <= -kLimit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

std::vector<Size> displayModesFrom(const std::vector<Size>& rawModes)
{
    std::vector<Size> modes;
    for (const Size& mode : rawModes) {
        // Equality is exact in both dimensions, and the first occurrence of a size is the one
        // kept; 799 × 600 is dropped.
        if (mode.w >= 800 && mode.h >= 600 && std::find(modes.begin(), modes.end(), mode) == modes.end())
            modes.push_back(mode);
    }
    // This happens for an empty input too, as well as when every mode is below 800 × 600 or there
    // were none to begin with.
    if (modes.empty())
        modes = fallbackDisplayModes();
    std::stable_sort(modes.begin(), modes.end(), sizeBefore);
    return modes;
}

int indexOfResolution(const std::vector<std::string>& titles, const Size& size)
{
    for (size_t i = 0; i < titles.size(); ++i) {
        if (parseResolution(titles[i]) == size)
            return int(i);
    }
    return -1;
}

Size noScreenFit()
{
    constexpr double kMax = std::numeric_limits<double>::max();
    return { kMax, kMax };
}

bool isNoScreenFit(const Size& fit)
{
    // Anything that is not a real finite size (the marker itself, infinity, NaN) means that
    // there is no screen to measure.
    constexpr double kMax = std::numeric_limits<double>::max();
    // One unusable dimension is enough: a fit of 1920 × max counts as no screen.
    return !(fit.w < kMax && fit.h < kMax);
}

SettingsPick fillSettingsPick(bool windowed, const Size& fit, const std::string& settingsCurrent,
    const std::optional<std::string>& remembered, const std::vector<Size>& displayModes)
{
    // A remembered title may carry the fit note; it still parses to its plain size.
    const Size keep = parseResolution(remembered ? *remembered : settingsCurrent);
    const bool noScreen = isNoScreenFit(fit);

    SettingsPick pick;
    if (windowed) {
        std::vector<Size> candidates;
        std::optional<Size> fitEntry;
        if (!noScreen) {
            // Flooring keeps the fit entry inside the screen: a fit of 1365.5 × 767.4 becomes 1365
            // × 767.
            const Size floored { std::floor(fit.w), std::floor(fit.h) };
            if (floored.w >= 800 && floored.h >= 600) {
                fitEntry = floored;
                candidates.push_back(floored);
            }
        }
        for (const auto& [w, h] : builtInResolutions()) {
            const Size size { double(w), double(h) };
            const bool fits = noScreen || (size.w <= fit.w && size.h <= fit.h);
            // Comparing against an empty optional is always unequal. When the fit equals a
            // built-in size, for example 1920 × 1080, only the noted fit entry is listed, not a
            // second plain one.
            if (fits && size != fitEntry)
                candidates.push_back(size);
        }
        std::stable_sort(candidates.begin(), candidates.end(), sizeBefore);
        for (const Size& size : candidates)
            pick.titles.push_back(resolutionTitle(size) + (size == fitEntry ? kFitNote : ""));
    } else {
        // Full-screen mode takes displayModes as given, without filtering or sorting them again.
        for (const Size& size : displayModes)
            pick.titles.push_back(resolutionTitle(size));
    }

    const Size current = parseResolution(settingsCurrent);
    const bool currentFits = noScreen || (current.w <= fit.w && current.h <= fit.h);
    // The file's own text goes first, outside the size order, and only when it parses to a width
    // above 0. Example: file 1000 × 700, window mode, fit 1920 × 1080: it is not in the table, it
    // fits, so "1000 × 700" becomes item 0. Full screen inserts it even if larger than the screen.
    if ((!windowed || currentFits) && current.w > 0 && indexOfResolution(pick.titles, current) < 0)
        pick.titles.insert(pick.titles.begin(), settingsCurrent);

    // For example, window mode with a fit of 790 × 590 and an unreadable file size offers neither
    // a fit entry nor any built-in size.
    if (pick.titles.empty())
        pick.titles.push_back("1024 \u00D7 768");

    // indexOfResolution gives -1 when the kept size is not offered, which max turns into the first
    // item.
    pick.selectedIndex = std::max(indexOfResolution(pick.titles, keep), 0);
    return pick;
}

} // namespace tarvo2
