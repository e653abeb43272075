/*
 * Implements a fixed-size square image button. It draws the face and bevel with the painters
 * helpers, the picture with drawAsset inside a fixed inset, and a dotted rectangle while focused.
 * The accessible name falls back to pictureMeaning of the path.
 */
#include "ui/controls/my_button_e.h"

#include "ui/accessibility.h"
#include "ui/controls/colors.h"
#include "ui/controls/control_images.h"
#include "ui/controls/painters.h"

#include <QPainter>

namespace orvik {

MyButtonE::MyButtonE(const QString& imagePath, std::function<void()> onPressed, QWidget* parent)
    : BevelControl(std::move(onPressed), parent), imagePath_(imagePath) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MyButtonE::setImagePath(const QString& imagePath) {
    if (imagePath_ == imagePath)
        return;
    imagePath_ = imagePath;
    // Only a repaint is needed, because the size does not depend on the picture.
    update();
}

QSize MyButtonE::sizeHint() const {
    const int side = qRound(unit()(0.065, 0.045));
    return {side, side};
}

void MyButtonE::paintEvent(QPaintEvent*) {
    const SizeUnit u = unit();
    QPainter painter(this);
    const QSizeF area = size();
    painter.fillRect(rect(), colors::face);
    const qreal stroke = u(0.003);
    if (isPressed())
        paintBorderPressed(painter, area, stroke);
    else
        paintBorder(painter, area, stroke);
    const qreal pad = u(0.0075);
    // drawAsset keeps the picture's proportions inside the inset square and draws nothing when it
    // cannot load it, leaving the plain face.
    drawAsset(painter, QRectF(QPointF(), area).adjusted(pad, pad, -pad, -pad), imagePath_);
    if (hasFocus())
        paintDottedBorder(painter, area, u(0.01));
}

QString MyButtonE::accessibleText() const {
    const QString named = BevelControl::accessibleText();
    return named.isEmpty() ? pictureMeaning(this, imagePath_) : named;
}

} // namespace orvik
