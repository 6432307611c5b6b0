#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tarvo2 {

// Where a window of `size` (its frame included) goes on a screen whose free area (without panels
// and docks) is `area`: centred in it; along a side where it does not fit, at the area's left or
// top edge, so that its title bar and menus stay reachable and the rest runs off the far side.
QPoint windowPosition(const QRect& area, const QSize& size);

// The scale at which content of `content` size fits a screen's free area `area` when the window
// adds `around` to it (its frame and menu bar, which keep their size): 1 when it fits as it is,
// otherwise the largest scale below 1 at which it does, so that every control stays on the screen.
// Never below kMinimumContentScale, where the texts would no longer be readable.
constexpr double kMinimumContentScale = 0.5;
double contentScale(const QRect& area, const QSize& around, const QSize& content);

} // namespace tarvo2
