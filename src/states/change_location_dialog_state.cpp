/*
 * Drives the location dialog of a key from its observable members: the constructor and
 * listenToLocations turn changes of the chosen location, the automatic choice, the mode and every
 * location's delay into listChanged, while the dialog's actions reorder key->vlessStatics in
 * place, save through AppState and call back into the card for a reconnect or a fetch. Delays are
 * merged into one rebuild per event-loop turn. The sort order lives in AppState and is written to
 * the preferences on change; the search reorders the same list rather than filtering it.
 */
#include "states/change_location_dialog_state.h"

#include "ground/coro.h"
#include "ground/dialogs.h"
#include "ground/log.h"
#include "latency/fuzzy_ratio.h"
#include "latency/location_choice.h"
#include "states/app_state.h"

#include <QTimer>
#include <algorithm>
#include <stdexcept>

namespace orvik {

ChangeLocationDialogState::ChangeLocationDialogState(AppState& state,
                                                     std::shared_ptr<VpnKey> vpnKey,
                                                     std::function<void()> reconnect,
                                                     std::function<QCoro::Task<>()> updateLocations,
                                                     QObject* parent)
    : QObject(parent), appState(state), key(std::move(vpnKey)), onReconnect(std::move(reconnect)),
      onUpdateLocations(std::move(updateLocations)) {
    // Any change of which row holds the radio rebuilds the rows.
    const auto listChangedNow = [this] { emit listChanged(); };
    key->currentVlessStatic.listen(this, listChangedNow);
    key->currentAutoVlessStatic.listen(this, listChangedNow);
    key->isAuto().listen(this, listChangedNow);
    listenToLocations();
}

// Drops the connections to the previous locations' delays first, so a fetched list neither keeps
// listening to locations it replaced nor listens twice to the same one.
void ChangeLocationDialogState::listenToLocations() {
    for (const auto& connection : pingConnections_)
        QObject::disconnect(connection);
    pingConnections_.clear();
    // A key whose locations are not loaded has no delays to follow.
    if (!key->vlessStatics)
        return;
    for (const auto& location : *key->vlessStatics)
        pingConnections_ << location->ping.listen(this, [this] { delayArrived(); });
}

void ChangeLocationDialogState::delayArrived() {
    // A measurement cycle sets the delays of all locations at once, thousands for a large
    // subscription: the list is built again once for them, on the next turn of the event loop,
    // not once per delay.
    if (listChangeQueued_)
        return;
    listChangeQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        listChangeQueued_ = false;
        emit listChanged();
    });
}

void ChangeLocationDialogState::sortByStoredType() {
    if (appState.sortType == VlessSortType::byAlphabet)
        LocationChoice::sortByAlphabet(*key);
    else
        LocationChoice::sortByPing(*key);
}

void ChangeLocationDialogState::opened() {
    sortByStoredType();
    emit listChanged();
}

void ChangeLocationDialogState::listRebuilding() {
    // An alphabetical order and a search order do not depend on delays, so only this case sorts
    // again.
    if (appState.sortType == VlessSortType::byPing && searchText.isEmpty())
        LocationChoice::sortByPing(*key);
}

void ChangeLocationDialogState::toggleSortPanel() {
    sortPanelOpen = !sortPanelOpen;
    emit changed();
}

void ChangeLocationDialogState::changeSortType(VlessSortType type) {
    appState.sortType = type;
    sortByStoredType();
    Preferences::writeVlessSortType(type);
    emit changed();
    emit listChanged();
}

bool ChangeLocationDialogState::setSearchText(const QString& text) {
    searchText = text;
    return searchLocation();
}

// Every location stays in the list; the search only moves the best matches to the top.
bool ChangeLocationDialogState::searchLocation() {
    if (!key->vlessStatics)
        return true;
    if (searchText.isEmpty()) {
        sortByStoredType();
        emit listChanged();
        return true;
    }
    // The list is replaced only after every location was scored, so a location without a title
    // leaves the order untouched.
    try {
        VlessStaticList& locations = *key->vlessStatics;
        QList<std::pair<int, std::shared_ptr<VlessStatic>>> scored;
        for (const auto& location : locations) {
            if (!location->title)
                throw std::runtime_error("a location has no title");
            scored.append({fuzzy::weightedRatio(searchText, *location->title), location});
        }
        // Highest score first; equal scores in the reverse of their previous order.
        std::stable_sort(scored.begin(), scored.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::reverse(scored.begin(), scored.end());
        VlessStaticList ordered;
        for (const auto& entry : scored)
            ordered << entry.second;
        locations = ordered;
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Search error: ") + QString::fromUtf8(error.what()));
        dialogs().showErrorDialog(QStringLiteral("Search error: unknown error."));
        return false;
    }
    emit listChanged();
    return true;
}

void ChangeLocationDialogState::changeLocation(const std::shared_ptr<VlessStatic>& location) {
    if (location) {
        LocationChoice::setIsAuto(*key, false);
        LocationChoice::setCurrentVlessStatic(*key, location);
    } else {
        LocationChoice::setIsAuto(*key, true);
    }
    appState.updateVpnKeys();
    // A processing status counts as not disconnected, so a connect that is still starting is
    // rebuilt too.
    if (key->status != ConnectStatus::disconnected && onReconnect)
        onReconnect();
    emit closeRequested();
}

QCoro::Task<> ChangeLocationDialogState::updateLocations() {
    const ResumeGuard guard(this);
    // Kept here: the dialog may be closed while the fetch runs.
    const auto reconnect = onReconnect;
    const auto update = onUpdateLocations;
    isUpdating = true;
    emit changed();
    // Read before the fetch; disconnect(false) keeps the firewall table because a connect follows.
    const bool wasActive = key->status != ConnectStatus::disconnected;
    if (wasActive)
        appState.disconnect(false);
    if (update)
        co_await update();
    // After the dialog closed only the copied reconnect runs; the new locations get their delay
    // connections here.
    if (!guard.gone()) {
        isUpdating = false;
        listenToLocations();
        emit changed();
        emit listChanged();
    }
    if (wasActive && reconnect)
        reconnect();
}

QString ChangeLocationDialogState::autoRowTitle(const VpnKey& key) {
    const auto& chosen = key.currentAutoVlessStatic.value();
    // Empty while the automatic choice is not made yet or has no title.
    return chosen ? chosen->title.value_or(QString()) : QString();
}

QString ChangeLocationDialogState::locationRowTitle(const VlessStatic& location) {
    return location.title.value_or(QStringLiteral("error"));
}

bool ChangeLocationDialogState::isRowActive(VpnKey& key,
                                            const std::shared_ptr<VlessStatic>& location) {
    if (!location)
        return key.isAuto().value();
    // Compares the pointers, so only the very object chosen counts, not a location with the same
    // members.
    return !key.isAuto().value() && key.currentVlessStatic.value() == location;
}

int ChangeLocationDialogState::openingScrollRows(VpnKey& key) {
    if (key.isAuto().value() || !key.vlessStatics || !key.currentVlessStatic.value())
        return 0;
    const qsizetype index = key.vlessStatics->indexOf(key.currentVlessStatic.value());
    const int position = static_cast<int>(index) + 1;
    // Example: index 7 gives position 8 and 5 rows; index 4 gives position 5 and 0; a chosen
    // location missing from the list (index -1) gives 0.
    return index >= 0 && position > 5 ? position - 3 : 0;
}

} // namespace orvik
