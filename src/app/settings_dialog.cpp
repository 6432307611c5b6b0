/*
 * Builds the game's display settings dialog over the launcher window and measures how large a
 * windowed game may be. The constructor reads the config once, keeps the current size as text,
 * fills the pop-up and lays out an alert-like dialog. Toggling the checkbox refills the pop-up,
 * and only an accepted dialog runs save(), which writes the chosen size and mode and, on failure,
 * opens a window-owned message box. openSettingsDialog keeps at most one live dialog per window.
 */
#include "app/settings_dialog.h"

#include "settings/game_config.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tarvo2 {

namespace {

const QString kTitle = QStringLiteral("Görüntü ayarları");

// A window that has not been shown yet, or a platform that does not report decorations, has no
// frame to measure; this is a common title bar height on Linux desktops.
constexpr int kTypicalTitleBar = 32;

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

QIcon alertIcon(QWidget* window)
{
    const QIcon icon = window ? window->windowIcon() : QApplication::windowIcon();
    if (!icon.isNull())
        return icon;
    return QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
}

} // namespace

Size windowedFit(QWidget* window)
{
    QWidget* top = window ? window->window() : nullptr;
    QScreen* screen = top ? top->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return noScreenFit();

    const QRect available = screen->availableGeometry();
    int titleBar = 0;
    int sides = 0;
    if (top) {
        // Frame minus client height; when no frame is known yet the two are equal, and the zero
        // falls back to kTypicalTitleBar below.
        titleBar = top->frameGeometry().height() - top->geometry().height();
        sides = top->frameGeometry().width() - top->geometry().width();
    }
    if (titleBar <= 0)
        titleBar = kTypicalTitleBar;
    // Game resolutions are device pixels, like the display modes.
    const double ratio = screen->devicePixelRatio();
    // Example: available area 1920×1040, sides 2, no known title bar (so 32), ratio 1 gives
    // 1918×1008; at ratio 2 it gives 3836×2016.
    return { std::max(0, available.width() - std::max(0, sides)) * ratio,
        std::max(0, available.height() - titleBar) * ratio };
}

SettingsDialog::SettingsDialog(QWidget* window, std::string gameDir)
    : QDialog(window)
    , m_window(window)
    , m_gameDir(std::move(gameDir))
{
    setWindowTitle(kTitle);
    setWindowModality(Qt::WindowModal);

    // Read once; m_settingsCurrent is passed to every later refill, so the pop-up keeps offering
    // the size that was on file.
    const DisplaySettings values = readDisplaySettings(cfgLines(m_gameDir));
    m_settingsCurrent = std::to_string(values.width) + " \u00D7 " + std::to_string(values.height);

    // The pop-up above the checkbox, at fixed places like an alert's accessory view.
    auto* accessory = new QWidget(this);
    accessory->setFixedSize(260, 62);
    m_pick = new QComboBox(accessory);
    m_pick->setGeometry(0, 2, 260, 26);
    m_windowed = new QCheckBox(QStringLiteral("Pencere modu"), accessory);
    m_windowed->setGeometry(0, 36, 260, 22);
    // Filled before the checkbox is set and before its signal is connected, so setting the initial
    // state does not refill the list a second time.
    fillSettingsPick(values.windowed);
    m_windowed->setChecked(values.windowed);
    connect(m_windowed, &QCheckBox::toggled, this, &SettingsDialog::settingsWindowedChanged);

    auto* icon = new QLabel(this);
    // Never below 48 pixels, even when the style reports a smaller message box icon.
    const int iconSize = std::max(48, style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this));
    icon->setPixmap(alertIcon(window).pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    auto* message = new QLabel(kTitle, this);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto* informative = new QLabel(QStringLiteral("Oyunun çözünürlüğü ve pencere modu."), this);
    informative->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(this);
    m_save = buttons->addButton(QStringLiteral("Kaydet"), QDialogButtonBox::AcceptRole);
    m_cancel = buttons->addButton(QStringLiteral("Vazgeç"), QDialogButtonBox::RejectRole);
    m_save->setDefault(true);
    m_save->setAutoDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Runs only on accept, after Kaydet; rejecting or closing the dialog writes nothing.
    connect(this, &QDialog::accepted, this, &SettingsDialog::save);

    auto* text = new QVBoxLayout;
    text->setSpacing(8);
    text->addWidget(message);
    text->addWidget(informative);
    text->addSpacing(4);
    text->addWidget(accessory);
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addLayout(text, 1);
    auto* layout = new QVBoxLayout(this);
    // The dialog takes the layout's size hint and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(16);
    layout->addLayout(row);
    layout->addWidget(buttons);
}

SettingsDialog::~SettingsDialog() = default;

QMessageBox* SettingsDialog::errorBox() const
{
    return m_errorBox;
}

void SettingsDialog::fillSettingsPick(bool windowed)
{
    std::optional<std::string> remembered;
    // On the first fill the pop-up is empty (index -1), so no remembered title is passed.
    if (m_pick->currentIndex() >= 0)
        remembered = m_pick->currentText().toStdString();
    // Full screen offers the display modes; window mode passes none and relies on windowedFit for
    // its sizes.
    const SettingsPick pick = tarvo2::fillSettingsPick(windowed, windowedFit(m_window), m_settingsCurrent,
        remembered, windowed ? std::vector<Size> {} : displayModes());

    QStringList titles;
    for (const std::string& title : pick.titles)
        titles << qs(title);
    m_pick->clear();
    m_pick->addItems(titles);
    // The library decides the selection, e.g. the remembered title or the current size when the
    // new list holds it.
    m_pick->setCurrentIndex(pick.selectedIndex);
}

void SettingsDialog::settingsWindowedChanged(bool on)
{
    fillSettingsPick(on);
}

void SettingsDialog::save()
{
    // The selected title is parsed back into a size, so the saved values are exactly what the
    // pop-up showed.
    const Size size = parseResolution(m_pick->currentText().toStdString());
    const std::optional<std::string> message
        = saveWidth(m_gameDir, truncateToInt64(size.w), truncateToInt64(size.h), m_windowed->isChecked());
    // No message means the write succeeded.
    if (!message)
        return;

    // The dialog may go away before the player reads this, so the box belongs to the window.
    auto* box = new QMessageBox(QMessageBox::Warning, kTitle, qs(*message), QMessageBox::Ok, m_window);
    const QIcon appIcon = m_window ? m_window->windowIcon() : QApplication::windowIcon();
    if (!appIcon.isNull())
        box->setIconPixmap(appIcon.pixmap(48, 48));
    box->button(QMessageBox::Ok)->setText(QStringLiteral("Tamam"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Held through a QPointer, so errorBox() turns null once the box deletes itself on close.
    m_errorBox = box;
    box->open();
}

SettingsDialog* openSettingsDialog(QWidget* window, const std::string& gameDir)
{
    if (window) {
        // With a null window nothing is looked up and every call makes a new dialog.
        for (SettingsDialog* old : window->findChildren<SettingsDialog*>(Qt::FindDirectChildrenOnly)) {
            if (old->isVisible()) {
                old->raise();
                old->activateWindow();
                return old;
            }
            // A closed dialog is detached at once so that it is no longer found as a child while
            // it waits for deleteLater.
            old->setParent(nullptr);
            old->deleteLater();
        }
    }
    auto* dialog = new SettingsDialog(window, gameDir);
    dialog->open();
    return dialog;
}

} // namespace tarvo2
