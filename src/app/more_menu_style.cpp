#include "app/more_menu_style.h"

#include <QPainter>
#include <QStyleOptionMenuItem>

namespace tarvo2 {

namespace {

bool isTitledItem(const QStyleOptionMenuItem* item)
{
    return item && item->menuItemType != QStyleOptionMenuItem::Separator;
}

} // namespace

QSize MoreMenuStyle::sizeFromContents(
    ContentsType type, const QStyleOption* option, const QSize& contentsSize, const QWidget* widget) const
{
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (type != CT_MenuItem || !isTitledItem(item))
        return QProxyStyle::sizeFromContents(type, option, contentsSize, widget);
    // The base style's height; the width is the title's with a margin on each side.
    const QSize base = QProxyStyle::sizeFromContents(type, option, contentsSize, widget);
    return { contentsSize.width() + 2 * kTitleMargin, base.height() };
}

void MoreMenuStyle::drawControl(
    ControlElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const
{
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (element != CE_MenuItem || !isTitledItem(item)) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    // The base style paints the item's background and highlight; the title is drawn here, at the
    // left margin instead of behind the state column.
    QStyleOptionMenuItem background = *item;
    background.text.clear();
    background.icon = QIcon();
    background.checkType = QStyleOptionMenuItem::NotCheckable;
    QProxyStyle::drawControl(element, &background, painter, widget);

    const bool enabled = item->state & State_Enabled;
    const bool selected = enabled && (item->state & State_Selected);
    const QPalette::ColorGroup group = enabled ? QPalette::Normal : QPalette::Disabled;
    painter->save();
    painter->setFont(item->font);
    painter->setPen(item->palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    const QRect title = item->rect.adjusted(kTitleMargin, 0, -kTitleMargin, 0);
    // Only the title: the more menu's items have no shortcut text after a tab.
    const QString text = item->text.section(QLatin1Char('\t'), 0, 0);
    painter->drawText(
        title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, text);
    painter->restore();
}

} // namespace tarvo2
