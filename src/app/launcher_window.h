#pragma once

#include "app/bar_layout.h"
#include "app/main_menu.h"
#include "core/events.h"

#include <QColor>
#include <QMainWindow>

#include <functional>
#include <string>

class QGraphicsView;
class QMenu;
class QProgressBar;
class QWidget;

namespace tarvo2 {

class Announcer;
class BarLabel;
class FocusRing;
class LauncherButton;
class LinkButton;

// The launcher's one window: the background picture, the feature panel, the dark bottom bar with
// the status and detail lines, the progress bar, the split play/menu button, the retry button and
// the update link, and the menu bar above the 960 x 560 content.
//
// The window knows the engine only by its events, which it turns into what its controls show
// (apply); the actions of its buttons and menus go to `command`, and the menu bar asks `flags`
// whether the launcher's own items can act. Main thread only.
//
// Keyboard: Tab and Shift+Tab go through play, the menu half, retry, the update link and the
// feature panel's arrows and rows (those that can act), with a gold focus ring around the focused
// one, which Return and Space press; without a ring Return presses play whenever play is enabled.
// F10 opens the first menu of the menu bar, and Alt with a title's first letter that title's menu.
// Screen readers find every control named, and hear each new status line (and the update link
// when it appears) as it happens.
class LauncherWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit LauncherWindow(QWidget* parent = nullptr);
    ~LauncherWindow() override;

    // Where the actions of the buttons and menus go. Retry and the update link have commands of
    // their own beside the menu commands.
    enum class Extra { Retry, OpenDownload };
    void setCommandHandler(std::function<void(MenuCommand command, const std::string& path)> handler);
    void setExtraHandler(std::function<void(Extra action)> handler);
    void setFlagsProvider(std::function<MenuFlags()> flags);

    // The feature panel's place; the panel is made by whoever owns the window.
    void setFeaturePanel(QWidget* panel);
    QWidget* featurePanel() const { return m_featurePanel; }

    // ---- What the engine reports ---------------------------------------------------------------
    // Shows the event: the status and detail lines, the bar, the play and retry buttons and the
    // update link, laid out again where one of them appears or goes.
    void apply(const Event& event);
    // The controls are found by their object names: "status", "detail", "bar", "play", "menu",
    // "retry", "updateLink", "moreMenu" and "content" (the 960 x 560 content); the announcer and
    // the focus ring are the content's only children of their classes.

    // Pops the more menu up below the split button and waits until it closes; the menu button
    // stays highlighted meanwhile.
    void showMenu();
    // Where showMenu puts the menu (content coordinates, top-left origin) and its minimum width.
    QPoint moreMenuPosition() const;
    int moreMenuMinimumWidth() const;

    // The version the about box shows.
    void setVersionText(const QString& version) { m_version = version; }

    // Centres the window on its screen's available area, or puts it as far into it as it fits
    // (top-left corner first), shows it and brings it to the front. Content that would not fit the
    // screen at the screen's scale is shown scaled down to fit (see setContentScale), also after a
    // move to another screen.
    void present();

    // Shows the content at `scale` (at most 1): the controls keep their layout, fonts and frames
    // and are drawn, pointed at and focused through a view that scales them, so that a screen
    // too small for the window still shows the status, the bar and play whole and reachable.
    void setContentScale(double scale);
    double contentScale() const { return m_contentScale; }
    // Where a point of the content is on the screen, at the content's scale.
    QPoint contentToGlobal(const QPoint& point) const;

private:
    // The controls that apply() changes, one at a time.
    void setStatusText(const QString& text);
    void setDetailText(const QString& text);
    void setBarValue(double value);
    void setPlayEnabled(bool enabled);
    void setRetryVisible(bool visible);
    void setUpdateLinkVisible(bool visible);
    // Lays the bar out again for the controls that are shown now.
    void layoutBar();
    // The current frames of the bar's controls in the content's bottom-left coordinates.
    BarFrames barFrames() const;

    void buildContent();
    void buildMoreMenu();
    void applyFrames(const BarFrames& frames);
    void runCommand(MenuCommand command, const std::string& path);
    bool commandEnabled(MenuCommand command) const;
    void editFocused(MenuCommand command);
    void showAbout();
    void pressPlayFromKeyboard();
    void applyTabOrder();
    void releaseFocus(QWidget* control);
    void fitToScreen();

    QWidget* m_content = nullptr;
    QWidget* m_background = nullptr;
    QWidget* m_featurePanel = nullptr;
    QWidget* m_bottomBox = nullptr;
    BarLabel* m_status = nullptr;
    BarLabel* m_detail = nullptr;
    QProgressBar* m_bar = nullptr;
    LauncherButton* m_play = nullptr;
    LauncherButton* m_menuButton = nullptr;
    LauncherButton* m_retry = nullptr;
    LinkButton* m_updateLink = nullptr;
    Announcer* m_announcer = nullptr;
    FocusRing* m_focusRing = nullptr;
    QMenu* m_moreMenu = nullptr;
    QGraphicsView* m_scaledView = nullptr; // holds the content while it is scaled down
    double m_contentScale = 1;
    bool m_followsScreen = false;
    QString m_version;

    std::function<void(MenuCommand, const std::string&)> m_command;
    std::function<void(Extra)> m_extra;
    std::function<MenuFlags()> m_flags;
};

// A point size of the design as a Qt font: points map one to one to pixels.
QFont systemFont(double size, QFont::Weight weight = QFont::Normal);

} // namespace tarvo2
