#include "app/launcher_window.h"

#include "app/bar_widgets.h"
#include "app/menu_bar_style.h"
#include "app/more_menu_style.h"
#include "app/window_placement.h"
#include "ui/focus_ring.h"
#include "ui/launcher_button.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QShortcut>
#include <QTextEdit>
#include <QWindow>

#include <algorithm>
#include <cmath>

// Resources of a static library must be registered by name from the global namespace.
static void initLauncherResources()
{
    Q_INIT_RESOURCE(app);
}

namespace tarvo2 {

namespace {

// Converts through toTopLeft() and rounds each value to whole pixels on its own. For example, the
// bottom box {0, 0, 960, 110} in 560-high content becomes QRect(0, 450, 960, 110).
QRect qtRect(const BarRect& frame)
{
    const TopLeftRect r = toTopLeft(frame);
    return QRect(int(std::lround(r.x)), int(std::lround(r.y)), int(std::lround(r.w)), int(std::lround(r.h)));
}

// The reverse of qtRect. It reads the widgets' current geometry back into frames, so the bar
// layout works on what is actually placed.
BarRect barRect(const QRect& rect)
{
    return fromTopLeft({ double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height()) });
}

const QColor kDetailColor = QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1.0f);
// Colour channels are fractions. The box is near-black at 0.82 alpha, so the background picture
// shows through it.
const QColor kBoxColor = QColor::fromRgbF(0.04f, 0.04f, 0.04f, 0.82f);
const QColor kLinkColor = QColor::fromRgbF(0.96f, 0.78f, 0.36f, 1.0f);
const QColor kFailureColor = QColor::fromRgbF(1.0f, 0.45f, 0.4f, 1.0f);

} // namespace

QFont systemFont(double size, QFont::Weight weight)
{
    QFont font = QApplication::font();
    font.setPixelSize(int(std::lround(size)));
    font.setWeight(weight);
    return font;
}

// Only the title, system-menu, minimize and close hints are customised in, so no maximize button
// is offered; this fits the fixed size set at the end.
LauncherWindow::LauncherWindow(QWidget* parent)
    : QMainWindow(parent,
        Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
            | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint)
{
    initLauncherResources();
    setWindowTitle(QStringLiteral("Tarvo2"));
    // Every main-menu item runs through runCommand() and asks commandEnabled() for its state, so
    // window-level commands are settled here before the app's handler sees the rest.
    buildMainMenu(
        menuBar(), [this](MenuCommand command, const std::string& path) { runCommand(command, path); },
        [this](MenuCommand command) { return commandEnabled(command); });
    new MenuBarStyle(menuBar());
    // F10 opens the first menu, as on the other desktops' windows; the arrows go on from there.
    auto* menuKey = new QShortcut(QKeySequence(Qt::Key_F10), this);
    // An empty menu bar leaves F10 doing nothing.
    connect(menuKey, &QShortcut::activated, this, [this] {
        if (!menuBar()->actions().isEmpty())
            menuBar()->setActiveAction(menuBar()->actions().first());
    });
    // The order matters. buildContent() reads the more menu's size hint to size the split button,
    // and applyTabOrder() chains the controls that buildContent() makes.
    buildMoreMenu();
    buildContent();
    applyTabOrder();
    // Content of a fixed size under the menu bar: the window cannot be resized.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

LauncherWindow::~LauncherWindow() = default;

void LauncherWindow::buildMoreMenu()
{
    m_moreMenu = new QMenu(this);
    m_moreMenu->setObjectName(QStringLiteral("moreMenu"));
    // Parented to the menu so it is deleted with it, because setStyle() does not take ownership of
    // a style.
    auto* style = new MoreMenuStyle;
    style->setParent(m_moreMenu);
    m_moreMenu->setStyle(style);
    m_moreMenu->setFont(systemFont(14));
    struct Row {
        const char* title;
        MenuCommand command;
    };
    // A "-" title marks a separator, and its command is never run.
    const Row rows[] = {
        { "Ayarlar…", MenuCommand::Settings },
        { "Oyun klasörünü aç", MenuCommand::OpenFolder },
        { "-", MenuCommand::About },
        { "Web sitesi", MenuCommand::OpenSite },
        { "Wiki", MenuCommand::OpenWiki },
    };
    for (const Row& row : rows) {
        if (QString::fromUtf8(row.title) == QLatin1String("-")) {
            m_moreMenu->addSeparator();
            continue;
        }
        // Copied so the lambda holds its own command by value. Each action then runs with an empty
        // path.
        const MenuCommand command = row.command;
        // The more menu's items are always enabled, also while an update runs.
        m_moreMenu->addAction(
            QString::fromUtf8(row.title), this, [this, command] { runCommand(command, {}); });
    }
}

void LauncherWindow::buildContent()
{
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("content"));
    // The content's size never changes. Only setContentScale() shrinks how it is shown.
    m_content->setFixedSize(int(kContentWidth), int(kContentHeight));
    setCentralWidget(m_content);

    m_background = new BackgroundView(
        QStringLiteral(":/tarvo2/bg.png"), QStringLiteral(":/tarvo2/bg@2x.png"), m_content);
    // The picture fills the whole content, under everything made after it.
    m_background->setGeometry(qtRect({ 0, 0, kContentWidth, kContentHeight }));

    // Stands in for the feature panel until setFeaturePanel() gives the real one.
    m_featurePanel = new QWidget(m_content);
    // In Qt terms this is x 24, y 560−130−268 = 162, 316×268. setFeaturePanel() reuses exactly
    // this geometry for the real panel.
    m_featurePanel->setGeometry(qtRect({ 24, 130, 316, 268 }));

    m_bottomBox = new FilledBox(kBoxColor, m_content);
    // The bottom 110 points of the content, at Qt y 450, behind the bar's controls.
    m_bottomBox->setGeometry(qtRect({ 0, 0, 960, 110 }));

    // Later siblings lie on top of earlier ones: status, detail, bar, play, menu, retry, link.
    m_status = new BarLabel(m_content, QAccessible::StatusBar);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setFont(systemFont(15, QFont::Bold));
    m_status->setTextColor(Qt::white);

    m_detail = new BarLabel(m_content);
    m_detail->setObjectName(QStringLiteral("detail"));
    m_detail->setFont(systemFont(12));
    m_detail->setTextColor(kDetailColor);

    m_bar = new QProgressBar(m_content);
    m_bar->setObjectName(QStringLiteral("bar"));
    // A 0–10000 range lets setBarValue() show progress in steps of a hundredth of a percent.
    m_bar->setRange(0, 10000);
    m_bar->setValue(0);
    m_bar->setTextVisible(false);
    m_bar->setAccessibleName(QStringLiteral("İlerleme"));

    // Read before the buttons exist. initialBarFrames() widens the split button to fit it.
    const double menuWidth = m_moreMenu->sizeHint().width();

    auto makeButton = [this](const QString& title) {
        auto* button = new LauncherButton(title, m_content);
        button->setFont(systemFont(13, QFont::DemiBold));
        return button;
    };
    m_play = makeButton(QStringLiteral("OYNA"));
    m_play->setObjectName(QStringLiteral("play"));
    m_play->setPrimary(true);
    m_play->setLeftHalf(true);
    // Replaces the 13-point font that makeButton() just set.
    m_play->setFont(systemFont(20, QFont::Bold));
    // Stays disabled until a Ready event, or a failure that reports the game playable.
    m_play->setEnabled(false);
    // Read as a word, not spelled out as the capitals on the button might be.
    m_play->setAccessibleName(QStringLiteral("Oyna"));
    connect(m_play, &QAbstractButton::clicked, this, [this] { runCommand(MenuCommand::Play, {}); });

    m_menuButton = makeButton(QString());
    m_menuButton->setObjectName(QStringLiteral("menu"));
    m_menuButton->setPrimary(true);
    m_menuButton->setRightHalf(true);
    m_menuButton->setToolTip(QStringLiteral("Diğer seçenekler"));
    m_menuButton->setAccessibleName(QStringLiteral("Diğer seçenekler"));
    m_play->setPartner(m_menuButton);
    m_menuButton->setPartner(m_play);
    // The menu half opens the more menu rather than running a command.
    connect(m_menuButton, &QAbstractButton::clicked, this, &LauncherWindow::showMenu);

    m_retry = makeButton(QStringLiteral("Tekrar dene"));
    m_retry->setObjectName(QStringLiteral("retry"));
    // Shown only by a Failed event, through setRetryVisible().
    m_retry->hide();
    connect(m_retry, &QAbstractButton::clicked, this, [this] {
        // With no extra handler set, the click does nothing.
        if (m_extra)
            m_extra(Extra::Retry);
    });

    m_updateLink
        = new LinkButton(QStringLiteral("Launcher'ın yeni sürümü var: indir"), kLinkColor, m_content);
    m_updateLink->setObjectName(QStringLiteral("updateLink"));
    m_updateLink->setFont(systemFont(13, QFont::DemiBold));
    // Must be sized before initialBarFrames() reads its width and height below.
    m_updateLink->resize(m_updateLink->sizeHint());
    m_updateLink->setToolTip(QStringLiteral("İndirme sayfasını açar"));
    m_updateLink->hide();
    connect(m_updateLink, &QAbstractButton::clicked, this, [this] {
        if (m_extra)
            m_extra(Extra::OpenDownload);
    });

    // Above the controls: the announcer (empty) and the focus ring, which must lie on top of all.
    m_announcer = new Announcer(m_content);
    // Made last so it lies above every control it may outline.
    m_focusRing = new FocusRing(m_content);

    BarFrames frames = initialBarFrames(menuWidth, m_updateLink->width(), m_updateLink->height());
    frames.retryHidden = true;
    frames.linkHidden = true;
    // Writes the starting frames. layoutBar() then reads them back and fits the widths to the
    // buttons that are actually visible.
    applyFrames(frames);
    layoutBar();

    // Return presses the play button, but only while it is enabled.
    for (int key : { int(Qt::Key_Return), int(Qt::Key_Enter) }) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        // Both keys share one slot, which decides whether play may be pressed.
        connect(shortcut, &QShortcut::activated, this, &LauncherWindow::pressPlayFromKeyboard);
    }
}

void LauncherWindow::pressPlayFromKeyboard()
{
    // The shortcut fires wherever the focus is in the window, so the button's own state must be
    // checked here.
    if (m_play->isEnabled() && m_play->isVisible())
        m_play->click();
}

void LauncherWindow::applyTabOrder()
{
    // Play, its menu half, retry, the update link, then the feature panel's own keyboard controls
    // in the order it made them. Hidden and disabled ones are passed over.
    QList<QWidget*> order = { m_play, m_menuButton, m_retry, m_updateLink };
    // Only direct children are taken. Controls nested deeper in the panel are left out of this
    // chain.
    for (QWidget* child : m_featurePanel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->focusPolicy() & Qt::TabFocus)
            order << child;
    }
    // Links each pair in turn. With two panel controls c1 and c2 the chain is play → menu → retry
    // → link → c1 → c2.
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

// Must run before the control is disabled or hidden, while it can still report that it has the
// focus.
void LauncherWindow::releaseFocus(QWidget* control)
{
    // A control that goes away while focused would hand the focus on to the next one in the
    // chain; the window keeps it instead, so that the next Tab starts again at play.
    if (control->hasFocus())
        setFocus(Qt::OtherFocusReason);
}

void LauncherWindow::setCommandHandler(std::function<void(MenuCommand, const std::string&)> handler)
{
    m_command = std::move(handler);
}

void LauncherWindow::setExtraHandler(std::function<void(Extra)> handler)
{
    m_extra = std::move(handler);
}

void LauncherWindow::setFlagsProvider(std::function<MenuFlags()> flags)
{
    // Asked each time commandEnabled() checks Play, CheckNow or VerifyFiles. When unset, default
    // flags are used.
    m_flags = std::move(flags);
}

void LauncherWindow::setFeaturePanel(QWidget* panel)
{
    // Null or the current panel is ignored, so the panel in use is not deleted.
    if (!panel || panel == m_featurePanel)
        return;
    // Read before the old panel is deleted, so the new one takes exactly its place.
    const QRect place = m_featurePanel->geometry();
    delete m_featurePanel;
    m_featurePanel = panel;
    panel->setParent(m_content);
    panel->setGeometry(place);
    // Directly under the bottom box, so the panel stays below the bar, the announcer and the focus
    // ring.
    panel->stackUnder(m_bottomBox);
    panel->show();
    // Rerun so that Tab reaches the new panel's controls.
    applyTabOrder();
}

void LauncherWindow::setStatusText(const QString& text)
{
    // An unchanged line returns early, so a repeated status is neither redrawn nor announced
    // again.
    if (text == m_status->text())
        return;
    m_status->setText(text);
    // Every new status line is news: checking, downloading, ready, a failure, an update put off.
    if (!text.isEmpty())
        m_announcer->announce(text);
}

void LauncherWindow::setDetailText(const QString& text)
{
    m_detail->setText(text);
}

void LauncherWindow::setBarValue(double value)
{
    // The engine may report more than the whole (a file larger than announced); the bar just
    // shows full then.
    const double shown = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
    // For example, 0.25 becomes 2500 of 10000, above 1 shows full, and NaN shows empty.
    m_bar->setValue(int(std::lround(shown * m_bar->maximum())));
}

void LauncherWindow::setPlayEnabled(bool enabled)
{
    // Focus is released before disabling, while hasFocus() still reports it.
    if (!enabled)
        releaseFocus(m_play);
    m_play->setEnabled(enabled);
}

void LauncherWindow::setRetryVisible(bool visible)
{
    if (!visible)
        releaseFocus(m_retry);
    m_retry->setHidden(!visible);
}

void LauncherWindow::setUpdateLinkVisible(bool visible)
{
    // isVisibleTo() ignores whether the window itself is shown, so this works before present(). An
    // unchanged state returns early and is not announced twice.
    if (visible == m_updateLink->isVisibleTo(m_content))
        return;
    if (!visible)
        releaseFocus(m_updateLink);
    m_updateLink->setHidden(!visible);
    if (visible)
        m_announcer->announce(m_updateLink->text());
}

void LauncherWindow::apply(const Event& event)
{
    // Each kind of event changes the controls in one fixed order, so that what the player sees
    // change (and what a screen reader announces) is the same every time.
    const std::optional<std::string> status = tarvo2::statusLine(event);
    const std::optional<std::string> detail = detailLine(event);
    const std::optional<double> bar = tarvo2::barValue(event);
    auto showLines = [&] {
        if (status)
            setStatusText(QString::fromStdString(*status));
        if (detail)
            setDetailText(QString::fromStdString(*detail));
    };

    // Ready is not a case of its own: it takes the default branch, and the check after the switch
    // adds to it.
    switch (event.kind) {
    case EventKind::RunStarted:
        setPlayEnabled(false);
        setRetryVisible(false);
        // Run after the retry button is hidden, so the labels and bar widen back over its place.
        layoutBar();
        m_status->setTextColor(Qt::white);
        showLines();
        break;
    case EventKind::Failed:
        // Relies on statusLine() giving a line for every Failed event.
        setStatusText(QString::fromStdString(*status));
        m_status->setTextColor(kFailureColor);
        setDetailText(QString());
        setRetryVisible(true);
        // Run after retry is shown, so the labels shorten to make room for it.
        layoutBar();
        // Without this, play stays as it was when the failure came.
        if (event.playable)
            setPlayEnabled(true);
        break;
    case EventKind::DownloadingLauncher:
        showLines();
        setBarValue(*bar);
        break;
    case EventKind::LauncherOffer:
        // The link is toggled first, then the layout places it on the status line or gives the
        // room back.
        setUpdateLinkVisible(event.shown);
        layoutBar();
        break;
    case EventKind::GameStarting:
        setPlayEnabled(false);
        break;
    default:
        if (bar)
            setBarValue(*bar);
        showLines();
        break;
    }
    // Runs after the default branch has shown the lines and bar. Focusing play makes the next
    // Return or Tab start from it.
    if (event.kind == EventKind::Ready) {
        setPlayEnabled(true);
        m_play->setFocus();
    }
}

BarFrames LauncherWindow::barFrames() const
{
    BarFrames f;
    f.status = barRect(m_status->geometry());
    f.detail = barRect(m_detail->geometry());
    f.bar = barRect(m_bar->geometry());
    f.play = barRect(m_play->geometry());
    f.menu = barRect(m_menuButton->geometry());
    f.retry = barRect(m_retry->geometry());
    f.link = barRect(m_updateLink->geometry());
    // isHidden() is the widget's own flag, so it holds before the window is shown.
    f.retryHidden = m_retry->isHidden();
    f.linkHidden = m_updateLink->isHidden();
    return f;
}

// Sets geometry only. Visibility is left to the setters that show or hide each control.
void LauncherWindow::applyFrames(const BarFrames& f)
{
    m_status->setGeometry(qtRect(f.status));
    m_detail->setGeometry(qtRect(f.detail));
    m_bar->setGeometry(qtRect(f.bar));
    m_play->setGeometry(qtRect(f.play));
    m_menuButton->setGeometry(qtRect(f.menu));
    m_retry->setGeometry(qtRect(f.retry));
    m_updateLink->setGeometry(qtRect(f.link));
}

void LauncherWindow::layoutBar()
{
    BarFrames frames = barFrames();
    // Fits the frames read from the widgets and writes the result straight back.
    tarvo2::layoutBar(frames);
    applyFrames(frames);
}

// The result is in content coordinates. showMenu() maps it to the screen through
// contentToGlobal().
QPoint LauncherWindow::moreMenuPosition() const
{
    const QRect play = m_play->geometry();
    const QRect menu = m_menuButton->geometry();
    // Left edge under the play button's, top 2 points below the buttons' bottom edge.
    return { play.x(), menu.y() + menu.height() + 2 };
}

// From play's left edge to the menu half's right edge, so the open menu is as wide as the whole
// split button.
int LauncherWindow::moreMenuMinimumWidth() const
{
    const QRect menu = m_menuButton->geometry();
    return menu.x() + menu.width() - m_play->geometry().x();
}

void LauncherWindow::showMenu()
{
    m_moreMenu->setMinimumWidth(moreMenuMinimumWidth());
    // Kept down while exec() runs its own loop, and raised again when the menu closes.
    m_menuButton->setDown(true);
    m_moreMenu->exec(contentToGlobal(moreMenuPosition()));
    m_menuButton->setDown(false);
}

QPoint LauncherWindow::contentToGlobal(const QPoint& point) const
{
    if (!m_scaledView)
        return m_content->mapToGlobal(point);
    // The content sits at the scene origin, so content points are scene points. They go through
    // the view's scale and then its viewport to the screen.
    const QPoint inView = m_scaledView->mapFromScene(QPointF(point));
    return m_scaledView->viewport()->mapToGlobal(inView);
}

void LauncherWindow::setContentScale(double scale)
{
    // Scales above 1 are capped, so the content is never enlarged.
    scale = std::min(scale, 1.0);
    // Differences under 0.001 are ignored, so rounding noise does not rebuild or resize anything.
    if (std::abs(scale - m_contentScale) < 0.001)
        return;
    m_contentScale = scale;
    if (scale == 1.0) {
        // The content goes back into the window itself, and the view with its scene goes.
        takeCentralWidget();
        QGraphicsProxyWidget* proxy = m_content->graphicsProxyWidget();
        // Detached first because deleting a proxy would delete its widget, the content, with it.
        proxy->setWidget(nullptr);
        delete proxy;
        setCentralWidget(m_content);
        m_content->show();
        // Deleted after the content has left it. The scene, its child, goes with it.
        delete m_scaledView;
        m_scaledView = nullptr;
        adjustSize();
        return;
    }
    // The view is built only on the first switch to a scale below 1. Later changes just update its
    // transform and size.
    if (!m_scaledView) {
        takeCentralWidget();
        // QGraphicsScene::addWidget() takes only a widget without a parent.
        m_content->setParent(nullptr);
        m_scaledView = new QGraphicsView;
        m_scaledView->setFrameShape(QFrame::NoFrame);
        m_scaledView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_scaledView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Top-left alignment keeps the scaled content at the view's corner rather than centred in
        // it.
        m_scaledView->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        m_scaledView->setRenderHints(
            QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
        m_scaledView->setBackgroundBrush(Qt::black);
        auto* scene = new QGraphicsScene(m_scaledView);
        // The content itself takes no focus, so the proxy would not either, and Tab would never
        // enter it: the proxy takes Tab focus and hands it to the content's controls.
        scene->addWidget(m_content)->setFocusPolicy(Qt::TabFocus);
        // The scene rect is fixed to the content, so the view neither scrolls nor recentres.
        scene->setSceneRect(0, 0, kContentWidth, kContentHeight);
        m_scaledView->setScene(scene);
        setCentralWidget(m_scaledView);
    }
    m_scaledView->setTransform(QTransform::fromScale(scale, scale));
    // Floored so the view is never larger than the scaled content. Scale 0.8 gives 768×448.
    m_scaledView->setFixedSize(
        int(std::floor(kContentWidth * scale)), int(std::floor(kContentHeight * scale)));
    adjustSize();
}

void LauncherWindow::fitToScreen()
{
    QScreen* s = screen();
    if (!s)
        return;
    // Before the window is first shown its frame is not known: allow a title bar's height.
    QSize around = frameGeometry().size() - geometry().size();
    // Before the first show the frame equals the geometry, so the difference is empty.
    if (around.isEmpty() && !isVisible())
        around.setHeight(style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this));
    // The menu bar sits above the content too, so its height is part of the room the content
    // cannot use.
    around.setHeight(around.height() + menuBar()->sizeHint().height());
    setContentScale(
        tarvo2::contentScale(s->availableGeometry(), around, QSize(int(kContentWidth), int(kContentHeight))));
}

void LauncherWindow::present()
{
    // The scale is settled first, so the frame size used to place the window below is its final
    // one.
    fitToScreen();
    adjustSize();
    if (QScreen* s = screen())
        move(windowPosition(s->availableGeometry(), frameGeometry().size()));
    // The window itself holds the focus at first: the first Tab goes to play (or the first control
    // that can act), and Return presses play.
    setFocus(Qt::OtherFocusReason);
    show();
    raise();
    activateWindow();
    // windowHandle() exists only once the window is shown. The flag keeps later calls from
    // connecting a second time.
    if (!m_followsScreen && windowHandle()) {
        m_followsScreen = true;
        connect(windowHandle(), &QWindow::screenChanged, this, [this] { fitToScreen(); });
    }
}

namespace {

QWidget* focusedTextWidget()
{
    QWidget* w = QApplication::focusWidget();
    if (!w)
        return nullptr;
    if (qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)
        || qobject_cast<QAbstractSpinBox*>(w))
        return w;
    // An editable combo box answers with its line edit, so editFocused() treats it as a QLineEdit.
    if (auto* combo = qobject_cast<QComboBox*>(w); combo && combo->isEditable())
        return combo->lineEdit();
    return nullptr;
}

} // namespace

bool LauncherWindow::commandEnabled(MenuCommand command) const
{
    switch (command) {
    // Always off, so their menu items cannot be chosen here.
    case MenuCommand::HideOthers:
    case MenuCommand::ShowAll:
        // Linux desktops do not let one program hide or show the others.
        return false;
    case MenuCommand::Cut:
    case MenuCommand::Copy:
    case MenuCommand::Paste:
    case MenuCommand::SelectAll:
        return focusedTextWidget() != nullptr;
    case MenuCommand::Play:
    case MenuCommand::CheckNow:
    case MenuCommand::VerifyFiles: {
        MenuFlags flags = m_flags ? m_flags() : MenuFlags {};
        // Play's state is taken from the button itself rather than from the provider.
        flags.playEnabled = m_play->isEnabled();
        return validateMenuItem(command, flags);
    }
    default:
        return true;
    }
}

void LauncherWindow::editFocused(MenuCommand command)
{
    QWidget* w = focusedTextWidget();
    if (auto* line = qobject_cast<QLineEdit*>(w)) {
        switch (command) {
        case MenuCommand::Cut:
            line->cut();
            break;
        case MenuCommand::Copy:
            line->copy();
            break;
        case MenuCommand::Paste:
            line->paste();
            break;
        // The default branch is SelectAll, since only the four edit commands reach this method.
        default:
            line->selectAll();
            break;
        }
    } else if (auto* text = qobject_cast<QTextEdit*>(w)) {
        switch (command) {
        case MenuCommand::Cut:
            text->cut();
            break;
        case MenuCommand::Copy:
            text->copy();
            break;
        case MenuCommand::Paste:
            text->paste();
            break;
        default:
            text->selectAll();
            break;
        }
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
        switch (command) {
        case MenuCommand::Cut:
            plain->cut();
            break;
        case MenuCommand::Copy:
            plain->copy();
            break;
        case MenuCommand::Paste:
            plain->paste();
            break;
        default:
            plain->selectAll();
            break;
        }
    } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) {
        // Spin boxes take only SelectAll. Cut, copy and paste on one do nothing here.
        if (command == MenuCommand::SelectAll)
            spin->selectAll();
    }
}

void LauncherWindow::showAbout()
{
    QString text = QStringLiteral("<b>Tarvo2</b>");
    // Escaped because the message box shows this text as rich text.
    if (!m_version.isEmpty())
        text += QStringLiteral("<p>Sürüm %1</p>").arg(m_version.toHtmlEscaped());
    text += QStringLiteral("<p>Tarvo2 oyununu güncel tutan ve başlatan program.</p>");
    QMessageBox::about(this, QStringLiteral("Tarvo2 Hakkında"), text);
}

void LauncherWindow::runCommand(MenuCommand command, const std::string& path)
{
    switch (command) {
    case MenuCommand::About:
        showAbout();
        return;
    case MenuCommand::Hide:
    // Both minimize the window.
    case MenuCommand::Minimize:
        showMinimized();
        return;
    case MenuCommand::HideOthers:
    // Nothing to do, matching commandEnabled() reporting them off.
    case MenuCommand::ShowAll:
        return;
    case MenuCommand::Quit:
        QCoreApplication::quit();
        return;
    case MenuCommand::Close:
        close();
        return;
    case MenuCommand::Cut:
    case MenuCommand::Copy:
    case MenuCommand::Paste:
    case MenuCommand::SelectAll:
        editFocused(command);
        return;
    default:
        // Every other command goes to the app's handler, and with none set it is dropped.
        if (m_command)
            m_command(command, path);
        return;
    }
}

} // namespace tarvo2
