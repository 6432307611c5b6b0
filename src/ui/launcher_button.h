#pragma once

#include <QPointer>

#include "ui/focusable_button.h"
#include "ui/launcher_button_style.h"

namespace tarvo2 {

// The custom-drawn button of the bottom bar: a gold primary look or a dark secondary one. Two
// primary buttons marked leftHalf / rightHalf and made each other's partner read as one split
// control. Tab reaches it; the window draws its focus ring. Main thread only.
class LauncherButton : public FocusableButton {
    Q_OBJECT

public:
    explicit LauncherButton(QWidget* parent = nullptr);
    LauncherButton(const QString& title, QWidget* parent = nullptr);

    // Setting a flag does not repaint by itself; the flags are set once after creation.
    bool primary() const { return m_primary; }
    void setPrimary(bool primary) { m_primary = primary; }
    bool leftHalf() const { return m_leftHalf; }
    void setLeftHalf(bool leftHalf) { m_leftHalf = leftHalf; }
    bool rightHalf() const { return m_rightHalf; }
    void setRightHalf(bool rightHalf) { m_rightHalf = rightHalf; }
    // Non-owning: two partners never keep each other alive; a destroyed partner reads as absent.
    LauncherButton* partner() const { return m_partner.data(); }
    void setPartner(LauncherButton* partner) { m_partner = partner; }
    bool hover() const { return m_hover; }
    void setHover(bool hover) { m_hover = hover; }

    // The inputs of the drawing as they are now.
    LauncherButtonState lookState() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool m_primary = false;
    bool m_leftHalf = false;
    bool m_rightHalf = false;
    QPointer<LauncherButton> m_partner;
    bool m_hover = false;
};

} // namespace tarvo2
