// Texts of the window's own parts beyond the screens' table: the tray icon's tool tip and
// menu, and the names a screen reader speaks for the picture buttons. English and Russian,
// following the language chosen in the settings.
#pragma once

#include <QString>

namespace orvik {

class AppState;

// The text of key in the state's current language (English when it is the English table,
// else Russian); the key itself when it is unknown.
QString uiText(const AppState* appState, const char* key);

} // namespace orvik
