#pragma once

#include "ui/focusable_button.h"

#include <QAccessible>
#include <QPixmap>
#include <QWidget>

namespace tarvo2 {

// A one-line, non-editable label without border or background that cuts its text at the tail
// with an ellipsis when it does not fit. Its text colour is the palette's window text. Screen
// readers read its whole text as its name, in the role given (a label unless told otherwise).
class BarLabel : public QWidget {
    Q_OBJECT

public:
    explicit BarLabel(QWidget* parent = nullptr, QAccessible::Role role = QAccessible::StaticText);

    QString text() const { return m_text; }
    void setText(const QString& text);
    QAccessible::Role accessibleRole() const { return m_role; }
    QColor textColor() const;
    void setTextColor(const QColor& color);
    // The text as it is drawn at the current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QAccessible::Role m_role;
};

// A borderless button that is only its underlined title, sized to fit it. Tab reaches it.
class LinkButton : public FocusableButton {
    Q_OBJECT

public:
    explicit LinkButton(const QString& title, const QColor& color, QWidget* parent = nullptr);

    QColor color() const { return m_color; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};

// Tells screen readers of changes as they happen: each message becomes a notification of its own,
// an empty view named by the message that reports itself shown; screen readers speak a
// notification when it appears, whatever has the focus. A message keeps its own view for a minute,
// so that a screen reader that comes to it late still reads that message and not a later one.
class Announcer : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMessageLifetimeMs = 60000;

    explicit Announcer(QWidget* parent = nullptr);

    void announce(const QString& message);
    // The messages announced so far, oldest first.
    const QStringList& announced() const { return m_announced; }

private:
    QStringList m_announced;
};

// Gives the window's own views their accessible roles; once per program, before the first of them
// is shown to a screen reader.
void installBarAccessibility();

// A view that drags the window when pressed: the background picture and the bottom box.
class WindowDragArea : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The picture behind everything, stretched to the view in both directions. It has the picture at
// two sizes: the view's own and twice that, for screens with two or more pixels to the point (and
// those in between, which scale the larger one down rather than the smaller one up). The larger
// one is read only when such a screen shows the view.
class BackgroundView : public WindowDragArea {
    Q_OBJECT

public:
    BackgroundView(const QString& picture, const QString& doublePicture, QWidget* parent = nullptr);
    // The picture drawn at the given device pixel ratio.
    const QPixmap& picture(qreal pixelRatio = 1.0) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_doubleFile;
    QPixmap m_picture;
    mutable QPixmap m_double;
    mutable bool m_doubleRead = false;
};

// A borderless box filled with one translucent colour.
class FilledBox : public WindowDragArea {
    Q_OBJECT

public:
    FilledBox(const QColor& fill, QWidget* parent = nullptr);
    QColor fill() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
};

} // namespace tarvo2
