// The one shared, observable state of the client.
#pragma once

#include "backend/api.h"
#include "engine/tunnel.h"
#include "ground/locale_custom.h"
#include "ground/observable.h"
#include "keys/vpn_key.h"
#include "store/preferences.h"

#include <QCoroTask>
#include <QFileSystemWatcher>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

class AppState : public QObject {
    Q_OBJECT
public:
    // ownsTunnel: this process holds the per-user instance lock, so it alone may clean up what
    // an earlier run left (system proxy, autostart entry) and switch system settings. Without
    // it (a command-line tool beside a running client) no system setting is touched.
    explicit AppState(QObject* parent = nullptr, bool ownsTunnel = true);
    ~AppState() override;

    Api* api;
    // Index of the main page's tab; -1 until the main page has created its tabs.
    int tabIndex = -1;
    LocaleCustom localeCustom;
    Observable<std::shared_ptr<VpnKeyList>> vpnKeys{std::make_shared<VpnKeyList>()};
    VlessSortType sortType = VlessSortType::byPing;
    ConnectMode connectMode = ConnectMode::vpn;
    bool isDnsHidden = false;
    QStringList allowedSnis;

    // The current key list (never null).
    VpnKeyList& keys() const { return *vpnKeys.value(); }

    QCoro::Task<> getVpnKeys();
    // Stores the key list as it now is and announces it. A list that cannot be written is said
    // in the error dialog, and the list shown goes back to what is stored.
    void updateVpnKeys();
    // Stores next and, once it is written, shows it in place of the current list. A list that
    // cannot be written is said in the error dialog and changes nothing shown: the caller still
    // holds what the user entered (the key page stays open with it). True when written.
    bool storeVpnKeys(std::shared_ptr<VpnKeyList> next);
    void changeTab(int index);
    void changeLocale(const LocaleTable* table);
    void fixOldError();
    QCoro::Task<> initConnectMode();
    QCoro::Task<> initIsDnsHidden();
    QCoro::Task<> initLocale();
    QCoro::Task<> initVlessSortType();
    QCoro::Task<> getAllowedSnis();
    // The user's disconnect. openTheWay: the user no longer wants the tunnel, so the helper's
    // firewall table (which keeps the network closed outside it) goes too; a disconnect that
    // leads straight into a connect of the same wish (another location, new parameters) keeps
    // it.
    void disconnect(bool openTheWay = true);
    // Takes in the key list as another process (the command-line tool, say) stored it: keys
    // that did not change stay the same objects (a connected key stays connected), new ones
    // appear, removed ones go. Called when the store's file changes.
    void reloadVpnKeys();

    // Announces a change to every observer of the state.
    void notifyListeners() { emit changed(); }

    // The one connection of the client.
    Tunnel& tunnel() const { return *tunnel_; }

signals:
    void changed();
    void tabChangeRequested(int index);
    // Set once every load started by the constructor has finished (tests, start-up checks).
    void loaded();

private:
    // Runs every load the constructor starts, then says loaded().
    QCoro::Task<> loadAll();
    // Logs and shows that the key list was not written, and why.
    void sayKeysNotWritten(const QString& why);

    void watchStore();
    // Each key of a stored list as its JSON text.
    using StoredTexts = std::vector<std::string>;
    // Makes the list the stored one, keeping the objects of keys that are still stored; a key
    // takes the stored members that changed since seenBefore (the stored list as this state
    // knew it before), or with dropLocalChanges every stored member.
    void adoptStoredKeys(const VpnKeyList& stored, const StoredTexts& seenBefore,
                         bool dropLocalChanges = false);
    // The stored members of key that differ from what was seen stored before (seen: a JSON
    // object; anything else: every member) are taken from stored.
    static void takeStoredMembers(VpnKey& key, const VpnKey& stored,
                                  const nlohmann::ordered_json& seen);

    bool ownsTunnel_ = true;
    Tunnel* tunnel_;
    QFileSystemWatcher* storeWatcher_ = nullptr;
    QTimer* storeSettle_ = nullptr;
    // The stored key list, and the list as this state last loaded or wrote it.
    KeyStore keyStore_;
};

} // namespace orvik
