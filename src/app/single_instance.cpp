#include "app/single_instance.h"

#include "core/base/paths.h"

#include <QCryptographicHash>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarvo2 {

namespace {

// How long a second window waits for the first one to take its call; a first window that does
// not answer in that time is hung or gone, and the second one goes on by itself.
constexpr int kAnswerMs = 1000;

const QByteArray kRaise = "raise\n";

// The process that listens on the other end of a connected local socket, as the kernel knows it.
pid_t listenerOf(const QLocalSocket& socket)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return -1;
    return peer.pid;
}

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

SingleInstance::~SingleInstance()
{
    if (m_predecessorEnds)
        ::close(int(m_predecessorEnds->socket()));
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
    // The launcher that started this one (its new build after a self-update) ends now; asked to
    // come to the front, it would take this window with it.
    if (const pid_t first = listenerOf(socket); first > 1 && first == ::getppid()) {
        m_predecessor = first;
        return false;
    }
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
    if (m_predecessor > 0) {
        listenAfterPredecessor();
        return true;
    }
    return listenNow();
}

void SingleInstance::listenAfterPredecessor()
{
    // Taken before the predecessor has ended, the name would be removed under this window as the
    // predecessor closes its own. The kernel tells when it ends: its process descriptor becomes
    // readable.
    const int ended = int(::syscall(SYS_pidfd_open, m_predecessor, 0));
    if (ended < 0 || ::getppid() != m_predecessor) {
        if (ended >= 0)
            ::close(ended);
        m_predecessor = 0;
        listenNow();
        return;
    }
    m_predecessorEnds = std::make_unique<QSocketNotifier>(ended, QSocketNotifier::Read);
    connect(m_predecessorEnds.get(), &QSocketNotifier::activated, this, [this, ended] {
        m_predecessorEnds.reset();
        ::close(ended);
        m_predecessor = 0;
        listenNow();
    });
}

bool SingleInstance::listenNow()
{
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
