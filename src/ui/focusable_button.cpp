#include "ui/focusable_button.h"

#include "ui/focus_ring.h"

#include <QKeyEvent>

namespace tarvo2 {

namespace {

bool isReturn(const QKeyEvent* key)
{
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
        && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool isSpace(const QKeyEvent* key)
{
    return key->key() == Qt::Key_Space || key->key() == Qt::Key_Select;
}

} // namespace

FocusableButton::FocusableButton(QWidget* parent)
    : QAbstractButton(parent)
{
    setFocusPolicy(Qt::TabFocus);
}

bool FocusableButton::event(QEvent* event)
{
    // A focused button with its ring showing takes Return before the window's shortcut for it.
    if (event->type() == QEvent::ShortcutOverride && isReturn(static_cast<QKeyEvent*>(event))
        && KeyboardFocus::ringShows(this)) {
        event->accept();
        return true;
    }
    return QAbstractButton::event(event);
}

void FocusableButton::keyPressEvent(QKeyEvent* event)
{
    const bool ring = KeyboardFocus::ringShows(this);
    if (isReturn(event)) {
        if (!ring)
            event->ignore();
        else if (!event->isAutoRepeat())
            click();
        return;
    }
    if (isSpace(event) && !ring) {
        event->ignore();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void FocusableButton::keyReleaseEvent(QKeyEvent* event)
{
    // A Space press that was passed on has nothing to release.
    if (isSpace(event) && !isDown()) {
        event->ignore();
        return;
    }
    QAbstractButton::keyReleaseEvent(event);
}

} // namespace tarvo2
