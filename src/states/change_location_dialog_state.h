// The location dialog of a VLESS key without its widgets: the fuzzy search, the two sort
// orders (the chosen one is kept for the next start), the choice of a row and the update of
// the key's locations.
#pragma once

#include "keys/vpn_key.h"
#include "store/preferences.h"

#include <QCoroTask>
#include <QObject>
#include <functional>
#include <memory>

namespace orvik {

class AppState;

class ChangeLocationDialogState : public QObject {
    Q_OBJECT
public:
    // onReconnect: disconnect, then connect the key again. onUpdateLocations: fetch the key's
    // locations again; completes when the fetch is done.
    ChangeLocationDialogState(AppState& appState, std::shared_ptr<VpnKey> key,
                              std::function<void()> onReconnect,
                              std::function<QCoro::Task<>()> onUpdateLocations,
                              QObject* parent = nullptr);

    AppState& appState;
    std::shared_ptr<VpnKey> key;
    std::function<void()> onReconnect;
    std::function<QCoro::Task<>()> onUpdateLocations;
    bool sortPanelOpen = false;
    bool isUpdating = false;
    QString searchText;

    // After the dialog's first frame: the locations in the stored order.
    void opened();
    // Before the rows are built again: with "by ping" and no search text, new delays move rows.
    void listRebuilding();

    void toggleSortPanel();
    // Sorts at once (also while a search text is present), keeps the order for the next start.
    void changeSortType(VlessSortType type);

    // Runs the search on each change of the text; false when the search failed (the list is
    // then as it was, the failure logged and shown).
    bool setSearchText(const QString& text);
    bool searchLocation();

    // The user's choice: location, or nullptr for the automatic row. Saves the keys, rebuilds a
    // live or starting connection, and asks for the dialog to close.
    void changeLocation(const std::shared_ptr<VlessStatic>& location);

    // Fetches the key's locations again; a key that was not disconnected is disconnected
    // first and connected again afterwards, also when the dialog was closed meanwhile.
    QCoro::Task<> updateLocations();

    // What the rows show.
    static QString autoRowTitle(const VpnKey& key);
    static QString locationRowTitle(const VlessStatic& location);
    // Whether the radio of a row is set; location nullptr: the automatic row.
    static bool isRowActive(VpnKey& key, const std::shared_ptr<VlessStatic>& location);
    // How many row heights the list opens scrolled by: the chosen location (manual mode only)
    // at 1-based position p > 5 gives p − 3.
    static int openingScrollRows(VpnKey& key);

signals:
    // The dialog should be drawn again.
    void changed();
    // The list of rows should be built again (a choice, an automatic choice or a delay moved).
    void listChanged();
    void closeRequested();

private:
    void sortByStoredType();
    void listenToLocations();
    void delayArrived();

    QList<QMetaObject::Connection> pingConnections_;
    bool listChangeQueued_ = false;
};

} // namespace orvik
