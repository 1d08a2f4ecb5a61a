#include "app/SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#include <unistd.h>

namespace tlv {

namespace {
constexpr QByteArrayView kActivate = "activate\n";
constexpr QByteArrayView kActivated = "activated\n";
} // namespace

QString TSingleInstance::ServerName(const QString& databaseFile) {
    // Sockets of every user share one folder; the user id keeps two users' programs apart, the
    // hash keeps the name short enough for a socket path whatever the database's path.
    const QByteArray key = QByteArray::number(::getuid()) + ':' +
                           QFileInfo(databaseFile).absoluteFilePath().toUtf8();
    return "tolvane-" +
           QString::fromLatin1(
               QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24));
}

TSingleInstance::TSingleInstance(const QString& databaseFile)
    : m_serverName(ServerName(databaseFile)), m_lock(databaseFile + ".instance") {
    // A lock is stale only when its holder has gone; a long-running program keeps it for ever.
    m_lock.setStaleLockTime(0);
}

TSingleInstance::Claim TSingleInstance::ClaimDatabase() {
    // The holder may be between taking the lock and listening, or just ending: try for a while,
    // taking the lock ourselves as soon as it comes free.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (m_lock.tryLock(0)) {
            listen();
            return Claim::First;
        }
        QLocalSocket socket;
        socket.connectToServer(m_serverName);
        if (socket.waitForConnected(500)) {
            socket.write(kActivate.data(), kActivate.size());
            socket.flush();
            QByteArray reply;
            while (!reply.contains('\n') && socket.waitForReadyRead(int(deadline.remainingTime())))
                reply += socket.readAll();
            return reply == kActivated ? Claim::HandedOver : Claim::NoAnswer;
        }
        QThread::msleep(100);
    }
    return Claim::NoAnswer;
}

bool TSingleInstance::listen() {
    // A socket left by a process that crashed would make listen fail.
    QLocalServer::removeServer(m_serverName);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &TSingleInstance::answer);
    if (m_server.listen(m_serverName))
        return true;
    // The program still runs; a second start then waits in vain and says so.
    qWarning("tolvane: cannot listen for other starts: %s", qPrintable(m_server.errorString()));
    return false;
}

void TSingleInstance::answer() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
                return;
            if (socket->readLine() == kActivate && m_activate) {
                m_activate();
                socket->write(kActivated.data(), kActivated.size());
            }
            socket->disconnectFromServer();
        });
    }
}

} // namespace tlv
