/*
 * Implements the shared behaviour of bevelled controls. A left press sinks the control, and a
 * release that was not a drag calls the press callback unless the control is busy. Focus follows
 * the pointer: entering takes it and leaving drops it. Enter, Return or Space activates the
 * focused control, which then drops focus unless the subclass keeps it. The constructor hands the
 * name, press and busy queries to the accessibility layer, so assistive tools go through the same
 * press path.
 */
#include "ui/controls/bevel_control.h"

#include "ground/coro.h"

#include "ui/accessibility.h"
#include "ui/controls/app_state_of.h"
#include "ui/ui_texts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

namespace orvik {

BevelControl::BevelControl(std::function<void()> onPressed, QWidget* parent)
    : UnitWidget(parent), onPressed_(std::move(onPressed)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    ControlDescription description;
    description.name = [this] { return accessibleText(); };
    description.press = [this] { press(); };
    description.busy = [this] { return isBusy(); };
    describeControl(this, std::move(description));
}

void BevelControl::press() {
    if (!isBusy())
        invoke();
}

QString BevelControl::accessibleText() const {
    // Without a key the name is an empty string; otherwise it is looked up through the AppState of
    // the window this control sits in.
    return accessibleKey_ ? uiText(appStateOf(this), accessibleKey_) : QString();
}

void BevelControl::cancelPress() {
    if (!pressed_)
        return;
    pressed_ = false;
    dragging_ = false;
    update();
}

void BevelControl::invoke() {
    const auto callback = onPressed_; // the call may replace the callback or delete the control
    if (callback)
        callback();
}

void BevelControl::enterEvent(QEnterEvent* event) {
    setFocus(Qt::MouseFocusReason);
    UnitWidget::enterEvent(event);
}

void BevelControl::leaveEvent(QEvent* event) {
    if (hasFocus())
        clearFocus();
    UnitWidget::leaveEvent(event);
}

void BevelControl::focusInEvent(QFocusEvent* event) {
    // The focus follows the mouse only: the window handing its first control the focus when
    // it becomes active does not count.
    if (event->reason() == Qt::ActiveWindowFocusReason && !underMouse())
        QTimer::singleShot(0, this, [this] {
            // Deferred by one event-loop turn so it runs after activation has finished handing out
            // focus; rechecked because the pointer or focus may have moved meanwhile.
            if (hasFocus() && !underMouse())
                clearFocus();
        });
    update();
    UnitWidget::focusInEvent(event);
}

void BevelControl::focusOutEvent(QFocusEvent* event) {
    update();
    UnitWidget::focusOutEvent(event);
}

void BevelControl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || isBusy()) {
        event->ignore();
        return;
    }
    pressed_ = true;
    dragging_ = false;
    pressPos_ = event->position().toPoint();
    update();
    event->accept();
}

void BevelControl::mouseMoveEvent(QMouseEvent* event) {
    // A move of at least the drag distance, measured as Manhattan length (3 right and 2 down
    // counts as 5), turns the press into a drag until release.
    if (pressed_ && !dragging_ &&
        (event->position().toPoint() - pressPos_).manhattanLength() >=
            QApplication::startDragDistance())
        dragging_ = true;
    event->accept();
}

void BevelControl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) {
        event->ignore();
        return;
    }
    // The state is reset before invoke, since the callback may delete the control.
    const bool wasDrag = dragging_;
    pressed_ = false;
    dragging_ = false;
    update();
    event->accept();
    // Busy is checked again because the control may have turned busy between press and release.
    if (!wasDrag && !isBusy())
        invoke();
}

void BevelControl::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space) {
        UnitWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    // Auto-repeat is swallowed so that a held key activates only once.
    if (event->isAutoRepeat() || isBusy())
        return;
    // The action may close the screen this control is on.
    const ResumeGuard guard(this);
    const bool keepFocus = keepsFocusOnActivate();
    invoke();
    // Focus is touched only if the guard reports that the control still exists.
    if (!guard.ownerGone() && !keepFocus)
        clearFocus();
}

} // namespace orvik
