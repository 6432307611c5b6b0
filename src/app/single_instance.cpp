#include "app/single_instance.h"

#include "core/base/paths.h"

#include <QCryptographicHash>
#include <QLocalSocket>

#include <unistd.h>

namespace tarvo2 {

namespace {

// How long a second window waits for the first one to take its call; a first window that does
// not answer in that time is hung or gone, and the second one goes on by itself.
constexpr int kAnswerMs = 1000;

const QByteArray kRaise = "raise\n";

} // namespace

SingleInstance::SingleInstance(const std::string& gameDir, QObject* parent)
    : QObject(parent)
    , m_name(serverName(gameDir))
{
    // Only this user may connect.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->readAll().contains('\n'))
                    return;
                if (m_raise)
                    m_raise();
                socket->disconnectFromServer();
            });
        }
    });
}

QString SingleInstance::serverName(const std::string& gameDir)
{
    // The real path, so that two spellings of one folder (a link, a trailing "/") are one name.
    const std::string folder = realPath(gameDir).value_or(std::string(withoutTrailingSlashes(gameDir)));
    const QByteArray digest
        = QCryptographicHash::hash(QByteArray::fromStdString(folder), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("tarvo2-launcher-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest.left(24)));
}

bool SingleInstance::handedToFirst()
{
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(kAnswerMs))
        return false;
    socket.write(kRaise);
    if (!socket.waitForBytesWritten(kAnswerMs))
        return false;
    // The first window closes the connection once it has come to the front.
    socket.waitForDisconnected(kAnswerMs);
    return true;
}

bool SingleInstance::listen(std::function<void()> raise)
{
    m_raise = std::move(raise);
    if (m_server.listen(m_name))
        return true;
    // The name is left by a window that was killed (nobody answered in handedToFirst): take it.
    if (m_server.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(m_name);
        return m_server.listen(m_name);
    }
    return false;
}

} // namespace tarvo2
