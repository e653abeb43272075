// The texts of the dialogs: the window's application state's current table, or the default
// (Russian) table when the widget is in no window with a state.
#pragma once

#include "states/app_state.h"

namespace orvik {

inline QString dialogText(const AppState* appState, const QString& key) {
    if (appState)
        return appState->localeCustom.text(key);
    static const LocaleCustom fallback;
    return fallback.text(key);
}

} // namespace orvik
