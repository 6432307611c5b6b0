#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo2 {

// The list logic of the display settings dialog, free of any window system: the dialog asks the
// platform for the display modes and the window fit, and this decides what the pop-up offers.

// A size in pixels; equal only when both dimensions are exactly equal.
struct Size {
    double w = 0;
    double h = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// The order of every list: wider first, equal widths taller first.
bool sizeBefore(const Size& a, const Size& b);

// The window sizes the dialog knows, in table order.
const std::array<std::pair<int32_t, int32_t>, 16>& builtInResolutions();

// The modes offered when the display lists none.
std::vector<Size> fallbackDisplayModes();

// "W × H" with the multiplication sign U+00D7, both numbers rounded to whole ones.
std::string resolutionTitle(const Size& size);

// The note that marks the entry that fills the screen.
inline constexpr const char* kFitNote = "  (ekrana sığdır)";

// Reads "W × H": split at " × "; with exactly two pieces, the leading decimal number of each
// (text after it, like the fit note, is ignored); otherwise 0 × 0.
Size parseResolution(std::string_view title);

// A title's number turned into a whole number by dropping the fraction; values beyond the
// 64-bit range saturate, and NaN gives 0.
int64_t truncateToInt64(double value);

// The full-screen sizes from the modes the display lists: at least 800 × 600, each size once,
// the fallback modes when none is left, in size order.
std::vector<Size> displayModesFrom(const std::vector<Size>& rawModes);

// The index of the first title that parses to size, or -1.
int indexOfResolution(const std::vector<std::string>& titles, const Size& size);

// The window fit that stands for "no screen": the largest finite value in both dimensions.
Size noScreenFit();
bool isNoScreenFit(const Size& fit);

struct SettingsPick {
    std::vector<std::string> titles;
    int selectedIndex = 0;
};

// The pop-up's items and selection.
// windowed: the window-mode checkbox; fit: the largest window content on the screen
// (noScreenFit() without a screen); settingsCurrent: the size read from the file as "W × H";
// remembered: the title selected before the refill, or nullopt on the first fill (then
// settingsCurrent is what gets selected); displayModes: as from displayModesFrom.
//
// Window mode offers the fit (floored, with the fit note) when it is at least 800 × 600 and the
// built-in sizes that fit; full screen offers the display modes. The file's own size is put on
// top when it is not offered, is wider than 0 and (in window mode) fits. Without any item the
// list is "1024 × 768". The remembered size is selected when offered, else the first item.
// Without a screen, window mode offers every built-in size and no fit entry.
SettingsPick fillSettingsPick(bool windowed, const Size& fit, const std::string& settingsCurrent,
    const std::optional<std::string>& remembered, const std::vector<Size>& displayModes);

} // namespace tarvo2
