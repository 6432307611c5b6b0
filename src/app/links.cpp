/*
 * Builds web addresses from the built-in site origin and hands them, or local folders, to the
 * desktop through QDesktopServices. showLog first tries to have the desktop's file manager select
 * the log over the session D-Bus, and falls back to opening the game directory.
 */
#include "app/links.h"

#include "core/base/env.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#ifdef TARVO2_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#endif

namespace tarvo2 {

std::string webAddress(const std::optional<std::string>& path)
{
    // The path is appended as given, so it must bring its own leading slash: "/wiki" gives the
    // origin followed by "/wiki", and no path gives the origin followed by "/".
    return defaultSiteBase() + path.value_or("/");
}

std::string siteAddress()
{
    return defaultSiteBase() + "/";
}

std::string wikiAddress()
{
    return defaultSiteBase() + "/wiki";
}

void openAddress(const std::string& address)
{
    QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
}

std::string logPath(const std::string& gameDir)
{
    return gameDir + "/log.txt";
}

void openFolder(const std::string& gameDir)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(gameDir)));
}

namespace {

// Asks the desktop's file manager to show the file selected. False when no file manager
// answers on the session bus.
bool revealInFileManager(const QString& file)
{
#ifdef TARVO2_HAVE_DBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    QDBusConnectionInterface* names = bus.interface();
    // When no one owns the name now, or the bus interface is missing, the name must at least be
    // activatable, or there is nobody to ask.
    if (!names || !names->isServiceRegistered(service).value()) {
        // A file manager may still be started on demand for the name.
        const QStringList activatable = names ? names->activatableServiceNames().value() : QStringList();
        if (!activatable.contains(service))
            return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, QStringLiteral("/org/freedesktop/FileManager1"), service, QStringLiteral("ShowItems"));
    // ShowItems gets a list holding the log as a file URL, plus an empty string as its second
    // argument.
    call << QStringList { QUrl::fromLocalFile(file).toString() } << QString();
    // Blocks the caller for up to 5000 ms; an error reply or a timeout counts as no answer.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
#else
    (void)file;
    return false;
#endif
}

} // namespace

void showLog(const std::string& gameDir)
{
    const QString log = QString::fromStdString(logPath(gameDir));
    // A missing log skips the bus entirely, and a failed reveal falls through, so both cases open
    // the directory.
    if (QFileInfo::exists(log) && revealInFileManager(log))
        return;
    openFolder(gameDir);
}

} // namespace tarvo2
