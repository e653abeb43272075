/*
 * Lets a second start of the client ask the running one to show its window over a local socket.
 * The running side calls listen, then reads one line from each connection and emits showRequested
 * when that line equals the show request. The second start calls the static askRunningToShow,
 * which connects, writes that line and waits for the peer to hang up. Both sides get the same name
 * from socketName.
 */
#include "ui/instance_channel.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace orvik {
namespace {

const QByteArray kShow = QByteArrayLiteral("show\n");

} // namespace

InstanceChannel::InstanceChannel(QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)) {
    // UserAccessOption restricts the socket to the current user.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            // Each accepted socket deletes itself once disconnected, whichever side ends the
            // connection.
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            // The server owns its sockets: a socket that is gone takes the lambda with it.
            connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
                // One short line; anything longer is not ours.
                if (!peer->canReadLine()) {
                    // Without a newline the socket waits for more, but past 64 bytes it cuts the
                    // peer off; for example, 65 bytes with no newline aborts the connection.
                    if (peer->bytesAvailable() > 64)
                        peer->abort();
                    return;
                }
                const QByteArray line = peer->readLine(64);
                peer->disconnectFromServer();
                // Only an exact match with kShow, newline included, counts; the peer is
                // disconnected whether or not the line matched.
                if (line == kShow)
                    emit showRequested();
            });
        }
    });
}

QString InstanceChannel::socketName() {
#ifdef _WIN32
    // The user name in the name keeps different users' clients on separate sockets.
    return QStringLiteral("orvikvpn-window-") + qEnvironmentVariable("USERNAME");
#else
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        return QDir(runtime).filePath(QStringLiteral("orvikvpn-window.socket"));
    // With no runtime folder, the numeric user id keeps the name per user.
    return QStringLiteral("orvikvpn-window-%1").arg(::getuid());
#endif
}

bool InstanceChannel::listen() {
    const QString name = socketName();
    // removeServer clears any leftover socket of that name, which would otherwise make listen
    // fail.
    QLocalServer::removeServer(name);
    return server_->listen(name);
}

QString InstanceChannel::errorString() const {
    return server_->errorString();
}

bool InstanceChannel::askRunningToShow(int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketName());
    // Each of the three waits gets the full timeoutMs, so the whole exchange can take up to three
    // times that long.
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kShow);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The client closes the line once it has read the request.
    if (socket.state() == QLocalSocket::ConnectedState)
        socket.waitForDisconnected(timeoutMs);
    // True means the request was written; it holds even when the running side does not hang up in
    // time.
    return true;
}

} // namespace orvik
