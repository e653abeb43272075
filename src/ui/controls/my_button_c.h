// A square image button, 0.065 / 0.045 U, centred in a slot 0.075 / 0.055 U wide. Without a
// picture (an empty path, or one that cannot be loaded) it shows a blue spinner instead and
// still reacts to presses.
#pragma once

#include "ui/controls/bevel_control.h"

#include <QElapsedTimer>
#include <QTimer>

namespace orvik {

class MyButtonC : public BevelControl {
    Q_OBJECT
public:
    MyButtonC(const QString& imagePath, std::function<void()> onPressed, bool padded,
              QWidget* parent = nullptr);

    QString imagePath() const { return imagePath_; }
    // What the picture stands for, unless a key names the button otherwise.
    QString accessibleText() const override;
    bool isPadded() const { return padded_; }
    void setImagePath(const QString& imagePath);
    void setPadded(bool padded);
    // Whether the spinner stands in for the picture.
    bool showsSpinner() const { return !hasImage_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void imageChanged();

    QString imagePath_;
    bool padded_;
    bool hasImage_ = false;
    QTimer spinnerTimer_;
    QElapsedTimer clock_;
};

} // namespace orvik
