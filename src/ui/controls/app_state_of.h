// The application state of the window a widget sits in (the window's AppState child).
#pragma once

#include "states/app_state.h"

#include <QWidget>

namespace orvik {

inline AppState* appStateOf(const QWidget* w) {
    const QWidget* window = w ? w->window() : nullptr;
    return window ? window->findChild<AppState*>() : nullptr;
}

} // namespace orvik
