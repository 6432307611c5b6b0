#pragma once

#include "app/bar_widgets.h"
#include "ui/focus_ring.h"
#include "ui/launcher_button.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMenu>
#include <QProgressBar>
#include <QWidget>

namespace tarvo2::test {

// The launcher window's controls as a player or a screen reader meets them, found by their names
// rather than through the window's members; a content shown scaled lies in a view's scene.
inline QWidget* contentOf(const QWidget& window)
{
    if (auto* content = window.findChild<QWidget*>(QStringLiteral("content")))
        return content;
    for (const QGraphicsView* view : window.findChildren<QGraphicsView*>()) {
        if (!view->scene())
            continue;
        for (QGraphicsItem* item : view->scene()->items()) {
            auto* proxy = dynamic_cast<QGraphicsProxyWidget*>(item);
            if (proxy && proxy->widget() && proxy->widget()->objectName() == QStringLiteral("content"))
                return proxy->widget();
        }
    }
    return nullptr;
}

// A control by its object name, or the one control of its class when `name` is null.
template <typename T> T* partOf(const QWidget& window, const char* name)
{
    QWidget* content = contentOf(window);
    return content ? content->findChild<T*>(name ? QString::fromLatin1(name) : QString()) : nullptr;
}

inline BarLabel* statusOf(const QWidget& window)
{
    return partOf<BarLabel>(window, "status");
}
inline BarLabel* detailOf(const QWidget& window)
{
    return partOf<BarLabel>(window, "detail");
}
inline QProgressBar* barOf(const QWidget& window)
{
    return partOf<QProgressBar>(window, "bar");
}
inline LauncherButton* playOf(const QWidget& window)
{
    return partOf<LauncherButton>(window, "play");
}
inline LauncherButton* menuHalfOf(const QWidget& window)
{
    return partOf<LauncherButton>(window, "menu");
}
inline LauncherButton* retryOf(const QWidget& window)
{
    return partOf<LauncherButton>(window, "retry");
}
inline QAbstractButton* updateLinkOf(const QWidget& window)
{
    return partOf<QAbstractButton>(window, "updateLink");
}
inline FocusRing* focusRingOf(const QWidget& window)
{
    return partOf<FocusRing>(window, nullptr);
}
inline Announcer* announcerOf(const QWidget& window)
{
    return partOf<Announcer>(window, nullptr);
}
inline QMenu* moreMenuOf(const QWidget& window)
{
    return window.findChild<QMenu*>(QStringLiteral("moreMenu"));
}

// The share of the bar that is filled, 0 to 1.
inline double barShown(const QWidget& window)
{
    const QProgressBar* bar = barOf(window);
    return double(bar->value()) / bar->maximum();
}

} // namespace tarvo2::test
