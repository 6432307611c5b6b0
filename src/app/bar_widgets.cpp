#include "app/bar_widgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace tarvo2 {

BarLabel::BarLabel(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
}

void BarLabel::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    update();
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
    : QAbstractButton(parent)
    , m_color(color)
{
    setText(title);
    setFocusPolicy(Qt::NoFocus);
}

QSize LinkButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // A little room on each side, as a borderless push button fitted to its title has.
    return {metrics.horizontalAdvance(text()) + 4, metrics.height() + 2};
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

BackgroundView::BackgroundView(const QPixmap& picture, QWidget* parent)
    : WindowDragArea(parent)
    , m_picture(picture)
{
}

void BackgroundView::paintEvent(QPaintEvent*)
{
    if (m_picture.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), m_picture);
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

}  // namespace tarvo2
