#pragma once

// STAND-IN for the display settings dialog until it lands; replaced by the real entry point then.

#include <QMessageBox>
#include <QWidget>

#include <string>

namespace tarvo2::standin {

inline void openSettingsDialog(QWidget* window, const std::string&)
{
    QMessageBox::information(window, QStringLiteral("Ayarlar"), QStringLiteral("Görüntü ayarları henüz eklenmedi."));
}

}  // namespace tarvo2::standin
