#pragma once

namespace tarvo2 {

// A frame in the window content's own coordinates: origin at the bottom-left corner, y growing
// upwards, in points.
struct BarRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;

    double right() const { return x + w; }
    bool operator==(const BarRect&) const = default;
};

// The same frame with Qt's top-left origin, for a content area of the given height.
struct TopLeftRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool operator==(const TopLeftRect&) const = default;
};

inline constexpr double kContentWidth = 960;
inline constexpr double kContentHeight = 560;

TopLeftRect toTopLeft(const BarRect& frame, double contentHeight = kContentHeight);
BarRect fromTopLeft(const TopLeftRect& frame, double contentHeight = kContentHeight);

// The width of the split play/menu button for a more menu that needs `menuWidth` points: the
// width rounded up to a whole point and at least 160.
double splitButtonWidth(double menuWidth);

// The frames of the bottom bar's controls and which of them are hidden.
struct BarFrames {
    BarRect status;
    BarRect detail;
    BarRect bar;
    BarRect play;
    BarRect menu;
    BarRect retry;
    BarRect link;
    bool retryHidden = true;
    bool linkHidden = true;
};

// The frames as the window is built, before the first layout: the split button ends at x = 932,
// the retry button ends 16 points left of the play button, the link has its fitted size.
BarFrames initialBarFrames(double menuWidth, double linkWidth, double linkHeight);

// Fits the status, detail and bar widths to the visible buttons and places the update link on the
// status line. Works on the current frames, so running it again changes nothing.
void layoutBar(BarFrames& frames);

} // namespace tarvo2
