// The state behind one key card: its key's connect and disconnect (through the one tunnel of
// AppState), and the loading of the key's parameters with the 30-second latency timer.
#pragma once

#include "engine/connection_check.h"
#include "keys/vpn_key.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>

namespace orvik {

class AppState;

// Loads the server parameters (Outline) or the locations (VLESS) of key: 200 when they are in
// place, the status the key's server answered, -1 when its answer was of no use, nothing for a
// static Outline key that cannot be parsed and for an invalid key. The chosen location is
// restored and the key list stored again.
QCoro::Task<std::optional<int>> loadConnectionParams(AppState& appState,
                                                     std::shared_ptr<VpnKey> key);

class KeyCardNewState : public QObject {
    Q_OBJECT
public:
    KeyCardNewState(AppState& appState, std::shared_ptr<VpnKey> key, QObject* parent = nullptr);
    ~KeyCardNewState() override;

    AppState& appState;
    std::shared_ptr<VpnKey> key;
    std::unique_ptr<QTimer> pingTimer;
    std::optional<int> paramsStatus;
    // Dialogs are shown only while the card is on screen.
    bool onScreen = true;

    // Connects this card's key (the tunnel ends any other connection first).
    QCoro::Task<> connect();
    // Starts the 3-second connection check for a card drawn again while its key is connected.
    void runCheckConnection();
    // The connection check of this card's key while its tunnel runs, else null.
    ConnectionCheck* connectionCheck() const;
    QCoro::Task<> initConnectionParams();

    // The location a VLESS connection uses: the automatic one when isAuto, else the manual one.
    std::shared_ptr<VlessStatic> activeLocation() const;

signals:
    // The card should be drawn again.
    void changed();

private:
    void showError(const QString& text);
};

} // namespace orvik
