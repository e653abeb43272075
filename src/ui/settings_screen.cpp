#include "ui/settings_screen.h"

namespace orvik {

SettingsScreen::SettingsScreen(AppState& appState, QWidget* parent)
    : UnitWidget(parent), appState_(appState) {}

} // namespace orvik
