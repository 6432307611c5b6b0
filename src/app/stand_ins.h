#pragma once

// STAND-INS for pieces that other parts of the program provide and that have not landed yet.
// Each one is replaced by the real function as soon as it exists; nothing else should use them.

#include "core/launcher.h"
#include "core/paths.h"

#include <QMessageBox>
#include <QWidget>

#include <string>

namespace tarvo2::standin {

inline void play(Launcher& launcher)
{
    launcher.fail("Oyun başlatılamadı: oyunu başlatma henüz eklenmedi");
}

inline void openSettingsDialog(QWidget* window, const std::string&)
{
    QMessageBox::information(window, QStringLiteral("Ayarlar"), QStringLiteral("Görüntü ayarları henüz eklenmedi."));
}

inline void openDownload(Launcher& launcher)
{
    launcher.host().openUrl(siteBase() + "/download/mac");
}

inline void attachGameProbe(Launcher&) {}
inline void attachSelfUpdater(Launcher&) {}

}  // namespace tarvo2::standin
