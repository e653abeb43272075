// The key card's renewal dialog: the website and the bot buttons open their addresses and
// leave it open; "update" runs onUpdate and closes it; a tap beside it closes it.
#pragma once

#include "ui/dialogs/dialog_overlay.h"

#include <QPointer>

namespace orvik {

class AppState;

class RenewSubscriptionDialog : public DialogCard {
    Q_OBJECT
public:
    RenewSubscriptionDialog(AppState* appState, std::function<void()> onUpdate,
                            QWidget* parent = nullptr);

private:
    void retranslate();

    QPointer<AppState> appState_;
    int body1_;
    int body2_;
    MyButton* website_;
    MyButton* bot_;
    MyButton* update_;
};

// Removes the keyboard focus and opens the dialog (black barrier at 75 %, closed by a tap).
DialogOverlay* showRenewSubscriptionDialog(QWidget* context, std::function<void()> onUpdate);

} // namespace orvik
