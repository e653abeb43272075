// What the bevelled controls share: the hand cursor, focus that follows the mouse, the
// pressed state (sunken from pointer down to pointer up; a press that becomes a drag rises
// without a call), and activation by Enter, Return and Space on the focused control.
#pragma once

#include "ui/controls/unit_widget.h"

#include <functional>

namespace orvik {

class BevelControl : public UnitWidget {
    Q_OBJECT
public:
    explicit BevelControl(std::function<void()> onPressed, QWidget* parent = nullptr);

    bool isPressed() const { return pressed_; }
    void setOnPressed(std::function<void()> onPressed) { onPressed_ = std::move(onPressed); }
    // What a click does (nothing while busy); for assistive technology.
    void press();
    // The key of the name a screen reader speaks (a key of the window's text table), where
    // neither the text nor the picture says it.
    void setAccessibleKey(const char* key) { accessibleKey_ = key; }
    // The name a screen reader speaks, in the window's language.
    virtual QString accessibleText() const;

protected:
    // A busy control ignores presses and keys.
    virtual bool isBusy() const { return false; }
    // After keyboard activation the control drops the focus unless this says otherwise.
    virtual bool keepsFocusOnActivate() const { return false; }
    // Forgets a press in progress (for instance when the control turns busy).
    void cancelPress();
    // Calls the press callback (the call may replace the callback or delete the control).
    void invoke();

    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> onPressed_;
    const char* accessibleKey_ = nullptr;
    bool pressed_ = false;
    bool dragging_ = false;
    QPoint pressPos_;
};

} // namespace orvik
