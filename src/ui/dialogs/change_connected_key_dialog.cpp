/*
 * Clears the keyboard focus in context's window, then asks through askWarning; the disconnect
 * button's action calls disconnect(false) on the app state it is handed and skips a null one.
 */
#include "ui/dialogs/change_connected_key_dialog.h"

#include "states/app_state.h"
#include "ui/dialogs/warning_dialog.h"

#include <QWidget>

namespace orvik {

QCoro::Task<std::optional<bool>> showChangeConnectedKeyDialog(QWidget* context) {
    if (context)
        if (QWidget* focused = context->window()->focusWidget())
            focused->clearFocus();
    const auto disconnectAll = [](AppState* appState) {
        if (appState)
            appState->disconnect(false);
    };
    return askWarning(context, {QStringLiteral("changeConnectedKeyDescr"), true, 0.6},
                      {QStringLiteral("disconnect"), true, disconnectAll},
                      {QStringLiteral("notDisconnect"), false, {}});
}

} // namespace orvik
