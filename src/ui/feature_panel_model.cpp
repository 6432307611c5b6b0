/*
 * Splits a shared list of feature entries into pages of four and answers the geometry, hit tests,
 * pointer feedback and clicks for a panel of the current size, with no window system involved.
 * Clicks and the page timer both go through turnTo(), which stores the requested page in
 * m_nextPage and starts a two-phase fade. tick() then lowers m_fade to 0 and swaps m_page there.
 * It then raises m_fade back to 1, and chains one more turn if a different page was asked for
 * meanwhile. m_hoverRow keeps the last hit code so that pointer moves ask for a redraw only when
 * it changes.
 */
#include "ui/feature_panel_model.h"

namespace tarvo2 {

namespace {

// Four rows to a page; rowHeight() splits the row area into quarters with its own factor 0.25, so
// the two go together.
constexpr int kRowsPerPage = 4;
constexpr double kHeaderHeight = 40;
constexpr double kBottomMargin = 8;
constexpr double kArrowSize = 22;
constexpr double kArrowHitMargin = 4;

} // namespace

bool operator==(const PanelRect& a, const PanelRect& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// A null list becomes an empty one, so m_features is never null and entryCount() needs no check.
FeaturePanelModel::FeaturePanelModel(FeatureList features, double width, double height)
    : m_features(features ? std::move(features) : std::make_shared<const std::vector<FeatureEntry>>())
    , m_width(width)
    , m_height(height)
{
}

void FeaturePanelModel::setSize(double width, double height)
{
    m_width = width;
    m_height = height;
}

const FeatureEntry* FeaturePanelModel::entryAtRow(int row) const
{
    if (row < 0 || row >= kRowsPerPage)
        return nullptr;
    // Page 1, row 2 gives index 6: an entry with seven features, null with six.
    const int index = m_page * kRowsPerPage + row;
    return index < entryCount() ? &(*m_features)[static_cast<size_t>(index)] : nullptr;
}

int FeaturePanelModel::pages() const
{
    // Ceiling division: 9 entries give (9 + 3) / 4 = 3 pages; no entries give 0 pages.
    return (entryCount() + kRowsPerPage - 1) / kRowsPerPage;
}

double FeaturePanelModel::rowHeight() const
{
    // At the constructor's default height of 268: (268 - 40 - 8) * 0.25 = 55 points per row.
    return (m_height - kHeaderHeight - kBottomMargin) * 0.25;
}

PanelRect FeaturePanelModel::rowRect(int row) const
{
    // Rows are inset 6 points on each side; at 316 × 268, row 2 starts at y = 40 + 2 * 55 = 150
    // and is 304 wide.
    return { 6, kHeaderHeight + row * rowHeight(), m_width - 12, rowHeight() };
}

PanelRect FeaturePanelModel::arrowRect(bool next) const
{
    // At width 316 the next arrow starts at x 284 and the previous one at x 216, both 22 square at
    // y 9.
    return { next ? m_width - 32 : m_width - 100, 9, kArrowSize, kArrowSize };
}

int FeaturePanelModel::hitTestPoint(double x, double y) const
{
    // Arrows count only with two or more pages, and they are tested before rows. Their hit area is
    // 4 points larger on every side than what is drawn.
    if (pages() >= 2) {
        if (arrowRect(false).grown(kArrowHitMargin).contains(x, y))
            return hit::kPreviousArrow;
        if (arrowRect(true).grown(kArrowHitMargin).contains(x, y))
            return hit::kNextArrow;
    }
    for (int row = 0; row < kRowsPerPage; ++row) {
        // Empty slots on a short last page hit nothing.
        if (entryAtRow(row) && rowRect(row).contains(x, y))
            return row;
    }
    return hit::kNothing;
}

std::string FeaturePanelModel::tooltipFor(int hitCode)
{
    if (hitCode == hit::kPreviousArrow)
        return "Önceki";
    if (hitCode == hit::kNextArrow)
        return "Sonraki";
    if (hitCode >= 0 && hitCode < kRowsPerPage)
        return "Wikide aç";
    return {};
}

PointerResult FeaturePanelModel::pointerAt(double x, double y)
{
    PointerResult result;
    const int code = hitTestPoint(x, y);
    // Only a change of hit code asks for a redraw, so moving within one row repaints nothing.
    if (code != m_hoverRow) {
        m_hoverRow = code;
        result.redraw = true;
    }
    // The arrow codes 100 and 101 are non-negative too, so both rows and arrows get the pointing
    // hand; only hit::kNothing does not.
    result.pointingHand = code >= 0;
    result.tooltip = tooltipFor(code);
    return result;
}

PointerResult FeaturePanelModel::pointerEntered(double x, double y)
{
    m_inside = true;
    return pointerAt(x, y);
}

PointerResult FeaturePanelModel::track(double x, double y)
{
    return pointerAt(x, y);
}

void FeaturePanelModel::pointerExited()
{
    m_inside = false;
    // Clears the hover without a result to report; m_inside being false lets pageTick() turn pages
    // again.
    m_hoverRow = hit::kNothing;
}

void FeaturePanelModel::arrowClick(bool next)
{
    const int count = pages();
    if (count == 0)
        return;
    // Stepping back by count - 1 modulo count wraps around: from page 0 of 3, (0 + 2) % 3 = 2.
    const int step = next ? 1 : count - 1;
    turnTo((m_page + step) % count);
}

std::string FeaturePanelModel::rowClick(int row) const
{
    const FeatureEntry* entry = entryAtRow(row);
    return entry ? entry->link : std::string();
}

ClickResult FeaturePanelModel::release(double x, double y)
{
    ClickResult result;
    const int code = hitTestPoint(x, y);
    if (code == hit::kPreviousArrow || code == hit::kNextArrow) {
        arrowClick(code == hit::kNextArrow);
        result.action = ClickResult::Action::TurnedPage;
        // After an arrow, the next automatic turn waits 14 seconds instead of the usual 7.
        result.pageTimerDelaySeconds = kPageSecondsAfterArrow;
    } else if (code >= 0) {
        result.link = rowClick(code);
        // A row whose entry has an empty link leaves the action at Nothing.
        if (!result.link.empty())
            result.action = ClickResult::Action::OpenLink;
    }
    return result;
}

void FeaturePanelModel::turnTo(int target)
{
    if (target < 0 || target >= pages())
        return;
    // A request for the page already on screen is dropped unless another request is pending. In
    // that case it replaces the pending one, so the fade lands back here.
    if (target == m_page && m_nextPage < 0)
        return;
    m_nextPage = target;
    // While a fade runs, only the target changes; the running fade picks it up when it reaches
    // zero.
    if (m_animating)
        return; // the running fade lands on the latest request
    m_animating = true;
    m_fadingOut = true;
}

bool FeaturePanelModel::tick()
{
    if (!m_animating)
        return false;
    // With a step of 0.085, fading out from 1 takes 12 frames (the 12th reaches -0.02, which is
    // clamped to 0). Fading back in takes 12 more, so one turn lasts 24 frames.
    m_fade += m_fadingOut ? -kFadeStep : kFadeStep;
    if (m_fadingOut) {
        if (m_fade <= 0) {
            m_fade = 0.0;
            // The page is swapped only when fully faded out, so the old rows never show at partial
            // opacity once the new page is in place.
            m_page = m_nextPage;
            m_nextPage = -1;
            m_fadingOut = false;
        }
        return true;
    }
    if (m_fade >= 1) {
        m_fade = 1.0;
        m_animating = false;
        // The chained turnTo() finds m_animating false and starts a fresh fade, so tick() returns
        // true in this case.
        if (m_nextPage >= 0 && m_nextPage < pages() && m_nextPage != m_page)
            turnTo(m_nextPage); // a request arrived while fading in: one more whole turn
        else
            m_nextPage = -1;
    }
    return m_animating;
}

bool FeaturePanelModel::pageTick(bool windowVisible)
{
    // Skipped turns still return false, so the caller can tell whether a fade was requested.
    if (m_inside || pages() < 2 || !windowVisible)
        return false;
    turnTo((m_page + 1) % pages());
    return true;
}

} // namespace tarvo2
