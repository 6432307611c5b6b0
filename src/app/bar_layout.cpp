/*
 * Lays out a status bar in bottom-left-origin coordinates and converts frames to and from top-left
 * origin. The conversion mirrors y within the content height and is its own inverse: height 100, y
 * 66, h 22 gives y 12 and back.
 */
#include "app/bar_layout.h"

#include <algorithm>
#include <cmath>

namespace tarvo2 {

TopLeftRect toTopLeft(const BarRect& frame, double contentHeight)
{
    return { frame.x, contentHeight - frame.y - frame.h, frame.w, frame.h };
}

BarRect fromTopLeft(const TopLeftRect& frame, double contentHeight)
{
    return { frame.x, contentHeight - frame.y - frame.h, frame.w, frame.h };
}

double splitButtonWidth(double menuWidth)
{
    // Rounds up and keeps at least 160: menu width 120.3 gives 160, 200.2 gives 201.
    return std::max(160.0, std::ceil(menuWidth));
}

BarFrames initialBarFrames(double menuWidth, double linkWidth, double linkHeight)
{
    const double w = splitButtonWidth(menuWidth);
    BarFrames f;
    f.status = { 28, 66, 590, 22 };
    f.detail = { 28, 16, 590, 18 };
    f.bar = { 28, 40, 590, 18 };
    // Play ends at 892 where menu starts, so both together span w.
    f.play = { 932 - w, 28, w - 40, 52 };
    f.menu = { 892, 28, 40, 52 };
    f.retry = { f.play.x - 136, 34, 120, 40 };
    f.link = { 0, 0, linkWidth, linkHeight };
    return f;
}

void layoutBar(BarFrames& f)
{
    // Text columns end 24 left of retry, or of play when retry is hidden.
    const BarRect& anchor = f.retryHidden ? f.play : f.retry;
    const double right = anchor.x - 24;
    for (BarRect* r : { &f.status, &f.bar, &f.detail })
        r->w = right - r->x;
    f.link.x = right - f.link.w;
    f.link.y = f.status.y + f.status.h / 2 - f.link.h / 2;
    if (f.linkHidden)
        return;
    // With w 160, retry at 636 and link width 100: right is 612, link x 512, status width 472.
    f.status.w = f.link.x - 12 - f.status.x;
}

} // namespace tarvo2
