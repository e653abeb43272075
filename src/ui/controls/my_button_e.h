// A square image button, 0.065 / 0.045 U, the picture inset 0.0075 U.
#pragma once

#include "ui/controls/bevel_control.h"

namespace orvik {

class MyButtonE : public BevelControl {
    Q_OBJECT
public:
    MyButtonE(const QString& imagePath, std::function<void()> onPressed, QWidget* parent = nullptr);

    QString imagePath() const { return imagePath_; }
    // What the picture stands for, unless a key names the button otherwise.
    QString accessibleText() const override;
    void setImagePath(const QString& imagePath);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString imagePath_;
};

} // namespace orvik
