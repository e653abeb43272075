/*
 * Applies settings choices. Mode and DNS are stored through Preferences first, then copied into
 * the shared AppState, and changed() tells the settings screen to redraw. The locale goes to
 * AppState::changeLocale.
 */
#include "states/settings_screen_state.h"

#include "states/app_state.h"

namespace orvik {

SettingsScreenState::SettingsScreenState(AppState& state, QObject* parent)
    : QObject(parent), appState(state) {}

void SettingsScreenState::chooseLocale(const LocaleTable* table) {
    appState.changeLocale(table);
}

void SettingsScreenState::chooseConnectMode(ConnectMode mode) {
    Preferences::writeConnectMode(mode);
    appState.connectMode = mode;
    emit changed();
}

void SettingsScreenState::chooseDnsHidden(bool hidden) {
    Preferences::writeDnsHidden(hidden);
    appState.isDnsHidden = hidden;
    emit changed();
}

bool SettingsScreenState::isDnsPanelShown() const {
    return appState.connectMode == ConnectMode::vpn;
}

} // namespace orvik
