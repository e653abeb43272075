/*
 * DeleteKeyDialog is a DialogCard with one single-line body and two narrow buttons whose texts
 * come from dialogText. It sets these texts again each time the app state emits changed. close()
 * works through the DialogOverlay that holds the card as its parent, and showDeleteKeyDialog opens
 * the card in such an overlay.
 */
#include "ui/dialogs/delete_key_dialog.h"

#include "ui/controls/app_state_of.h"
#include "ui/controls/my_button.h"
#include "ui/dialogs/dialog_texts.h"

namespace orvik {

DeleteKeyDialog::DeleteKeyDialog(AppState* appState, std::function<void()> onDelete,
                                 QWidget* parent)
    : DialogCard(parent), appState_(appState) {
    setLandscapeWidth(0.6);
    body_ = addBody(QString(), 0.02, true, {0.024, 0.018});
    yes_ = addButton(
        QString(),
        [this, onDelete] {
            // Because close() comes first, the overlay has already been hidden and has emitted
            // closed() by the time onDelete runs.
            close();
            if (onDelete)
                onDelete();
        },
        true);
    no_ = addButton(
        QString(), [this] { close(); }, true);
    retranslate();
    if (appState_)
        connect(appState_, &AppState::changed, this, &DeleteKeyDialog::retranslate);
}

void DeleteKeyDialog::close() {
    // Until the card is placed in an overlay, its parent is not one, so close() does nothing.
    if (auto* overlay = qobject_cast<DialogOverlay*>(parentWidget()))
        overlay->close();
}

void DeleteKeyDialog::retranslate() {
    setTitle(dialogText(appState_, QStringLiteral("deleteKey?")), {0.028, 0.024});
    setBodyText(body_, dialogText(appState_, QStringLiteral("notBeUndone")));
    yes_->setText(dialogText(appState_, QStringLiteral("yesDelete")));
    no_->setText(dialogText(appState_, QStringLiteral("noDelete")));
}

DialogOverlay* showDeleteKeyDialog(QWidget* context, std::function<void()> onDelete) {
    if (!context)
        return nullptr;
    return DialogOverlay::open(
        context, new DeleteKeyDialog(appStateOf(context), std::move(onDelete)), 0.75, true);
}

} // namespace orvik
