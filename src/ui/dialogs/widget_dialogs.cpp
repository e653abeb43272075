/*
 * Implements the Dialogs interface by forwarding each call to the free dialog functions over the
 * held window. The window is held through a QPointer, so once it is destroyed an error goes to
 * standard error instead, and the asking dialogs yield no answer.
 */
#include "ui/dialogs/widget_dialogs.h"

#include "ui/dialogs/alien_key_dialog.h"
#include "ui/dialogs/change_connected_key_dialog.h"
#include "ui/dialogs/error_dialog.h"

#include <cstdio>

namespace orvik {

void WidgetDialogs::showErrorDialog(const QString& errorText) {
    if (!window_) {
        std::fprintf(stderr, "Error: %s\n", errorText.toUtf8().constData());
        return;
    }
    orvik::showErrorDialog(window_, errorText);
}

QCoro::Task<std::optional<bool>> WidgetDialogs::showAlienKeyDialog() {
    if (!window_)
        co_return std::nullopt;
    co_return co_await orvik::showAlienKeyDialog(window_);
}

QCoro::Task<std::optional<bool>> WidgetDialogs::showChangeConnectedKeyDialog() {
    if (!window_)
        co_return std::nullopt;
    co_return co_await orvik::showChangeConnectedKeyDialog(window_);
}

} // namespace orvik
