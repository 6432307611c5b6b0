#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tarvo2 {

// Where a window of `size` (its frame included) goes on a screen whose free area (without panels
// and docks) is `area`: centred in it; along a side where it does not fit, at the area's left or
// top edge, so that its title bar and menus stay reachable and the rest runs off the far side.
QPoint windowPosition(const QRect& area, const QSize& size);

} // namespace tarvo2
