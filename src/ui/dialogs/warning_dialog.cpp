/*
 * Builds a two-button warning card and returns a coroutine that ends with the pressed button's
 * answer. Each button's lambda runs the choice's action with the application state, then passes
 * the choice's value to a shared DialogQuestion. askWith ties the overlay, the DialogAnswer and
 * the question together, and awaitAnswer gives the value, or none when the warning closes without
 * one. Texts are kept as keys and resolved in retranslate.
 */
#include "ui/dialogs/warning_dialog.h"

#include "ui/controls/app_state_of.h"
#include "ui/controls/my_button.h"
#include "ui/dialogs/dialog_answer.h"
#include "ui/dialogs/dialog_texts.h"

#include <QList>
#include <QPointer>
#include <utility>

namespace orvik {
namespace {

class WarningCard : public DialogCard {
public:
    WarningCard(AppState* appState, WarningLook look, QList<WarningChoice> choices,
                std::function<void(bool)> answer)
        : appState_(appState), bodyKey_(std::move(look.bodyKey)) {
        setPicture(QStringLiteral("assets/alert.webp"), true, {0.04, 0.03});
        setLandscapeWidth(look.landscapeWidth);
        body_ = addBody(QString());
        for (WarningChoice& choice : choices) {
            MyButton* button = addButton(
                QString(),
                [this, action = choice.action, value = choice.answer, answer] {
                    if (action)
                        action(appState_);
                    answer(value);
                },
                look.narrowButtons);
            // The key is kept next to its button so each retranslate can look it up again in the
            // current table.
            buttons_.append(std::make_pair(button, std::move(choice.textKey)));
        }
        retranslate();
        if (appState_)
            connect(appState_, &AppState::changed, this, [this] { retranslate(); });
    }

private:
    void retranslate() {
        setTitle(dialogText(appState_, QStringLiteral("warning")));
        setBodyText(body_, dialogText(appState_, bodyKey_));
        for (const auto& [button, textKey] : buttons_)
            button->setText(dialogText(appState_, textKey));
    }

    QPointer<AppState> appState_;
    QString bodyKey_;
    int body_;
    QList<std::pair<MyButton*, QString>> buttons_;
};

} // namespace

QCoro::Task<std::optional<bool>> askWarning(QWidget* context, WarningLook look, WarningChoice first,
                                            WarningChoice second) {
    auto* answer = new DialogAnswer;
    auto question = std::make_shared<DialogQuestion>();
    // A null context gives a null application state, so the texts come from the default table.
    auto* card = new WarningCard(context ? appStateOf(context) : nullptr, std::move(look),
                                 {std::move(first), std::move(second)},
                                 [question](bool value) { question->answerWith(value); });
    DialogOverlay* overlay = DialogOverlay::open(context, card, 0.75, true);
    // Without an overlay the card has no owner, so it is deleted here; askWith still runs, with
    // the null overlay.
    if (!overlay)
        delete card;
    askWith(overlay, answer, question);
    co_return co_await awaitAnswer(answer);
}

} // namespace orvik
