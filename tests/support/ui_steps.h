// Steps the widget tests take on the client's controls as a person would, and the answer of a
// question a dialog asks.
#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>
#include <memory>
#include <optional>

namespace orvik::test {

// Presses a control where a person would: in its middle.
inline void press(QWidget* control) {
    QVERIFY(control);
    QVERIFY2(control->isVisible(), control->metaObject()->className());
    QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, control->rect().center());
}

// A press and a release of the left button at a point of the widget, handed to the widget itself
// (not through the window), so the click lands on it whatever the window's state.
inline void clickAt(QWidget* target, QPoint at) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), target->mapToGlobal(QPointF(at)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), target->mapToGlobal(QPointF(at)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// A question a dialog asks, run to its end: whether it has ended and its answer (none when it
// was dismissed).
struct Asked {
    bool done = false;
    std::optional<bool> answer;
};

template <typename Task>
std::shared_ptr<Asked> ask(Task task) {
    auto asked = std::make_shared<Asked>();
    std::move(task).then([asked](std::optional<bool> answer) {
        asked->done = true;
        asked->answer = answer;
    });
    return asked;
}

} // namespace orvik::test
