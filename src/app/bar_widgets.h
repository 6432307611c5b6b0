#pragma once

#include <QAbstractButton>
#include <QPixmap>
#include <QWidget>

namespace tarvo2 {

// A one-line, non-editable label without border or background that cuts its text at the tail
// with an ellipsis when it does not fit. Its text colour is the palette's window text.
class BarLabel : public QWidget {
    Q_OBJECT

public:
    explicit BarLabel(QWidget* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    QColor textColor() const;
    void setTextColor(const QColor& color);
    // The text as it is drawn at the current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

// A borderless button that is only its underlined title, sized to fit it.
class LinkButton : public QAbstractButton {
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

// A view that drags the window when pressed: the background picture and the bottom box.
class WindowDragArea : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The picture behind everything, stretched to the view in both directions.
class BackgroundView : public WindowDragArea {
    Q_OBJECT

public:
    BackgroundView(const QPixmap& picture, QWidget* parent = nullptr);
    const QPixmap& picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_picture;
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

}  // namespace tarvo2
