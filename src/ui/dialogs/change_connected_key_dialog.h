// The warning shown before a connected key is changed or deleted: "disconnect" disconnects
// every key and answers true, "notDisconnect" answers false.
#pragma once

#include "ui/dialogs/dialog_overlay.h"

#include <QCoroTask>
#include <QPointer>
#include <optional>

namespace orvik {

class AppState;

class ChangeConnectedKeyDialog : public DialogCard {
    Q_OBJECT
public:
    // onDisconnect runs after the application state's disconnect().
    ChangeConnectedKeyDialog(AppState* appState, std::function<void()> onDisconnect,
                             std::function<void()> onNotDisconnect, QWidget* parent = nullptr);

private:
    void retranslate();

    QPointer<AppState> appState_;
    int body_;
    MyButton* disconnect_;
    MyButton* notDisconnect_;
};

// Removes the keyboard focus and opens the warning (black barrier at 75 %; a tap beside it
// closes it with no answer).
QCoro::Task<std::optional<bool>> showChangeConnectedKeyDialog(QWidget* context);

} // namespace orvik
