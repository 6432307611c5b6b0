#pragma once

#include <QProxyStyle>

namespace tarvo2 {

// The look of the more menu: the application's menu style without the state column that it
// reserves on the left of every item for check marks and icons. The more menu has neither, and
// the column would only shift its titles right and widen the menu, and with it the split button
// that is sized from the menu. Separators and the highlight of the chosen item stay the base style's.
class MoreMenuStyle : public QProxyStyle {
    Q_OBJECT

public:
    // Space left and right of an item's title.
    static constexpr int kTitleMargin = 12;

    using QProxyStyle::QProxyStyle;

    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contentsSize,
        const QWidget* widget) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
        const QWidget* widget) const override;
};

} // namespace tarvo2
