// The card of one key on the VPN tab.
#pragma once

#include <QWidget>
#include <memory>

namespace orvik {

class AppState;
class VpnKey;

// Builds the card of key; the VPN tab keeps it while the key is in the list.
QWidget* makeKeyCard(AppState& appState, std::shared_ptr<VpnKey> key, QWidget* parent);

} // namespace orvik
