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

} // namespace tarvo2
