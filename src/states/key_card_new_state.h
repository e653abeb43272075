// The state behind one key card: the connect sequence of its key, the 3-second connection
// check, and the loading of the key's parameters with the 30-second latency timer.
#pragma once

#include "engine/connection_check.h"
#include "keys/vpn_key.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <optional>

namespace orvik {

class AppState;

class KeyCardNewState : public QObject {
    Q_OBJECT
public:
    KeyCardNewState(AppState& appState, std::shared_ptr<VpnKey> key, QObject* parent = nullptr);
    ~KeyCardNewState() override;

    AppState& appState;
    std::shared_ptr<VpnKey> key;
    // The 3-second check of the connection this card started.
    ConnectionCheck connectionCheck;
    std::unique_ptr<QTimer> pingTimer;
    std::optional<int> paramsStatus;
    // Dialogs are shown only while the card is on screen.
    bool onScreen = true;

    QCoro::Task<> connect();
    QCoro::Task<> connectVlessWindows();
    QCoro::Task<> connectOutlineWindows();
    QCoro::Task<bool> writeConfigWindows(QString text);
    QCoro::Task<bool> runSingBoxWindows();
    QCoro::Task<std::optional<int>> getSingInterfaceWindows();
    bool settingRedirectWindows(int index);
    bool enableDirectRoute(const VlessStatic& vlessStatic);
    // Starts switching the desktop's proxy to the local listener, off the event loop; the
    // library's answer.
    QCoro::Task<QString> switchSystemProxyOn();
    // Waits for the engine's listener to accept connections and for the switch to end.
    QCoro::Task<bool> enableSystemProxy(QCoro::Task<QString> switched);

    // Starts the 3-second connection check (after a connect, or for a card rebuilt while
    // connected).
    void runCheckConnection();
    QCoro::Task<> initConnectionParams();

    // The location a VLESS connection uses: the automatic one when isAuto, else the manual one.
    std::shared_ptr<VlessStatic> activeLocation() const;

signals:
    // The card should be drawn again.
    void changed();

private:
    void showError(const QString& text);
    void setStatus(ConnectStatus status);
    bool isDisconnected() const { return key->status == ConnectStatus::disconnected; }
    // Writes the document, starts the engine and wires the system to it (a direct route to
    // the server when one is given), then starts the connection check.
    QCoro::Task<> startTunnel(QString document, ConnectMode mode,
                              std::shared_ptr<VlessStatic> directRouteTo);
    bool finishLibraryResult(const QString& result, const QString& successLog);

    // Numbers the connects of this card; a connect that is no longer the latest, or whose key
    // was disconnected meanwhile (by the user, or by the connect of another key), stops at its
    // next step instead of starting an engine, routes or the system proxy for a key the user
    // has left.
    int connectGeneration_ = 0;
};

} // namespace orvik
