// The connection: one engine, the system wired to it (routes in vpn mode, the desktop's proxy in
// proxy mode) and the 3-second check that confirms traffic leaves through the key's server.
// There is at most one; a connect of any key begins by ending the one before. Its state machine
// (TunnelMachine) restarts the engine when it dies or the path under it fails, and says what
// the key shows.
#pragma once

#include "engine/clock.h"
#include "engine/connection_check.h"
#include "engine/sing_box_process.h"
#include "engine/tunnel_machine.h"
#include "ground/observable.h"
#include "keys/vpn_key.h"
#include "store/preferences.h"

#include <QCoroTask>
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orvik {

// The tunnel engine's document: written by a connect, removed by the disconnect.
inline const QString kConnectionDocument = QStringLiteral("lib_win/config.json");

// What a connect is made with: read from the settings when the connect starts.
struct TunnelSettings {
    ConnectMode mode = ConnectMode::vpn;
    bool isDnsHidden = false;
};

class NetworkWatch;

class Tunnel : public QObject {
    Q_OBJECT
public:
    // keys: every stored key (a disconnect sets them all disconnected). ownsSystem: this process
    // holds the per-user instance lock and so may start the tunnel and switch system settings;
    // without it (a command-line tool beside a running client) a disconnect only sets statuses.
    // settings: read at every connect, the reconnect after a stale interface included.
    // clock: the time of the restarts' pauses, the give-up window and the check's schedule.
    Tunnel(Observable<std::shared_ptr<VpnKeyList>>& keys, bool ownsSystem,
           std::function<TunnelSettings()> settings, QObject* parent = nullptr,
           Clock& clock = Clock::system());
    ~Tunnel() override;

    // The whole connect sequence for key: every key disconnected first, the key processing,
    // the foreign-key question, the kind's own steps, then the connection check. Failures are
    // logged, shown while showErrors() says so, and end in disconnect(). A dynamic Outline key
    // whose server answers with a status gives that status back (no dialog).
    QCoro::Task<std::optional<int>> connect(std::shared_ptr<VpnKey> key,
                                            std::function<bool()> showErrors);

    // Starts connect() without waiting for it; errors are always shown.
    void startConnect(std::shared_ptr<VpnKey> key);

    // Ends the connection: the engine, the desktop's proxy, the document; starts the removal of
    // stale adapters; every key disconnected; statusChanged. Ends any restart at once.
    void disconnect();

    // Answers the system's news: a changed network or a wake from sleep starts a check at once
    // (and a restart when it fails); in vpn mode the direct route to a VLESS server is made
    // again, so that it follows a new gateway. The watch must outlive this tunnel, or be
    // destroyed first.
    void watchNetwork(NetworkWatch* watch);

    // What the tunnel is, and what the user wants of it.
    const TunnelMachine& machine() const { return machine_; }

    // The mode the running tunnel was started in: a mode chosen later applies to the next
    // connect, while the connection check keeps asking the way the tunnel carries traffic.
    ConnectMode mode() const { return mode_; }
    // The tunnel's engine while one runs (or is starting), else null.
    SingBoxProcess* engine() const { return engine_.get(); }
    // The key of the current (or last) connect.
    std::shared_ptr<VpnKey> key() const { return key_; }
    ConnectionCheck* connectionCheck() const { return check_.get(); }
    // Starts the check for key when it is the tunnel's key and no check runs (a card drawn
    // again while its key is connected).
    void runCheckConnection(const std::shared_ptr<VpnKey>& key);

    // The connect's steps, each ending in disconnect() on failure.
    QCoro::Task<> connectVlessWindows();
    QCoro::Task<std::optional<int>> connectOutlineWindows();
    QCoro::Task<bool> writeConfigWindows(QString text);
    QCoro::Task<bool> runSingBoxWindows();
    QCoro::Task<std::optional<int>> getSingInterfaceWindows();
    bool settingRedirectWindows(int index);
    bool enableDirectRoute(const VlessStatic& vlessStatic);
    // Waits for the engine's listener and for the switch of the desktop's proxy to end.
    QCoro::Task<bool> enableSystemProxy(QCoro::Task<QString> switched);

signals:
    // A key's status changed (by a connect step, a check or a disconnect).
    void statusChanged();
    // The machine's state changed (reconnecting with its reason, failed with its error...).
    void stateChanged();
    // A disconnect has set every key disconnected (after statusChanged).
    void disconnected();

private:
    bool isDisconnected() const { return !key_ || key_->status == ConnectStatus::disconnected; }
    // The key's status as the machine says.
    void applyStatus();
    void showError(const QString& text);
    // A step of bringing the tunnel up failed: during a restart the attempt is made again after
    // a pause (no dialog); otherwise the error is shown and the connection ends.
    void failStep(const QString& shown);
    // Ends the engine and undoes the system's wiring; the document only with removeDocument.
    void stopSystem(bool removeDocument);
    // The engine is gone or to go: its object and the check with it; a chain still waiting on it
    // stops.
    void dropEngine();
    // The engine said it failed (FATAL) after the user's connect: one of the deaths counted.
    void restartFailed(const QString& why);
    QCoro::Task<> restartEngine();
    void gaveUp(const QString& error);
    void networkChanged();
    QCoro::Task<> startTunnel(QString document, ConnectMode mode,
                              std::shared_ptr<VlessStatic> directRouteTo);
    // Writes the prepared document, starts the engine and wires the system to it.
    QCoro::Task<> bringUp();
    bool finishLibraryResult(const QString& result, const QString& successLog);
    // Switches the desktop's proxy on beside the loop; the switch never lands after a
    // disconnect that came after the connect that asked for it.
    QCoro::Task<QString> switchSystemProxyOn();
    void engineOutput(const QString& chunk);
    void engineEnded(int exitCode);

    Observable<std::shared_ptr<VpnKeyList>>& keys_;
    bool ownsSystem_;
    Clock& clock_;
    TunnelMachine machine_;
    // What the last connect brought up, for its restarts: the document in the engine's form,
    // its mode and the VLESS server that gets a direct route in vpn mode.
    struct Plan {
        QString document;
        ConnectMode mode = ConnectMode::vpn;
        std::shared_ptr<VlessStatic> directRouteTo;
    } plan_;
    std::function<TunnelSettings()> settings_;
    ConnectMode mode_ = ConnectMode::vpn;
    std::shared_ptr<VpnKey> key_;
    std::function<bool()> showErrors_;
    std::unique_ptr<SingBoxProcess> engine_;
    // The desktop's proxy is switched on for the running connect (proxy mode).
    bool proxyOn_ = false;
    // The engine's last line of error output, for the message when it ends by itself.
    QString lastEngineLine_;
    std::unique_ptr<ConnectionCheck> check_;
    // Numbers the connects; a connect that is no longer the latest, or whose key was
    // disconnected meanwhile, stops at its next step instead of starting anything.
    int connectGeneration_ = 0;

    // Orders the switches of the desktop's proxy: a switch-on runs beside the loop and holds
    // the lock while it calls the library, and only while no disconnect has come since its
    // connect began; a disconnect takes the lock to switch off. So the last switch is always
    // the one the user last asked for.
    struct ProxySwitch {
        std::mutex lock;
        unsigned epoch = 0;
    };
    std::shared_ptr<ProxySwitch> proxySwitch_ = std::make_shared<ProxySwitch>();
};

} // namespace orvik
