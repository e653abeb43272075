// A square image button: side `size` (in the size unit) or 0.075 / 0.06 U. The image path
// "qr" shows a QR code of "orvik" as a QR icon.
#pragma once

#include "ui/controls/bevel_control.h"

#include <optional>

namespace orvik {

class MyButtonB : public BevelControl {
    Q_OBJECT
public:
    MyButtonB(const QString& imagePath, std::function<void()> onPressed,
              std::optional<UnitLength> size = std::nullopt, QWidget* parent = nullptr);

    QString imagePath() const { return imagePath_; }
    // What the picture stands for, unless a key names the button otherwise.
    QString accessibleText() const override;
    void setImagePath(const QString& imagePath);
    void setSide(std::optional<UnitLength> size);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString imagePath_;
    std::optional<UnitLength> size_;
};

} // namespace orvik
