/*
 * Places a window centred in a screen's free area and finds the scale that fits its content there,
 * keeping the frame and menu bar at full size.
 */
#include "app/window_placement.h"

#include <algorithm>

namespace tarvo2 {

QPoint windowPosition(const QRect& area, const QSize& size)
{
    // Example: area width 1920 and window width 2000 give (−80)/2, clamped to 0, so the window
    // starts at the area's left edge.
    return { area.x() + std::max(0, (area.width() - size.width()) / 2),
        area.y() + std::max(0, (area.height() - size.height()) / 2) };
}

double contentScale(const QRect& area, const QSize& around, const QSize& content)
{
    if (content.isEmpty())
        return 1;
    const double across = double(area.width() - around.width()) / content.width();
    const double down = double(area.height() - around.height()) / content.height();
    // Example: area 1280×720, around 20×60, content 1600×900 give across 0.7875 and down 0.733, so
    // the scale is 0.733.
    return std::clamp(std::min(across, down), kMinimumContentScale, 1.0);
}

} // namespace tarvo2
