#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo2 {

// "%.2f GB" / "%.1f MB" / "%.0f KB" in powers of 1000, thresholds applied before formatting,
// always with a decimal point whatever the locale.
std::string sizeText(double bytes);
// The bar value for progress: done / total when total > 0, else 1.0 (not clamped).
double progressFraction(double done, double total);
// "%@ / %@  ·  %@/sn" when speed > 0, else "%@ / %@".
std::string progressDetail(double done, double total, double speed);
// A moment in local time as "<day> <Turkish month> HH:MM" ("3 Mart 09:05"), whatever locales are
// installed; none when the system cannot place it.
std::optional<std::string> dayAndTimeText(int64_t secondsSinceEpoch);

} // namespace tarvo2
