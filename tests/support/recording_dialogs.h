// Message dialogs for tests, installed as the client's dialogs() while the object lives: error
// texts are recorded, the two questions give set answers (none: closed without an answer).
#pragma once

#include "ground/dialogs.h"

#include <QStringList>

namespace orvik::test {

class RecordingDialogs : public Dialogs {
public:
    RecordingDialogs() { setDialogs(this); }
    ~RecordingDialogs() override { setDialogs(nullptr); }
    RecordingDialogs(const RecordingDialogs&) = delete;
    RecordingDialogs& operator=(const RecordingDialogs&) = delete;

    void showErrorDialog(const QString& text) override { errors << text; }
    QCoro::Task<std::optional<bool>> showAlienKeyDialog() override {
        ++alienKeyQuestions;
        co_return alienKeyAnswer;
    }
    QCoro::Task<std::optional<bool>> showChangeConnectedKeyDialog() override {
        co_return connectedKeyAnswer;
    }

    QStringList errors;
    int alienKeyQuestions = 0;
    std::optional<bool> alienKeyAnswer;
    std::optional<bool> connectedKeyAnswer;
};

} // namespace orvik::test
