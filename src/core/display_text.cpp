#include "core/display_text.h"

#include <cstdio>

namespace tarvo2 {

namespace {

std::string formatNumber(const char* format, double value)
{
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, format, value);
    if (n < 0)
        return {};
    if (size_t(n) < sizeof buffer)
        return std::string(buffer, size_t(n));
    // Huge values: format again into a buffer of the exact size.
    std::string out(size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, value);
    out.resize(size_t(n));
    return out;
}

}  // namespace

std::string sizeText(double bytes)
{
    // The thresholds look at the raw value: 999999999 bytes stay in MB and read "1000.0 MB".
    if (bytes >= 1000000000.0)
        return formatNumber("%.2f GB", bytes / 1000000000.0);
    if (bytes >= 1000000.0)
        return formatNumber("%.1f MB", bytes / 1000000.0);
    return formatNumber("%.0f KB", bytes / 1000.0);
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

}  // namespace tarvo2
