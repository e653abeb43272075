/*
 * Turns the key card's controls into sequences of AppState::disconnect and the card's connect or
 * parameter load.
 */
#include "states/key_card_actions.h"

#include "ground/coro.h"
#include "latency/location_choice.h"
#include "states/app_state.h"
#include "states/key_card_new_state.h"

namespace orvik {

void toggleConnection(KeyCardNewState& card) {
    if (card.key->status == ConnectStatus::disconnected) {
        fireAndForget(card.connect(), "the connect");
        return;
    }
    // The default openTheWay removes the firewall table, since no connect follows.
    card.appState.disconnect();
    if (card.key->vpnKeyType() == VpnKeyType::vless)
        LocationChoice::getCurrentAutoVlessStatic(*card.key);
}

QCoro::Task<> refreshParams(KeyCardNewState& card) {
    // No status means a load is running.
    if (!card.paramsStatus)
        co_return;
    const ResumeGuard guard(&card);
    const bool wasActive = card.key->status != ConnectStatus::disconnected;
    if (wasActive)
        card.appState.disconnect(false);
    co_await card.initConnectionParams();
    // Only a successful load (200) is connected again; after another status the key stays
    // disconnected.
    if (!guard.gone() && wasActive && card.paramsStatus == 200)
        fireAndForget(card.connect(), "the connect");
}

void reconnect(KeyCardNewState& card) {
    card.appState.disconnect(false);
    fireAndForget(card.connect(), "the connect");
}

} // namespace orvik
