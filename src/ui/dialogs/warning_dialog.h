// The warnings that ask before a step: the alert picture, the title "warning", one body text and
// two buttons, each named by its text key and retranslated when the window's language changes.
// A button runs its action, then answers its value and closes the warning; a tap beside it
// (black barrier at 75 %) closes it with no answer.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace orvik {

class AppState;

struct WarningChoice {
    QString textKey;
    bool answer = false;
    // Runs before the answer is given, with the window's application state (null outside one).
    std::function<void(AppState*)> action = {};
};

struct WarningLook {
    QString bodyKey;
    // Buttons 0.4 U wide in landscape instead of as wide as the card.
    bool narrowButtons = false;
    // The card's width in landscape, in U.
    double landscapeWidth = 0.75;
};

QCoro::Task<std::optional<bool>> askWarning(QWidget* context, WarningLook look, WarningChoice first,
                                            WarningChoice second);

} // namespace orvik
