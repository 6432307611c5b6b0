#include "app/launcher_app.h"

#include "app/command_line.h"
#include "app/launcher_version.h"
#include "app/links.h"
#include "app/settings_dialog.h"
#include "app/single_instance.h"
#include "core/base/large_memory.h"
#include "core/release/release_check.h"
#include "launch/game_running.h"
#include "launch/play.h"
#include "selfupdate/self_record.h"
#include "selfupdate/self_update.h"
#include "ui/feature_panel.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

#include <chrono>
#include <cstdlib>

namespace tarvo2 {

namespace {

// The window's icon, in the sizes of the installed icons, from the program's own resources.
QIcon launcherIcon()
{
    QIcon icon;
    for (int size : { 16, 24, 32, 48, 64, 128, 256 })
        icon.addFile(QStringLiteral(":/tarvo2/icons/%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace

LauncherApp::LauncherApp(LauncherConfig config, std::string logPath)
    : m_log(std::move(logPath), "launcher")
{
    config.launcherVersion = runningLauncherVersion();
    m_launcher = std::make_unique<Launcher>(m_host, m_clock, std::move(config), &m_log);
    attachGameProbe(*m_launcher);
    attachSelfUpdater(*m_launcher);
}

LauncherApp::~LauncherApp()
{
    m_pollTimer.stop();
    // The event loop is over: release background work that waits for the GUI thread, stop the
    // transfers and wait for them before anything they use goes away.
    m_host.shutDown();
    m_launcher->cancel();
    // A closed window ends the program within a second, whatever a run waits on; what the stop
    // did not finish by then is left as a killed run leaves it (kept parts resume, every placed
    // file and record is whole).
    if (!m_launcher->waitForBackgroundWork(std::chrono::milliseconds(600))) {
        m_log.write("closing: background work did not stop in time; ending without it");
        std::_Exit(0);
    }
    m_launcher.reset();
}

void LauncherApp::start()
{
    m_window = std::make_unique<LauncherWindow>();
    m_host.setWindow(m_window.get());
    m_window->setVersionText(QString::fromStdString(m_launcher->config().launcherVersion));
    m_window->setCommandHandler(
        [this](MenuCommand command, const std::string& path) { runCommand(command, path); });
    m_window->setExtraHandler([this](LauncherWindow::Extra action) {
        switch (action) {
        case LauncherWindow::Extra::Retry:
            m_launcher->startRun();
            break;
        case LauncherWindow::Extra::OpenDownload:
            openAddress(downloadAddress(m_launcher->config().origins.site, m_launcher->list().get()));
            break;
        }
    });
    m_window->setFlagsProvider([this] {
        MenuFlags flags;
        flags.ready = m_launcher->ready();
        flags.busy = m_launcher->busy();
        flags.playing = m_launcher->playing();
        flags.checking = m_launcher->triggers().checking();
        return flags;
    });
    m_window->setFeaturePanel(new FeaturePanel);
    m_window->present();

    QObject::connect(
        qApp, &QGuiApplication::applicationStateChanged, m_window.get(), [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                m_launcher->triggers().applicationDidBecomeActive();
        });

    m_launcher->startRun();

    m_pollTimer.setInterval(5000);
    QObject::connect(
        &m_pollTimer, &QTimer::timeout, m_window.get(), [this] { m_launcher->triggers().pollTick(); });
    m_pollTimer.start();
}

void LauncherApp::runCommand(MenuCommand command, const std::string& path)
{
    Launcher& launcher = *m_launcher;
    switch (command) {
    case MenuCommand::Play:
        launcher.startGame(startGameProcess);
        break;
    case MenuCommand::Settings:
        openSettingsDialog(m_window.get(), launcher.config().gameDir);
        break;
    case MenuCommand::CheckNow:
        launcher.triggers().checkNow();
        break;
    case MenuCommand::VerifyFiles:
        launcher.verifyFiles();
        break;
    case MenuCommand::OpenFolder:
        openFolder(launcher.config().gameDir);
        break;
    case MenuCommand::ShowLog:
        showLog(launcher.config().gameDir);
        break;
    case MenuCommand::OpenWeb:
        openAddress(webAddress(path.empty() ? std::nullopt : std::optional<std::string>(path)));
        break;
    case MenuCommand::OpenSite:
        openAddress(siteAddress());
        break;
    case MenuCommand::OpenWiki:
        openAddress(wikiAddress());
        break;
    default:
        break;
    }
}

int runLauncherProgram(int argc, char** argv)
{
    returnLargeBlocksToSystem();
    if (auto status = answerCommandLine(argc, argv))
        return *status;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvo2"));
    // The desktop entry and icon of an installed launcher are named by the app id.
    QGuiApplication::setDesktopFileName(QStringLiteral(TARVO2_APP_ID));
    QApplication::setWindowIcon(launcherIcon());

    // Qt's own texts (dialog buttons, text-field menus) in Turkish.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QLocale::Turkish, QLocale::Turkey), QStringLiteral("qtbase"),
            QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);

    {
        LauncherConfig config = LauncherConfig::fromEnvironment();
        // The program's own key; tests that make a LauncherApp choose theirs.
        config.releaseKey = releasePublicKey();
        // A second window on the same folder brings the first one to the front and ends.
        SingleInstance instance(config.gameDir);
        if (instance.handedToFirst())
            return 0;
        LauncherApp launcher(std::move(config), DiagnosticLog::defaultPath());
        launcher.start();
        instance.listen([&launcher] {
            if (QWidget* window = launcher.window()) {
                window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
                window->show();
                window->raise();
                window->activateWindow();
            }
        });
        QApplication::exec();
    }
    return 0;
}

} // namespace tarvo2
