// Shows the display settings dialog over a plain 960 x 560 window, for trying it out by hand or
// for a picture of it.
//
//   demo-window-settings [game-dir] [picture.png]
//
// Without a game directory a temporary one with a sample vurek2.cfg is used. With a picture path
// the program saves a picture of the window and the dialog once they are on screen, then ends.

#include "app/settings_dialog.h"
#include "settings/game_config.h"

#include <QApplication>
#include <QComboBox>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include <cstdio>
#include <string>

namespace {

// The window and the dialog as they appear on screen. A real screen grab shows what the window
// system drew; platforms without one (offscreen) get the two widgets painted at their places.
QPixmap picture(QWidget& window, QWidget& dialog)
{
    const QRect area = window.frameGeometry().united(dialog.frameGeometry());
    QScreen* screen = window.screen();
    if (screen && QGuiApplication::platformName() == QLatin1String("xcb")) {
        const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        if (!shot.isNull())
            return shot;
    }
    QPixmap composed(area.size());
    composed.fill(Qt::black);
    QPainter painter(&composed);
    painter.drawPixmap(window.geometry().topLeft() - area.topLeft(), window.grab());
    painter.drawPixmap(dialog.geometry().topLeft() - area.topLeft(), dialog.grab());
    return composed;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);

    QTranslator qtTurkish;
    if (qtTurkish.load(QStringLiteral("qtbase_tr"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTurkish);

    QTemporaryDir sample;
    std::string gameDir = argc > 1 ? argv[1] : std::string();
    if (gameDir.empty()) {
        gameDir = sample.path().toStdString();
        if (std::FILE* f = std::fopen(tarvo2::cfgPath(gameDir).c_str(), "wb")) {
            std::fputs("# Tarvo2\nWIDTH 1600\nHEIGHT 900\nWINDOWED 1\n", f);
            std::fclose(f);
        }
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("Tarvo2"));
    window.setFixedSize(960, 560);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(38, 44, 56));
    window.setPalette(palette);
    window.show();

    tarvo2::SettingsDialog* dialog = tarvo2::openSettingsDialog(&window, gameDir);

    if (argc > 2) {
        const QString path = QString::fromLocal8Bit(argv[2]);
        QTimer::singleShot(1000, &app, [&window, dialog, path] {
            const tarvo2::Size fit = tarvo2::windowedFit(&window);
            std::printf("window fit: %.0f x %.0f\ndisplay modes:", fit.w, fit.h);
            for (const tarvo2::Size& mode : tarvo2::displayModes())
                std::printf(" %.0fx%.0f", mode.w, mode.h);
            std::printf("\npop-up:");
            for (int i = 0; i < dialog->settingsPick()->count(); ++i)
                std::printf(" [%s]", qPrintable(dialog->settingsPick()->itemText(i)));
            std::printf("\n");
            const bool saved = picture(window, *dialog).save(path, "PNG");
            std::fprintf(
                saved ? stdout : stderr, "%s: %s\n", saved ? "saved" : "cannot save", qPrintable(path));
            QApplication::exit(saved ? 0 : 1);
        });
    }
    // The program ends with the dialog, or after the message of a failed save.
    QObject::connect(dialog, &QDialog::finished, &app, [dialog] {
        if (QMessageBox* box = dialog->errorBox())
            QObject::connect(box, &QDialog::finished, qApp, &QApplication::quit, Qt::QueuedConnection);
        else
            QTimer::singleShot(0, qApp, &QApplication::quit);
    });
    return app.exec();
}
