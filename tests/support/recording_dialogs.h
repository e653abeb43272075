// Message dialogs for tests: error texts are recorded, the foreign-key warning gives a set
// answer (none: closed without an answer).
#pragma once

#include "backend/user_dialogs.h"

#include <QStringList>

namespace orvik::test {

class RecordingDialogs : public UserDialogs {
public:
    void showErrorDialog(const QString& text) override { errors << text; }
    QCoro::Task<std::optional<bool>> showAlienKeyDialog() override {
        ++alienKeyQuestions;
        co_return alienKeyAnswer;
    }

    QStringList errors;
    int alienKeyQuestions = 0;
    std::optional<bool> alienKeyAnswer;
};

} // namespace orvik::test
