#include "app/window_placement.h"

#include <algorithm>

namespace tarvo2 {

QPoint windowPosition(const QRect& area, const QSize& size)
{
    return { area.x() + std::max(0, (area.width() - size.width()) / 2),
        area.y() + std::max(0, (area.height() - size.height()) / 2) };
}

} // namespace tarvo2
