#pragma once

#include <string>

namespace tarvo2 {

// "%.2f GB" / "%.1f MB" / "%.0f KB" in powers of 1000, thresholds applied before formatting,
// always with a decimal point whatever the locale.
std::string sizeText(double bytes);
// The bar value for progress: done / total when total > 0, else 1.0 (not clamped).
double progressFraction(double done, double total);
// "%@ / %@  ·  %@/sn" when speed > 0, else "%@ / %@".
std::string progressDetail(double done, double total, double speed);

// The colour of failure texts, RGB 0..1.
inline constexpr double kFailureRed = 1.0, kFailureGreen = 0.45, kFailureBlue = 0.4;

} // namespace tarvo2
