#pragma once

#include "settings/resolution_list.h"

#include <QDialog>
#include <QPointer>

#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QMessageBox;
class QPushButton;
class QWidget;

namespace tarvo2 {

// The full-screen sizes of the main display, in list order: the XRandR modes of the output that
// shows the primary screen on X11, the fallback modes elsewhere (offscreen, Wayland) or when the
// display lists none. Main thread.
std::vector<Size> displayModes();

// The largest window content that fits on the screen of `window` (the primary screen without a
// window): the screen's available area less the window's frame, in device pixels. A window whose
// frame is not known yet is taken to have a typical title bar. Without any screen both
// dimensions are noScreenFit(). Main thread.
Size windowedFit(QWidget* window);

// The "Görüntü ayarları" dialog: the game's resolution in a pop-up above the "Pencere modu"
// checkbox, "Kaydet" and "Vazgeç". It is window-modal on the launcher window and does not block.
// Kaydet writes vurek2.cfg in the game directory; when that fails, a second window-modal message
// box shows why. Nothing is written before Kaydet. Main thread only.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    SettingsDialog(QWidget* window, std::string gameDir);
    ~SettingsDialog() override;

    QComboBox* settingsPick() const { return m_pick; }
    QCheckBox* windowedCheck() const { return m_windowed; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }
    // The size read from the file when the dialog opened, "W × H".
    const std::string& settingsCurrent() const { return m_settingsCurrent; }
    // The message box of the last failed save while it exists.
    QMessageBox* errorBox() const;

    // Refills the pop-up for window mode or full screen, keeping the selected size when the new
    // list holds it.
    void fillSettingsPick(bool windowed);

private:
    void settingsWindowedChanged(bool on);
    void save();

    QWidget* m_window;
    std::string m_gameDir;
    std::string m_settingsCurrent;
    QComboBox* m_pick = nullptr;
    QCheckBox* m_windowed = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_cancel = nullptr;
    QPointer<QMessageBox> m_errorBox;
};

// Reads vurek2.cfg from gameDir and shows the dialog over `window`; returns at once. The dialog
// stays a child of the window after it closes and is replaced by the next call. When a dialog is
// still open, that one is raised and returned.
SettingsDialog* openSettingsDialog(QWidget* window, const std::string& gameDir);

} // namespace tarvo2
