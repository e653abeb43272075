// The traffic-masking (SNI) dialog of a VLESS key without its widgets: the service's allowed
// names, fetched when the dialog opens with none, and the choice stored on the key.
#pragma once

#include "keys/vpn_key.h"

#include <QCoroTask>
#include <QObject>
#include <functional>
#include <memory>

namespace orvik {

class AppState;

class ChangeSniDialogState : public QObject {
    Q_OBJECT
public:
    // onReconnect: disconnect, then connect the key again.
    ChangeSniDialogState(AppState& appState, std::shared_ptr<VpnKey> key,
                         std::function<void()> onReconnect, QObject* parent = nullptr);

    AppState& appState;
    std::shared_ptr<VpnKey> key;
    std::function<void()> onReconnect;
    bool isLoading = false;

    // After the dialog's first frame: fetches the names when none are known.
    void opened();
    QCoro::Task<> updateSnis();
    // The user's choice: stored on the key and saved; the dialog closes; a live or starting
    // connection is rebuilt with the new name.
    void changeSni(const QString& sni);

    static bool isRowActive(const VpnKey& key, const QString& sni);
    // How many row heights the list opens scrolled by: the chosen name at 1-based position
    // p > 5 gives p − 3.
    static int openingScrollRows(const VpnKey& key, const QStringList& allowedSnis);

signals:
    void changed();
    void closeRequested();
};

} // namespace orvik
