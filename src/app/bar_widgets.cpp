#include "app/bar_widgets.h"

#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QTimer>
#include <QWindow>

namespace tarvo2 {

namespace {

QAccessibleInterface* barAccessibilityFactory(const QString& className, QObject* object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    if (className == QLatin1String("tarvo2::BarLabel")) {
        auto* label = static_cast<BarLabel*>(object);
        return new QAccessibleWidget(label, label->accessibleRole());
    }
    if (className == QLatin1String("tarvo2::Announcer"))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
    if (object->property("tarvo2Notice").toBool())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
    return nullptr;
}

} // namespace

void installBarAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(barAccessibilityFactory);
        return true;
    }();
    (void)installed;
}

BarLabel::BarLabel(QWidget* parent, QAccessible::Role role)
    : QWidget(parent)
    , m_role(role)
{
    installBarAccessibility();
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
}

void BarLabel::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    // The name is the whole text, also the part cut off on screen; setting it tells screen readers.
    setAccessibleName(text);
    update();
}

Announcer::Announcer(QWidget* parent)
    : QWidget(parent)
{
    installBarAccessibility();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("Bildirimler"));
    resize(0, 0);
}

void Announcer::announce(const QString& message)
{
    m_announced << message;
    auto* notice = new QWidget;
    // Marked before it has a class-level accessible: the factory looks at the mark.
    notice->setProperty("tarvo2Notice", true);
    notice->setAttribute(Qt::WA_TransparentForMouseEvents);
    notice->setFocusPolicy(Qt::NoFocus);
    notice->setAccessibleName(message);
    notice->setParent(this);
    notice->resize(0, 0);
    // Showing it tells screen readers; in a window that is not on screen yet it is told directly.
    notice->show();
    if (!notice->isVisible()) {
        QAccessibleEvent shown(notice, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&shown);
    }
    QTimer::singleShot(kMessageLifetimeMs, notice, &QObject::deleteLater);
}

QColor BarLabel::textColor() const
{
    return palette().color(QPalette::WindowText);
}

void BarLabel::setTextColor(const QColor& color)
{
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    setPalette(p);
    update();
}

QString BarLabel::shownText() const
{
    return fontMetrics().elidedText(m_text, Qt::ElideRight, width());
}

void BarLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(textColor());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

LinkButton::LinkButton(const QString& title, const QColor& color, QWidget* parent)
    : FocusableButton(parent)
    , m_color(color)
{
    setText(title);
    setProperty("tarvo2FocusRadius", 3.0);
}

QSize LinkButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // A little room on each side, as a borderless push button fitted to its title has.
    return { metrics.horizontalAdvance(text()) + 4, metrics.height() + 2 };
}

void LinkButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QFont f = font();
    f.setUnderline(true);
    painter.setFont(f);
    QColor c = m_color;
    if (isDown())
        c = c.darker(125);
    painter.setPen(c);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void WindowDragArea::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        if (QWindow* handle = window()->windowHandle()) {
            if (handle->startSystemMove()) {
                event->accept();
                return;
            }
        }
    }
    QWidget::mousePressEvent(event);
}

BackgroundView::BackgroundView(const QString& picture, const QString& doublePicture, QWidget* parent)
    : WindowDragArea(parent)
    , m_doubleFile(doublePicture)
    , m_picture(picture)
{
    // The picture covers the whole view: nothing under it needs painting first, which spares the
    // window's own background fill under every repaint of the widgets on top (a page turn of the
    // feature panel repaints its rows 12 times a turn).
    setAttribute(Qt::WA_OpaquePaintEvent);
}

const QPixmap& BackgroundView::picture(qreal pixelRatio) const
{
    if (pixelRatio <= 1.0)
        return m_picture;
    if (!m_doubleRead) {
        m_doubleRead = true;
        m_double = QPixmap(m_doubleFile);
    }
    return m_double.isNull() ? m_picture : m_double;
}

void BackgroundView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The pixel ratio of what is painted on: the screen's backing store, or an image.
    const QPaintDevice* target = painter.paintEngine() ? painter.paintEngine()->paintDevice() : nullptr;
    const QPixmap& shown = picture(target ? target->devicePixelRatioF() : devicePixelRatioF());
    if (shown.isNull() || shown.hasAlphaChannel()) {
        // What the window would show without the picture.
        painter.fillRect(rect(), palette().window());
        if (shown.isNull())
            return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), shown);
}

FilledBox::FilledBox(const QColor& fill, QWidget* parent)
    : WindowDragArea(parent)
    , m_fill(fill)
{
}

void FilledBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_fill);
}

} // namespace tarvo2
