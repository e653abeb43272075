// The check of a key's connection: every 3 seconds the client asks the IP-echo host for its
// public address (through the local listener in proxy mode) and counts the key connected while
// the answer is the address of the key's server.
#pragma once

#include "keys/vpn_key.h"
#include "store/preferences.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

namespace orvik {

// Full match of the IPv6 text forms the connection check accepts.
bool isIPv6(const QString& text);

class ConnectionCheck : public QObject {
    Q_OBJECT
public:
    // mode tells the mode the running tunnel was started in, at each check; engineAlive whether
    // the tunnel's engine still runs (a key is never counted connected without it).
    ConnectionCheck(std::shared_ptr<VpnKey> key, std::function<ConnectMode()> mode,
                    std::function<bool()> engineAlive, QObject* parent = nullptr);
    ~ConnectionCheck() override;

    // Checks now and then every 3 seconds ("checkIntervalMs"), until the key is disconnected.
    // A check still waiting for its answer when the next is due is not joined by another.
    void run();
    bool isRunning() const { return checkTimer != nullptr; }
    // One check: the key becomes connected or processing; a disconnected key ends the checks.
    QCoro::Task<> checkConnection();

    std::unique_ptr<QTimer> checkTimer;

signals:
    // The key's status was set by a check.
    void statusChanged();

private:
    bool isDisconnected() const { return key_->status == ConnectStatus::disconnected; }
    void setStatus(ConnectStatus status);
    QCoro::Task<bool> serverMatches(QString echoed);

    std::shared_ptr<VpnKey> key_;
    std::function<ConnectMode()> mode_;
    std::function<bool()> engineAlive_;
    bool checking_ = false;
};

} // namespace orvik
