/*
 * Keeps the SNI dialog's loading flag and redraws in step with AppState and the key, and stores a
 * chosen name on the key before handing a live connection to the reconnect callback.
 */
#include "states/change_sni_dialog_state.h"

#include "ground/coro.h"
#include "states/app_state.h"

namespace orvik {

ChangeSniDialogState::ChangeSniDialogState(AppState& state, std::shared_ptr<VpnKey> vpnKey,
                                           std::function<void()> reconnect, QObject* parent)
    : QObject(parent), appState(state), key(std::move(vpnKey)), onReconnect(std::move(reconnect)) {
    // Forwards every change of the app state as a redraw of the dialog.
    QObject::connect(&appState, &AppState::changed, this, &ChangeSniDialogState::changed);
    const auto redraw = [this] { emit changed(); };
    key->currentVlessStatic.listen(this, redraw);
    key->currentAutoVlessStatic.listen(this, redraw);
    key->isAuto().listen(this, redraw);
}

void ChangeSniDialogState::opened() {
    if (appState.allowedSnis.isEmpty())
        fireAndForget(updateSnis(), "fetching the allowed SNI names");
}

QCoro::Task<> ChangeSniDialogState::updateSnis() {
    const ResumeGuard guard(this);
    isLoading = true;
    emit changed();
    co_await appState.getAllowedSnis();
    // A dialog closed during the fetch is not touched again.
    if (guard.gone())
        co_return;
    isLoading = false;
    emit changed();
}

void ChangeSniDialogState::changeSni(const QString& sni) {
    key->sni = sni;
    appState.updateVpnKeys();
    // Kept here: closing the dialog ends this object.
    const auto reconnect = onReconnect;
    // Read before closeRequested, which ends this object; a processing status counts as active.
    const bool active = key->status != ConnectStatus::disconnected;
    emit closeRequested();
    if (active && reconnect)
        reconnect();
}

bool ChangeSniDialogState::isRowActive(const VpnKey& key, const QString& sni) {
    return key.sni && *key.sni == sni;
}

int ChangeSniDialogState::openingScrollRows(const VpnKey& key, const QStringList& allowedSnis) {
    if (!key.sni)
        return 0;
    const int position = static_cast<int>(allowedSnis.indexOf(*key.sni)) + 1;
    // A name not in the list gives position 0 and no scroll; position 6 gives 3.
    return position > 5 ? position - 3 : 0;
}

} // namespace orvik
