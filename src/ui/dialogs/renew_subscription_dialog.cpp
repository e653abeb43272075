/*
 * Builds the subscription renewal card and opens it over a widget's window. Two link buttons read
 * their address from the configuration on each tap. The "update" button runs the caller's action
 * and then closes the overlay, unless the action destroyed the card. Every visible text starts
 * empty and is filled by retranslate, which runs once in the constructor and again on each change
 * of the application state.
 */
#include "ui/dialogs/renew_subscription_dialog.h"

#include "ground/config.h"
#include "ground/coro.h"
#include "ui/controls/app_state_of.h"
#include "ui/controls/my_button.h"
#include "ui/dialogs/dialog_texts.h"

#include <QDesktopServices>
#include <QUrl>

namespace orvik {
namespace {

// Opens nothing when the group is not an object, lacks the name, or holds something other than a
// string under it; for example, a missing "purchaseLinks" group leaves the website button silent.
void openLink(const char* group, const char* name) {
    const auto& links = Config::value(group);
    if (links.is_object() && links.contains(name) && links[name].is_string())
        QDesktopServices::openUrl(QUrl(QString::fromStdString(links[name].get<std::string>())));
}

} // namespace

RenewSubscriptionDialog::RenewSubscriptionDialog(AppState* appState, std::function<void()> onUpdate,
                                                 QWidget* parent)
    : DialogCard(parent), appState_(appState) {
    setPicture(QStringLiteral("assets/cash.webp"), true, {0.05, 0.035});
    // addBody returns an int handle, which setBodyText later uses to replace that body's text in
    // retranslate.
    body1_ = addBody(QString());
    website_ = addButton(QString(), [] { openLink("purchaseLinks", "renewWebsite"); });
    bot_ = addButton(QString(), [] { openLink("aboutLinks", "bot"); });
    body2_ = addBody(QString(), 0.04);
    update_ = addButton(QString(), [this, onUpdate] {
        // The action may close the screen under the dialog, and the dialog with it.
        const ResumeGuard guard(this);
        if (onUpdate)
            onUpdate();
        // parentWidget() must not be read on a card the action has destroyed, so the close runs
        // only while the guard still reports its owner alive.
        if (!guard.ownerGone())
            if (auto* overlay = qobject_cast<DialogOverlay*>(parentWidget()))
                overlay->close();
    });
    retranslate();
    if (appState_)
        connect(appState_, &AppState::changed, this, &RenewSubscriptionDialog::retranslate);
}

void RenewSubscriptionDialog::retranslate() {
    setTitle(dialogText(appState_, QStringLiteral("subscriptionRenewal")), {0.032, 0.022});
    setBodyText(body1_, dialogText(appState_, QStringLiteral("subscriptionRenewalDescr1")));
    setBodyText(body2_, dialogText(appState_, QStringLiteral("subscriptionRenewalDescr2")));
    website_->setText(dialogText(appState_, QStringLiteral("toWebsite")));
    bot_->setText(dialogText(appState_, QStringLiteral("inBot")));
    update_->setText(dialogText(appState_, QStringLiteral("update")));
}

DialogOverlay* showRenewSubscriptionDialog(QWidget* context, std::function<void()> onUpdate) {
    if (!context)
        return nullptr;
    if (QWidget* focused = context->window()->focusWidget())
        focused->clearFocus();
    return DialogOverlay::open(
        context, new RenewSubscriptionDialog(appStateOf(context), std::move(onUpdate)), 0.75, true);
}

} // namespace orvik
