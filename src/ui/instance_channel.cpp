#include "ui/instance_channel.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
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
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QPointer<QLocalSocket> guard(peer);
            connect(peer, &QLocalSocket::readyRead, this, [this, guard] {
                if (!guard)
                    return;
                // One short line; anything longer is not ours.
                if (!guard->canReadLine()) {
                    if (guard->bytesAvailable() > 64)
                        guard->abort();
                    return;
                }
                const QByteArray line = guard->readLine(64);
                guard->disconnectFromServer();
                if (line == kShow)
                    emit showRequested();
            });
        }
    });
}

QString InstanceChannel::socketName() {
#ifdef _WIN32
    return QStringLiteral("orvikvpn-window-") + qEnvironmentVariable("USERNAME");
#else
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        return QDir(runtime).filePath(QStringLiteral("orvikvpn-window.socket"));
    return QStringLiteral("orvikvpn-window-%1").arg(::getuid());
#endif
}

bool InstanceChannel::listen() {
    const QString name = socketName();
    QLocalServer::removeServer(name);
    return server_->listen(name);
}

QString InstanceChannel::errorString() const {
    return server_->errorString();
}

bool InstanceChannel::askRunningToShow(int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketName());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kShow);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The client closes the line once it has read the request.
    if (socket.state() == QLocalSocket::ConnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}

} // namespace orvik
