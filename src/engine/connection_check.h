// The check of a key's connection: every 3 seconds the client asks the IP-echo host for its
// public address (through the local listener in proxy mode) and counts the key connected while
// the answer is the address of the key's server. It says what each check found; the tunnel's
// state machine decides what the key shows.
#pragma once

#include "engine/clock.h"
#include "keys/vpn_key.h"
#include "store/preferences.h"

#include <QCoroTask>
#include <QObject>
#include <functional>
#include <memory>

namespace orvik {

// Full match of the IPv6 text forms the connection check accepts.
bool isIPv6(const QString& text);

class ConnectionCheck : public QObject {
    Q_OBJECT
public:
    // mode tells the mode the running tunnel was started in, at each check; engineAlive whether
    // the tunnel's engine still runs (a key is never counted connected without it). clock: the
    // schedule's time.
    ConnectionCheck(std::shared_ptr<VpnKey> key, std::function<ConnectMode()> mode,
                    std::function<bool()> engineAlive, Clock& clock = Clock::system(),
                    QObject* parent = nullptr);
    ~ConnectionCheck() override;

    // Checks now and then every 3 seconds ("checkIntervalMs"), until the key is disconnected.
    // A check still waiting for its answer when the next is due is not joined by another.
    void run();
    bool isRunning() const { return checkTimer != nullptr; }
    // One check: says checked(); a disconnected key ends the checks.
    QCoro::Task<> checkConnection();

    std::unique_ptr<ClockTimer> checkTimer;

    // A timer that comes this much after it was due (a machine that slept) says late().
    static qint64 lateLimitMs();

signals:
    // A check found the traffic leaving through the key's server (passed) or not.
    void checked(bool passed);
    // The schedule's timer came lateMs after it was due.
    void late(qint64 lateMs);

private:
    bool isDisconnected() const { return key_->status == ConnectStatus::disconnected; }
    void schedule();
    void tick();
    QCoro::Task<bool> serverMatches(QString echoed);

    std::shared_ptr<VpnKey> key_;
    std::function<ConnectMode()> mode_;
    std::function<bool()> engineAlive_;
    Clock& clock_;
    qint64 dueAt_ = 0;
    bool checking_ = false;
};

} // namespace orvik
