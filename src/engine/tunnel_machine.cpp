/*
 * Carries out the tunnel's state machine. Each report from the tunnel (a check result, an engine
 * death, a failed restart step, a path change) is first filtered by wanted() and the up and
 * restarting flags, then ignored, counted, or turned into reconnect(), which arms a paused timer
 * and enters reconnecting. When that timer fires it emits restartRequested for the tunnel to act
 * on. enter() is the one writer of the state. connectWanted starts a fresh episode, while a
 * disconnect, a failed connect or giving up clears the wish, so later reports are dropped.
 */
#include "engine/tunnel_machine.h"

#include "ground/log.h"

#include <algorithm>
#include <iterator>

namespace orvik {

// Only a value outside the enum reaches the empty string after the switch.
QString phaseName(TunnelPhase phase) {
    switch (phase) {
    case TunnelPhase::disconnected:
        return QStringLiteral("disconnected");
    case TunnelPhase::connecting:
        return QStringLiteral("connecting");
    case TunnelPhase::connected:
        return QStringLiteral("connected");
    case TunnelPhase::reconnecting:
        return QStringLiteral("reconnecting");
    case TunnelPhase::disconnecting:
        return QStringLiteral("disconnecting");
    case TunnelPhase::failed:
        return QStringLiteral("failed");
    }
    return QString();
}

TunnelMachine::TunnelMachine(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

TunnelMachine::~TunnelMachine() = default;

// disconnecting and failed show as disconnected, just like disconnected; only connecting and
// reconnecting show processing.
ConnectStatus TunnelMachine::statusOf(TunnelPhase phase) {
    switch (phase) {
    case TunnelPhase::connecting:
    case TunnelPhase::reconnecting:
        return ConnectStatus::processing;
    case TunnelPhase::connected:
        return ConnectStatus::connected;
    case TunnelPhase::disconnected:
    case TunnelPhase::disconnecting:
    case TunnelPhase::failed:
        break;
    }
    return ConnectStatus::disconnected;
}

// An equal state (same phase, reason and error) emits nothing. The reconnecting test is taken
// before the move, because next is moved from.
void TunnelMachine::enter(TunnelState next) {
    if (next == state_)
        return;
    const bool newReconnect = next.phase == TunnelPhase::reconnecting;
    state_ = std::move(next);
    if (newReconnect)
        Log::log(QStringLiteral("The connection reconnects: ") + state_.reason);
    emit changed();
}

// Every report handler asks this first, so news arriving after a disconnect, a failed connect or
// giving up changes nothing.
bool TunnelMachine::wanted() const {
    return wish_.connected && state_.phase != TunnelPhase::disconnected &&
           state_.phase != TunnelPhase::disconnecting && state_.phase != TunnelPhase::failed;
}

// Dropping the pause timer keeps a pending restart from firing, and clearing both flags makes
// restarting() false.
void TunnelMachine::cancelRestart() {
    pause_.reset();
    restartDue_ = false;
    attemptRunning_ = false;
}

// A fresh episode: earlier deaths, attempts and failed checks do not count toward giving up or
// toward the pause for this connect.
void TunnelMachine::connectWanted(TunnelWish wish) {
    cancelRestart();
    deaths_.clear();
    attempts_ = 0;
    failedChecks_ = 0;
    everConnected_ = false;
    up_ = false;
    suspect_.clear();
    wish_ = std::move(wish);
    wish_.connected = true;
    enter({TunnelPhase::connecting, {}, {}});
}

void TunnelMachine::disconnectWanted() {
    wish_.connected = false;
    cancelRestart();
    up_ = false;
    suspect_.clear();
    if (state_.phase != TunnelPhase::disconnected)
        enter({TunnelPhase::disconnecting, {}, {}});
}

// Only completes a disconnect; a failed state stays failed.
void TunnelMachine::tornDown() {
    if (state_.phase == TunnelPhase::disconnecting)
        enter({TunnelPhase::disconnected, {}, {}});
}

void TunnelMachine::connectFailed(const QString& error) {
    wish_.connected = false;
    cancelRestart();
    up_ = false;
    enter({TunnelPhase::failed, {}, error});
}

// The new engine starts with no failed checks, so it needs three more before it is restarted.
void TunnelMachine::tunnelUp() {
    if (!wanted())
        return;
    attemptRunning_ = false;
    up_ = true;
    failedChecks_ = 0;
}

void TunnelMachine::checkPassed() {
    if (!wanted() || !up_ || restarting())
        return;
    failedChecks_ = 0;
    attempts_ = 0;
    everConnected_ = true;
    suspect_.clear();
    enter({TunnelPhase::connected, {}, {}});
}

// With everConnected_ set, the first failure turns connected into connecting (processing), the
// second changes nothing, and the third reconnects.
void TunnelMachine::checkFailed() {
    if (!wanted() || !up_ || restarting())
        return;
    ++failedChecks_;
    if (!suspect_.isEmpty()) {
        reconnect(suspect_ + QStringLiteral(", and the connection check failed"));
        return;
    }
    // A tunnel that has never carried traffic since the user's connect (a server that does not
    // answer at all) is not restarted over and over: it shows processing, as it always did.
    if (everConnected_ && failedChecks_ >= kFailedChecksBeforeRestart) {
        reconnect(QStringLiteral("the connection check failed %1 times in a row")
                      .arg(kFailedChecksBeforeRestart));
        return;
    }
    if (state_.phase == TunnelPhase::connected)
        enter({TunnelPhase::connecting, {}, {}});
}

// Deaths at 0, 30 and 59 s leave three inside the window and give up. At 0, 30 and 61 s the first
// is dropped (61000 ≥ 60000), so two remain and the machine reconnects.
void TunnelMachine::engineDied(const QString& why) {
    if (!wanted())
        return;
    up_ = false;
    attemptRunning_ = false;
    const qint64 now = clock_.nowMs();
    deaths_.push_back(now);
    while (!deaths_.empty() && now - deaths_.front() >= kGiveUpWindowMs)
        deaths_.pop_front();
    if (int(deaths_.size()) >= kDeathsBeforeGivingUp) {
        cancelRestart();
        Log::log(QStringLiteral("Reconnecting given up: the engine ended %1 times within %2 s: ")
                     .arg(deaths_.size())
                     .arg(kGiveUpWindowMs / 1000) +
                 why);
        deaths_.clear();
        wish_.connected = false;
        enter({TunnelPhase::failed, {}, why});
        emit gaveUp(why);
        return;
    }
    reconnect(QStringLiteral("the engine ended: ") + why);
}

// Not pushed onto deaths_, so repeated failures keep retrying at the longest pause and never give
// up.
void TunnelMachine::attemptFailed(const QString& why) {
    if (!wanted())
        return;
    up_ = false;
    attemptRunning_ = false;
    reconnect(QStringLiteral("the restart failed: ") + why);
}

// The cause is kept in suspect_, so the very next failed check reconnects with it as the reason.
void TunnelMachine::pathChanged(const QString& why) {
    if (!wanted() || !up_ || restarting())
        return;
    Log::log(QStringLiteral("The connection is checked at once: ") + why);
    suspect_ = why;
    emit checkRequested();
}

// The pause comes from the attempt count: attempts 0, 1 and 2 give 0, 1000 and 2000 ms, and 3 or
// more give 4000 ms. Only checkPassed or connectWanted reset the count.
void TunnelMachine::reconnect(const QString& reason) {
    // One restart at a time.
    if (restarting())
        return;
    failedChecks_ = 0;
    suspect_.clear();
    up_ = false;
    const qint64 pause =
        kBackoffMs[std::min<std::size_t>(std::size_t(attempts_), std::size(kBackoffMs) - 1)];
    ++attempts_;
    restartDue_ = true;
    const int attempt = attempts_;
    // Set before the state is announced: a listener that ends the wish meanwhile (a disconnect
    // in answer to the news) cancels it.
    pause_ = clock_.singleShot(pause, [this, attempt, pause] {
        restartDue_ = false;
        attemptRunning_ = true;
        Log::log(QStringLiteral("Restarting the tunnel's engine (attempt %1, after %2 ms)")
                     .arg(attempt)
                     .arg(pause));
        emit restartRequested();
    });
    enter({TunnelPhase::reconnecting, reason, {}});
}

} // namespace orvik
