// The settings screen's logic, without widgets: the language, the connection mode and DNS
// hiding, each stored as soon as it is chosen.
#pragma once

#include "store/preferences.h"

#include <QObject>

namespace orvik {

class AppState;
struct LocaleTable;

class SettingsScreenState : public QObject {
    Q_OBJECT
public:
    explicit SettingsScreenState(AppState& appState, QObject* parent = nullptr);

    AppState& appState;

    // Makes table the language of every screen at once and stores it.
    void chooseLocale(const LocaleTable* table);
    // Stored for the next connect; a connection that is up keeps running as it is.
    void chooseConnectMode(ConnectMode mode);
    void chooseDnsHidden(bool hidden);
    // The DNS choice only applies in vpn mode.
    bool isDnsPanelShown() const;

signals:
    // The mode or DNS choice changed: only the settings screen redraws.
    void changed();
};

} // namespace orvik
