// The answer of a question dialog, given once: by a button, or none when the dialog closes
// without one (a tap beside it, the window going away).
#pragma once

#include "ui/dialogs/dialog_overlay.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>

namespace orvik {

class DialogAnswer : public QObject {
    Q_OBJECT
public:
    bool isGiven() const { return given_; }
    std::optional<bool> value() const { return value_; }
    // The first answer counts; later ones are ignored.
    void give(std::optional<bool> value) {
        if (given_)
            return;
        given_ = true;
        value_ = value;
        emit answered();
    }

signals:
    void answered();

private:
    bool given_ = false;
    std::optional<bool> value_;
};

// Shared by a question dialog's buttons and the function that waits for its answer.
struct DialogQuestion {
    QPointer<DialogOverlay> overlay;
    QPointer<DialogAnswer> answer;

    // Answers and closes the dialog (while it is still open).
    void answerWith(std::optional<bool> value) {
        if (answer)
            answer->give(value);
        if (overlay)
            overlay->close();
    }
};

// Waits until answer is given; deletes it afterwards.
inline QCoro::Task<std::optional<bool>> awaitAnswer(DialogAnswer* answer) {
    struct Later {
        void operator()(QObject* object) const { object->deleteLater(); }
    };
    std::unique_ptr<DialogAnswer, Later> owned(answer);
    if (!owned->isGiven())
        co_await qCoro(owned.get(), &DialogAnswer::answered);
    co_return owned->value();
}

// Ties a question to its open overlay: closing the overlay in any other way answers nothing.
inline void askWith(DialogOverlay* overlay, DialogAnswer* answer,
                    const std::shared_ptr<DialogQuestion>& question) {
    question->overlay = overlay;
    question->answer = answer;
    if (overlay)
        QObject::connect(overlay, &DialogOverlay::closed, answer,
                         [answer] { answer->give(std::nullopt); });
    else
        answer->give(std::nullopt);
}

} // namespace orvik
