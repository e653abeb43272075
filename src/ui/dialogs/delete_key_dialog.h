// The key page's delete confirmation: "yesDelete" closes the dialog and then runs onDelete;
// "noDelete" and a tap beside it only close it.
#pragma once

#include "ui/dialogs/dialog_overlay.h"

#include <QPointer>

namespace orvik {

class AppState;

class DeleteKeyDialog : public DialogCard {
    Q_OBJECT
public:
    DeleteKeyDialog(AppState* appState, std::function<void()> onDelete, QWidget* parent = nullptr);

private:
    void close();
    void retranslate();

    QPointer<AppState> appState_;
    int body_;
    MyButton* yes_;
    MyButton* no_;
};

// Opens the confirmation over context's window (black barrier at 75 %, closed by a tap).
DialogOverlay* showDeleteKeyDialog(QWidget* context, std::function<void()> onDelete);

} // namespace orvik
