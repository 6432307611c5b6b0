/*
 * Draws the launcher's buttons. It gathers the widget's flags, enabled and pressed state, hover
 * and partner into a LauncherButtonState and takes colours from launcherButtonLook(). It then
 * draws a rounded shape and either a chevron (right half) or the centred title. Each half of a
 * split control draws a shape 8 points wider than itself and clips it, so the edge the halves
 * share comes out square. Hover comes from enter and leave events. An enabled change repaints the
 * partner as well, since a right half's dimming depends on its partner being enabled.
 */
#include "ui/launcher_button.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tarvo2 {

namespace {

QColor toQColor(const Rgba& c)
{
    // Rgba channels on 0-255 become 0-1; alpha is already a fraction.
    return QColor::fromRgbF(float(c.r / 255.0), float(c.g / 255.0), float(c.b / 255.0), float(c.a));
}

constexpr qreal kRadius = 6.0;
// Larger than the 6-point radius, so the widened shape's rounded inner corners lie wholly outside
// the widget.
constexpr qreal kHalfWidening = 8.0;

} // namespace

LauncherButton::LauncherButton(QWidget* parent)
    : FocusableButton(parent)
{
    setCheckable(false);
    // The drawing never shows focus; the window's focus ring goes around the rounded shape.
    setProperty("tarvo2FocusRadius", kRadius);
}

LauncherButton::LauncherButton(const QString& title, QWidget* parent)
    : LauncherButton(parent)
{
    setText(title);
}

LauncherButtonState LauncherButton::lookState() const
{
    LauncherButtonState state;
    state.primary = m_primary;
    state.rightHalf = m_rightHalf;
    state.enabled = isEnabled();
    state.highlighted = isDown();
    state.hover = m_hover;
    state.partnerPresent = !m_partner.isNull();
    // m_partner is a QPointer, so a destroyed partner reads as absent rather than dangling.
    state.partnerEnabled = state.partnerPresent && m_partner->isEnabled();
    return state;
}

QSize LauncherButton::sizeHint() const
{
    QFont f = font();
    // Uses the same letter spacing the look applies (1.0 primary, 0.5 secondary), so the hint fits
    // the drawn title.
    f.setLetterSpacing(QFont::AbsoluteSpacing, m_primary ? 1.0 : 0.5);
    const QFontMetricsF metrics(f);
    // A title advancing 63.2 points gives ceil 64 + 40 = 104 wide; a right half is always 36, and
    // every button is 44 high.
    const int width = m_rightHalf ? 36 : int(std::ceil(metrics.horizontalAdvance(text()))) + 40;
    return { width, 44 };
}

void LauncherButton::enterEvent(QEnterEvent* event)
{
    m_hover = true;
    update();
    FocusableButton::enterEvent(event);
}

void LauncherButton::leaveEvent(QEvent* event)
{
    m_hover = false;
    update();
    FocusableButton::leaveEvent(event);
}

void LauncherButton::changeEvent(QEvent* event)
{
    FocusableButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // A right half dims with its partner, so both halves change look together.
        update();
        if (m_partner)
            m_partner->update();
    }
}

void LauncherButton::paintEvent(QPaintEvent*)
{
    const LauncherButtonLook look = launcherButtonLook(lookState());
    const qreal w = width();
    const qreal h = height();

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);

    // The half-point inset puts the 1-point border on pixel centres.
    const QRectF inset = QRectF(0, 0, w, h).adjusted(0.5, 0.5, -0.5, -0.5);
    QRectF shapeRect = inset;
    if (m_leftHalf) {
        shapeRect.setWidth(inset.width() + kHalfWidening);
    } else if (m_rightHalf) {
        // A right half's shape starts 8 points left of the widget, so its rounded left corners are
        // clipped away.
        shapeRect
            = QRectF(inset.x() - kHalfWidening, inset.y(), inset.width() + kHalfWidening, inset.height());
    }
    if (m_leftHalf || m_rightHalf) {
        // The widened shape's inner corners fall outside the bounds: the inner edge is square.
        painter.setClipRect(QRectF(0, 0, w, h));
    }
    QPainterPath shape;
    shape.addRoundedRect(shapeRect, kRadius, kRadius);

    if (look.gradient) {
        // The gradient spans the shape's own height, top to bottom.
        QLinearGradient gradient(QPointF(0, shapeRect.top()), QPointF(0, shapeRect.bottom()));
        gradient.setColorAt(0, toQColor(look.fillTop));
        gradient.setColorAt(1, toQColor(look.fillBottom));
        painter.fillPath(shape, gradient);
    } else {
        painter.fillPath(shape, toQColor(look.fillTop));
    }

    QPen border(toQColor(look.border));
    border.setWidthF(1.0);
    painter.strokePath(shape, border);

    const QColor foreground = toQColor(look.foreground);
    if (m_rightHalf) {
        // Replaces the pixels, alpha included, instead of blending over the fill and border.
        painter.save();
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        // A 1-point line down the left edge, 9 points short of top and bottom: 26 tall on a
        // 44-high button.
        painter.fillRect(QRectF(0, 9, 1, h - 18), toQColor(look.separatorColour));
        painter.restore();

        // Centred on a pixel: 36 × 44 gives (18.5, 22.5); the chevron is 12 wide, 6 tall and
        // points down.
        const qreal cx = std::floor(w / 2) + 0.5;
        const qreal cy = std::floor(h / 2) + 0.5;
        QPainterPath chevron;
        chevron.moveTo(cx - 6, cy - 3);
        chevron.lineTo(cx, cy + 3);
        chevron.lineTo(cx + 6, cy - 3);
        QPen pen(foreground);
        pen.setWidthF(2.2);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.strokePath(chevron, pen);
        return;
    }

    QFont titleFont = font();
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, look.kern);
    const QFontMetricsF metrics(titleFont);
    const QString title = text();
    const qreal textWidth = metrics.horizontalAdvance(title);
    const qreal textHeight = metrics.height();
    // Centred and floored to whole points; the baseline sits one ascent below the text's top.
    const qreal x = std::floor((w - textWidth) / 2);
    const qreal y = std::floor((h - textHeight) / 2);
    painter.setFont(titleFont);
    painter.setPen(foreground);
    painter.drawText(QPointF(x, y + metrics.ascent()), title);
}

} // namespace tarvo2
