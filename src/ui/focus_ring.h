#pragma once

#include <QPointer>
#include <QWidget>

namespace tarvo2 {

// Whether the player steers by keyboard: from a Tab, Shift+Tab or arrow key that moves the focus
// until the next mouse press. Focus rings show only then, so that the window looks as designed for
// a player who uses the mouse; and a focused control takes Return and Space only while its ring
// shows, so that otherwise Return stays with the window's default, the play button. One object
// for the application, watching its input. Main thread only.
class KeyboardFocus : public QObject {
    Q_OBJECT

public:
    static KeyboardFocus& instance();

    bool active() const { return m_active; }
    void setActive(bool active);
    // The focus ring of `widget` shows: keyboard mode, and the widget has the focus.
    static bool ringShows(const QWidget* widget);

signals:
    void activeChanged(bool active);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KeyboardFocus();
    bool m_active = false;
};

// The visible focus ring of the launcher window: a gold rounded outline 3 points outside the
// focused control, above every other view of `area`. It follows the focus among the controls
// inside `area` that take Tab focus, and shows only in keyboard mode. A control may ask for
// rounder corners with the property "tarvo2FocusRadius" (its own corner radius; the ring adds its
// distance). Ignores the mouse.
class FocusRing : public QWidget {
    Q_OBJECT

public:
    static constexpr int kGap = 3; // from the control's edge to the ring's inner edge
    static constexpr qreal kWidth = 2; // the ring's line width

    explicit FocusRing(QWidget* area);

    // The control the ring is around, or null when it shows nowhere.
    QWidget* target() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow(QWidget* focused);
    void place();

    QPointer<QWidget> m_target;
};

} // namespace tarvo2
