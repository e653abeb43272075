// The error dialog: the failure text exactly as given, and "Ok", which closes it. A tap
// beside it does not close it.
#pragma once

#include "ui/dialogs/dialog_overlay.h"

#include <QPointer>

namespace orvik {

class AppState;

class ErrorDialog : public DialogCard {
    Q_OBJECT
public:
    ErrorDialog(AppState* appState, const QString& errorText, QWidget* parent = nullptr);

    QString errorText() const { return errorText_; }

private:
    void retranslate();

    QPointer<AppState> appState_;
    QString errorText_;
};

// Removes the keyboard focus and opens the error dialog over context's window (black barrier
// at 80 %). Returns at once.
DialogOverlay* showErrorDialog(QWidget* context, const QString& errorText);

} // namespace orvik
