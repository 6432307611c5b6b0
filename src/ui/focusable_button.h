#pragma once

#include <QAbstractButton>

namespace tarvo2 {

// A button that Tab reaches (a click does not take the focus) and that Return, Enter and Space
// press while its focus ring shows (see KeyboardFocus). Without the ring those keys pass on, so
// that Return reaches the window's default button. Main thread only.
class FocusableButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit FocusableButton(QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
};

} // namespace tarvo2
