// The warning shown before a key that is not the service's own is used: "buyKey" opens the
// purchase page and declines, "riskDataButton" accepts.
#pragma once

#include "ui/dialogs/dialog_overlay.h"

#include <QCoroTask>
#include <QPointer>
#include <optional>

namespace orvik {

class AppState;

class AlienKeyDialog : public DialogCard {
    Q_OBJECT
public:
    AlienKeyDialog(AppState* appState, std::function<void()> onCancel,
                   std::function<void()> onAccept, QWidget* parent = nullptr);

private:
    void retranslate();

    QPointer<AppState> appState_;
    int body_;
    MyButton* buy_;
    MyButton* risk_;
};

// Opens the warning (black barrier at 75 %; a tap beside it closes it with no answer).
QCoro::Task<std::optional<bool>> showAlienKeyDialog(QWidget* context);

} // namespace orvik
