// The message dialogs that the backend steps open, as a small interface: the window supplies
// the real dialogs, tests answer them directly.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

namespace orvik {

class UserDialogs {
public:
    virtual ~UserDialogs() = default;
    // Shows a failure text; returns at once, nothing waits for the dialog.
    virtual void showErrorDialog(const QString& text) = 0;
    // The foreign-key warning: true only when the user chose to go on; none when the dialog
    // was closed without an answer.
    virtual QCoro::Task<std::optional<bool>> showAlienKeyDialog() = 0;
};

} // namespace orvik
