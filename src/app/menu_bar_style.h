#pragma once

#include <QProxyStyle>

class QMenuBar;

namespace tarvo2 {

// The look of the window's menu bar for the keyboard. Every menu title has a letter that Alt opens
// it with (its first); the letters are underlined while Alt is held and while the keyboard walks
// the menu bar, and not otherwise, so that the bar looks as designed for a player who uses the
// mouse. A title chosen from the keyboard (Alt then an arrow, or F10) is highlighted as an open
// one is, and Alt alone always enters the menu bar, whatever the base style says. Main thread only.
class MenuBarStyle : public QProxyStyle {
    Q_OBJECT

public:
    // Styles `bar` and watches the application's Alt key for it.
    explicit MenuBarStyle(QMenuBar* bar);

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
        QStyleHintReturn* returnData) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
        const QWidget* widget) const override;

    bool altHeld() const { return m_altHeld; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setAltHeld(bool held);

    QMenuBar* m_bar;
    bool m_altHeld = false;
};

} // namespace tarvo2
