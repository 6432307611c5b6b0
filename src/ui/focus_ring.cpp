/*
 * KeyboardFocus is one application-wide event filter: a focus-moving key turns keyboard mode on,
 * and any mouse press turns it off. FocusRing is a mouse-transparent child of an area widget that
 * draws a gold outline around the focused control. The ring works out its target again in follow()
 * whenever the application focus changes, keyboard mode toggles, or a FocusIn from inside the area
 * passes its own application-wide filter. It then filters the target itself to track its moves,
 * resizes and hiding. KeyboardFocus::instance() needs an existing QApplication, since its
 * constructor and parenting use qApp.
 */
#include "ui/focus_ring.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace tarvo2 {

namespace {

// The gold of the feature panel's heading.
const QColor kRingColour = QColor::fromRgbF(240 / 255.0f, 205 / 255.0f, 130 / 255.0f, 1.0f);

// Only these six keys switch keyboard mode on; Return, Space and others leave it as it is.
bool movesFocus(const QKeyEvent* key)
{
    switch (key->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        return true;
    default:
        return false;
    }
}

} // namespace

KeyboardFocus::KeyboardFocus()
{
    // Filtering the application itself makes every object's key and mouse events pass through
    // here.
    qApp->installEventFilter(this);
}

KeyboardFocus& KeyboardFocus::instance()
{
    // Parented to the application, so it goes with it.
    static KeyboardFocus* focus = [] {
        // The constructor is private, so this lambda, run once, makes the only instance.
        auto* made = new KeyboardFocus;
        made->setParent(qApp);
        return made;
    }();
    return *focus;
}

void KeyboardFocus::setActive(bool active)
{
    // Every focus key in keyboard mode calls this again; the guard keeps activeChanged to real
    // changes.
    if (active == m_active)
        return;
    m_active = active;
    emit activeChanged(active);
    // The focused widget is repainted so that anything it draws from ringShows() picks up the new
    // mode.
    if (QWidget* focused = QApplication::focusWidget())
        focused->update();
}

bool KeyboardFocus::ringShows(const QWidget* widget)
{
    return widget && instance().active() && widget->hasFocus();
}

bool KeyboardFocus::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        if (movesFocus(static_cast<QKeyEvent*>(event)))
            setActive(true);
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        setActive(false);
        break;
    default:
        break;
    }
    // Events are only observed, never swallowed.
    return QObject::eventFilter(watched, event);
}

FocusRing::FocusRing(QWidget* area)
    : QWidget(area)
{
    // The ring never takes clicks or focus and starts hidden until follow() finds a target.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
    // Controls shown through a graphics view (a window scaled down to fit its screen) pass the
    // focus among themselves while the application's focus stays on the view, which
    // focusChanged does not report: their own focus events do.
    qApp->installEventFilter(this);
    // A toggle of keyboard mode hides the ring on a mouse press, or shows it around the current
    // focus after Tab.
    connect(&KeyboardFocus::instance(), &KeyboardFocus::activeChanged, this,
        [this] { follow(QApplication::focusWidget()); });
}

QWidget* FocusRing::target() const
{
    // After the target's Hide event the ring hides but keeps m_target, so this reports null
    // instead.
    return isVisibleTo(parentWidget()) ? m_target.data() : nullptr;
}

void FocusRing::follow(QWidget* focused)
{
    QWidget* area = parentWidget();
    // A view that shows the area has the application's focus; the control focused inside is the
    // area's window's own focus widget.
    if (focused && !area->isAncestorOf(focused)) {
        QWidget* inner = area->window()->focusWidget();
        if (inner && inner != area->window() && inner->hasFocus())
            focused = inner;
    }
    // The ring follows only controls inside the area that accept Tab focus, and never itself.
    const bool ours = focused && focused != this && (focused->focusPolicy() & Qt::TabFocus)
        && area->isAncestorOf(focused);
    // The old target stops being filtered, so its later moves no longer reposition the ring.
    if (m_target && m_target != focused)
        m_target->removeEventFilter(this);
    if (!ours || !KeyboardFocus::instance().active()) {
        m_target = nullptr;
        hide();
        return;
    }
    if (m_target != focused) {
        m_target = focused;
        focused->installEventFilter(this);
    }
    place();
    // Raised above the area's other children, so no sibling view covers the outline.
    raise();
    show();
}

void FocusRing::place()
{
    if (!m_target)
        return;
    // outside = 3 + 2 = 5: a 100 × 44 control at (10, 20) in the area gives the ring (5, 15) and
    // 110 × 54.
    const QRect control(m_target->mapTo(parentWidget(), QPoint(0, 0)), m_target->size());
    const int outside = kGap + int(kWidth);
    setGeometry(control.adjusted(-outside, -outside, outside, outside));
    update();
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event)
{
    // isWidgetType() is checked before the cast; FocusIn for the current target needs no new
    // follow().
    if (event->type() == QEvent::FocusIn && watched != m_target && watched->isWidgetType()
        && parentWidget()->isAncestorOf(static_cast<QWidget*>(watched))) {
        follow(static_cast<QWidget*>(watched));
        return QWidget::eventFilter(watched, event);
    }
    if (watched == m_target) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
            place();
            break;
        case QEvent::Hide:
            // Only hides; m_target stays so that later Move or Resize events still place the ring.
            hide();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FocusRing::paintEvent(QPaintEvent*)
{
    if (!m_target)
        return;
    // With no property the radius is 0 + 3 + 1 = 4; a control declaring 6 gets 10. The stroke is
    // inset half its width so the whole line stays inside the widget.
    const qreal radius = m_target->property("tarvo2FocusRadius").toReal() + kGap + kWidth / 2;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const qreal inset = kWidth / 2;
    QPainterPath ring;
    ring.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius, radius);
    QPen pen(kRingColour);
    pen.setWidthF(kWidth);
    painter.strokePath(ring, pen);
}

} // namespace tarvo2
