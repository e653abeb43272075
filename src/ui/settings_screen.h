// The settings screen: the language, the connection mode and, in vpn mode, the DNS choice.
// Every change is stored at once.
#pragma once

#include "ui/controls/unit_widget.h"

namespace orvik {

class AppState;

class SettingsScreen : public UnitWidget {
    Q_OBJECT
public:
    explicit SettingsScreen(AppState& appState, QWidget* parent = nullptr);

private:
    AppState& appState_;
};

} // namespace orvik
