#include "ui/dialogs/change_connected_key_dialog.h"

#include "ui/controls/app_state_of.h"
#include "ui/controls/my_button.h"
#include "ui/dialogs/dialog_answer.h"
#include "ui/dialogs/dialog_texts.h"

namespace orvik {

ChangeConnectedKeyDialog::ChangeConnectedKeyDialog(AppState* appState,
                                                   std::function<void()> onDisconnect,
                                                   std::function<void()> onNotDisconnect,
                                                   QWidget* parent)
    : DialogCard(parent), appState_(appState) {
    setPicture(QStringLiteral("assets/alert.webp"), true, {0.04, 0.03});
    setLandscapeWidth(0.6);
    body_ = addBody(QString());
    disconnect_ = addButton(
        QString(),
        [this, onDisconnect] {
            if (appState_)
                appState_->disconnect();
            if (onDisconnect)
                onDisconnect();
        },
        true);
    notDisconnect_ = addButton(QString(), std::move(onNotDisconnect), true);
    retranslate();
    if (appState_)
        connect(appState_, &AppState::changed, this, &ChangeConnectedKeyDialog::retranslate);
}

void ChangeConnectedKeyDialog::retranslate() {
    setTitle(dialogText(appState_, QStringLiteral("warning")));
    setBodyText(body_, dialogText(appState_, QStringLiteral("changeConnectedKeyDescr")));
    disconnect_->setText(dialogText(appState_, QStringLiteral("disconnect")));
    notDisconnect_->setText(dialogText(appState_, QStringLiteral("notDisconnect")));
}

QCoro::Task<std::optional<bool>> showChangeConnectedKeyDialog(QWidget* context) {
    if (context)
        if (QWidget* focused = context->window()->focusWidget())
            focused->clearFocus();
    auto* answer = new DialogAnswer;
    auto question = std::make_shared<DialogQuestion>();
    auto* card = new ChangeConnectedKeyDialog(
        context ? appStateOf(context) : nullptr, [question] { question->answerWith(true); },
        [question] { question->answerWith(false); });
    DialogOverlay* overlay = DialogOverlay::open(context, card, 0.75, true);
    if (!overlay)
        delete card;
    askWith(overlay, answer, question);
    co_return co_await awaitAnswer(answer);
}

} // namespace orvik
