// A choice row of the settings screen: a radio picture and the choice's text in a box. A click
// anywhere on the row or Enter/Space runs onPressed; the row has no pressed look, and whether it
// is active is set from outside. Focus follows the mouse; the dotted focus rectangle surrounds
// the text box.
#pragma once

#include "ui/controls/unit_widget.h"

#include <functional>

namespace orvik {

class MySetting : public UnitWidget {
    Q_OBJECT
public:
    MySetting(const QString& text, bool isActive, std::function<void()> onPressed,
              QWidget* parent = nullptr);

    QString text() const { return text_; }
    bool isActive() const { return active_; }
    void setText(const QString& text);
    void setActive(bool active);

    // The row's height for the window's orientation.
    int rowHeight() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString text_;
    bool active_;
    std::function<void()> onPressed_;
};

} // namespace orvik
