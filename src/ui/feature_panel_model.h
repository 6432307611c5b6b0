#pragma once

#include <string>

#include "ui/feature_catalogue.h"

namespace tarvo2 {

// A rectangle in the panel's coordinates: origin top-left, y growing downward, in points.
struct PanelRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double right() const { return x + width; }
    double bottom() const { return y + height; }
    // min <= coordinate < max on both axes.
    bool contains(double px, double py) const { return px >= x && px < right() && py >= y && py < bottom(); }
    PanelRect grown(double by) const { return { x - by, y - by, width + 2 * by, height + 2 * by }; }
};

bool operator==(const PanelRect& a, const PanelRect& b);

// What a point over the panel hits: a row 0-3 of the page on screen, an arrow, or nothing.
namespace hit {
constexpr int kNothing = -1;
constexpr int kPreviousArrow = 100;
constexpr int kNextArrow = 101;
} // namespace hit

// What the view does after the pointer moved over the panel.
struct PointerResult {
    bool redraw = false; // the hit code changed
    bool pointingHand = false; // otherwise the arrow cursor
    std::string tooltip; // empty: no tooltip
};

// What the view does after a click was released on the panel.
struct ClickResult {
    enum class Action { Nothing, TurnedPage, OpenLink };
    Action action = Action::Nothing;
    std::string link; // OpenLink: the entry's site-relative wiki path
    int pageTimerDelaySeconds = 0; // TurnedPage: the next automatic turn comes this much later
};

// The feature panel without the window system: the catalogue, four entries to a page, the
// geometry and hit tests for a given size, the pointer state, and the page-turn fade. Time comes
// from outside: the view calls tick() on every frame of a running fade and pageTick() on its
// page timer. Main thread only.
class FeaturePanelModel {
public:
    static constexpr double kFadeStep = 0.085;
    static constexpr int kPageSeconds = 7;
    static constexpr int kPageSecondsAfterArrow = 14;

    explicit FeaturePanelModel(
        FeatureList features = builtInFeatures(), double width = 316, double height = 268);

    void setSize(double width, double height);
    double width() const { return m_width; }
    double height() const { return m_height; }

    const std::vector<FeatureEntry>& features() const { return *m_features; }
    // The entry at row i of the page on screen, or null for an empty slot.
    const FeatureEntry* entryAtRow(int row) const;

    // Geometry.
    int pages() const;
    double rowHeight() const;
    PanelRect rowRect(int row) const;
    PanelRect arrowRect(bool next) const;
    int hitTestPoint(double x, double y) const;

    // State.
    int page() const { return m_page; }
    int hoverRow() const { return m_hoverRow; }
    double fade() const { return m_fade; }
    bool inside() const { return m_inside; }
    int nextPage() const { return m_nextPage; }
    // A page turn is animating: the view runs its frame timer exactly while this holds.
    bool animating() const { return m_animating; }

    // The pointer entered / moved / left the panel.
    PointerResult pointerEntered(double x, double y);
    PointerResult track(double x, double y);
    void pointerExited();

    // A click was released at (x, y): arrows turn the page, rows hand back their link.
    ClickResult release(double x, double y);
    // The arrow's turn, computed from the page on screen even while a fade runs.
    void arrowClick(bool next);
    // The link of the entry in that row of the page on screen, or empty.
    std::string rowClick(int row) const;

    // Requests a turn to target; starts the fade unless one is running.
    void turnTo(int target);
    // One frame of the fade; returns whether the fade goes on. Does nothing while idle.
    bool tick();
    // The page timer fired: turns to the next page unless the pointer is inside, there is only
    // one page, or the window is not visible. Returns whether it requested a turn.
    bool pageTick(bool windowVisible);

    static std::string tooltipFor(int hitCode);

private:
    PointerResult pointerAt(double x, double y);
    int entryCount() const { return static_cast<int>(m_features->size()); }

    FeatureList m_features;
    double m_width;
    double m_height;
    int m_page = 0;
    int m_hoverRow = hit::kNothing;
    double m_fade = 1.0;
    bool m_inside = false;
    int m_nextPage = -1;
    bool m_animating = false;
    bool m_fadingOut = false;
};

} // namespace tarvo2
