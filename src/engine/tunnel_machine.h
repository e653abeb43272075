// The connection's state machine: what the tunnel is (disconnected, connecting, connected,
// reconnecting with its reason, disconnecting, failed with its error), held apart from what the
// user wants (a key, its location and mode, connected or not). The tunnel reports what happens
// (its engine ended, a check passed or failed, the network changed) and the machine decides:
// restart the engine now or after a pause, check now, or give up. A key's ConnectStatus is
// read from it.
//
// Restarts: the first at once, the next after 1, 2 and then every 4 seconds, until a check
// passes again. Three engine deaths within 60 seconds end it (failed). Three failed checks in
// a row while the engine runs restart it, as does one failed check right after the network
// changed, the machine woke, or the check's timer came far too late. The user's wish always
// wins: a disconnect or another connect ends any restart at once.
#pragma once

#include "engine/clock.h"
#include "keys/vpn_key.h"
#include "store/preferences.h"

#include <QObject>
#include <QString>
#include <deque>
#include <memory>

namespace orvik {

enum class TunnelPhase { disconnected, connecting, connected, reconnecting, disconnecting, failed };

struct TunnelState {
    TunnelPhase phase = TunnelPhase::disconnected;
    // reconnecting: why.
    QString reason;
    // failed: what ended it.
    QString error;

    bool operator==(const TunnelState&) const = default;
};

// What the user asked for last.
struct TunnelWish {
    std::shared_ptr<VpnKey> key;
    // The location of a VLESS key (null for Outline keys).
    std::shared_ptr<VlessStatic> location;
    ConnectMode mode = ConnectMode::vpn;
    bool connected = false;
};

QString phaseName(TunnelPhase phase);

class TunnelMachine : public QObject {
    Q_OBJECT
public:
    static constexpr int kFailedChecksBeforeRestart = 3;
    static constexpr int kDeathsBeforeGivingUp = 3;
    static constexpr qint64 kGiveUpWindowMs = 60000;
    // The pause before each restart of one episode; the last repeats.
    static constexpr qint64 kBackoffMs[] = {0, 1000, 2000, 4000};

    explicit TunnelMachine(Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~TunnelMachine() override;

    const TunnelState& state() const { return state_; }
    TunnelPhase phase() const { return state_.phase; }
    const TunnelWish& wish() const { return wish_; }
    // The status a key shows: processing while connecting or reconnecting.
    ConnectStatus status() const { return statusOf(state_.phase); }
    static ConnectStatus statusOf(TunnelPhase phase);
    // A restart is waiting for its pause or running.
    bool restarting() const { return restartDue_ || attemptRunning_; }
    // The restarts since the tunnel was last connected.
    int attempts() const { return attempts_; }
    // A check has passed since the user's connect.
    bool everConnected() const { return everConnected_; }

    // The user's wish.
    void connectWanted(TunnelWish wish);
    void disconnectWanted();
    // The tunnel has been taken down after disconnectWanted().
    void tornDown();

    // What the tunnel reports.
    // The engine runs and the system is wired to it; checks follow.
    void tunnelUp();
    void checkPassed();
    void checkFailed();
    // The engine ended by itself, or a step of a restart failed; why: its last words.
    void engineDied(const QString& why);
    // A step of a restart failed while the engine ran (no interface yet, a route that cannot be
    // made while the network is away): tried again after the next pause, not counted as a
    // death, so that an outage is waited out instead of given up.
    void attemptFailed(const QString& why);
    // The user's connect failed on the way (the error has been shown).
    void connectFailed(const QString& error);
    // The path under the tunnel may have changed (the network, a wake from sleep, a timer far
    // too late): a check at once, and a restart when it fails.
    void pathChanged(const QString& why);

signals:
    void changed();
    // Start the wished tunnel's engine again, now (the old one is to go first).
    void restartRequested();
    // Check the connection now.
    void checkRequested();
    // Too many deaths: the tunnel is failed and is to be taken down, error shown.
    void gaveUp(const QString& error);

private:
    // The one place that changes the state.
    void enter(TunnelState next);
    void reconnect(const QString& reason);
    bool wanted() const;
    void cancelRestart();

    Clock& clock_;
    TunnelState state_;
    TunnelWish wish_;
    // When the engine died, within the give-up window.
    std::deque<qint64> deaths_;
    int attempts_ = 0;
    int failedChecks_ = 0;
    // A check has passed since the user's connect.
    bool everConnected_ = false;
    // The engine is up since the last restart (or connect).
    bool up_ = false;
    bool restartDue_ = false;
    bool attemptRunning_ = false;
    // Why the path is in doubt: the next failed check restarts at once.
    QString suspect_;
    std::unique_ptr<ClockTimer> pause_;
};

} // namespace orvik
