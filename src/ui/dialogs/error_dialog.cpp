/*
 * Builds the error card and opens it over a widget's window. The constructor places the picture,
 * the given text and one "Ok" button. It then sets the title through retranslate and runs
 * retranslate again on each change of the application state, so the title follows the language
 * while the error text stays as given.
 */
#include "ui/dialogs/error_dialog.h"

#include "ui/controls/app_state_of.h"
#include "ui/controls/my_button.h"
#include "ui/dialogs/dialog_texts.h"

namespace orvik {

ErrorDialog::ErrorDialog(AppState* appState, const QString& errorText, QWidget* parent)
    : DialogCard(parent), appState_(appState), errorText_(errorText) {
    setPicture(QStringLiteral("assets/error.webp"), false, {0.05, 0.03});
    addBody(errorText_);
    addButton(
        QStringLiteral("Ok"),
        [this] {
            // The tap closes the card only when its parent is a DialogOverlay; otherwise the
            // button does nothing.
            if (auto* overlay = qobject_cast<DialogOverlay*>(parentWidget()))
                overlay->close();
        },
        true);
    retranslate();
    if (appState_)
        connect(appState_, &AppState::changed, this, &ErrorDialog::retranslate);
}

void ErrorDialog::retranslate() {
    setTitle(dialogText(appState_, QStringLiteral("error")));
}

DialogOverlay* showErrorDialog(QWidget* context, const QString& errorText) {
    if (!context)
        return nullptr;
    if (QWidget* focused = context->window()->focusWidget())
        focused->clearFocus();
    return DialogOverlay::open(context, new ErrorDialog(appStateOf(context), errorText), 0.8,
                               false);
}

} // namespace orvik
