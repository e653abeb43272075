#include "ui/dialogs/alien_key_dialog.h"

#include "ground/config.h"
#include "ui/controls/app_state_of.h"
#include "ui/controls/my_button.h"
#include "ui/dialogs/dialog_answer.h"
#include "ui/dialogs/dialog_texts.h"

#include <QDesktopServices>
#include <QUrl>

namespace orvik {

AlienKeyDialog::AlienKeyDialog(AppState* appState, std::function<void()> onCancel,
                               std::function<void()> onAccept, QWidget* parent)
    : DialogCard(parent), appState_(appState) {
    setPicture(QStringLiteral("assets/alert.webp"), true, {0.04, 0.03});
    body_ = addBody(QString());
    buy_ = addButton(QString(), [onCancel] {
        const auto& links = Config::value("purchaseLinks");
        if (links.contains("buyKey") && links["buyKey"].is_string())
            QDesktopServices::openUrl(
                QUrl(QString::fromStdString(links["buyKey"].get<std::string>())));
        if (onCancel)
            onCancel();
    });
    risk_ = addButton(QString(), std::move(onAccept));
    retranslate();
    if (appState_)
        connect(appState_, &AppState::changed, this, &AlienKeyDialog::retranslate);
}

void AlienKeyDialog::retranslate() {
    setTitle(dialogText(appState_, QStringLiteral("warning")));
    setBodyText(body_, dialogText(appState_, QStringLiteral("alienKeyDescr")));
    buy_->setText(dialogText(appState_, QStringLiteral("buyKey")));
    risk_->setText(dialogText(appState_, QStringLiteral("riskDataButton")));
}

QCoro::Task<std::optional<bool>> showAlienKeyDialog(QWidget* context) {
    auto* answer = new DialogAnswer;
    auto question = std::make_shared<DialogQuestion>();
    auto* card = new AlienKeyDialog(
        context ? appStateOf(context) : nullptr, [question] { question->answerWith(false); },
        [question] { question->answerWith(true); });
    DialogOverlay* overlay = DialogOverlay::open(context, card, 0.75, true);
    if (!overlay)
        delete card;
    askWith(overlay, answer, question);
    co_return co_await awaitAnswer(answer);
}

} // namespace orvik
