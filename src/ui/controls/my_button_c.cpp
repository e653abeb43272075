/*
 * Implements the image button that falls back to a spinner. imageChanged checks with assetExists
 * whether the picture can be drawn, stores the answer in hasImage_, and runs the 30 ms repaint
 * timer only while it cannot. paintEvent draws a square face centred in the wider slot, then the
 * picture or the spinner, whose phase comes from clock_.
 */
#include "ui/controls/my_button_c.h"

#include "ui/accessibility.h"
#include "ui/controls/colors.h"
#include "ui/controls/control_images.h"
#include "ui/controls/painters.h"

#include <QPainter>

namespace orvik {

MyButtonC::MyButtonC(const QString& imagePath, std::function<void()> onPressed, bool padded,
                     QWidget* parent)
    : BevelControl(std::move(onPressed), parent), imagePath_(imagePath), padded_(padded) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    spinnerTimer_.setInterval(30);
    connect(&spinnerTimer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    clock_.start();
    // Sets hasImage_ and the timer state from the initial path before the first paint.
    imageChanged();
}

void MyButtonC::setImagePath(const QString& imagePath) {
    if (imagePath_ == imagePath)
        return;
    imagePath_ = imagePath;
    imageChanged();
}

void MyButtonC::setPadded(bool padded) {
    padded_ = padded;
    update();
}

void MyButtonC::imageChanged() {
    // Checked in the constructor and when the path changes, not on each paint.
    hasImage_ = assetExists(imagePath_);
    if (hasImage_)
        spinnerTimer_.stop();
    else
        spinnerTimer_.start();
    update();
}

QSize MyButtonC::sizeHint() const {
    const SizeUnit u = unit();
    return {qRound(u(0.075, 0.055)), qRound(u(0.065, 0.045))};
}

void MyButtonC::paintEvent(QPaintEvent*) {
    const SizeUnit u = unit();
    QPainter painter(this);
    // The face never grows taller than the widget.
    const qreal side = std::min<qreal>(u(0.065, 0.045), height());
    // Centres the face horizontally; for example, a 75-pixel slot with a 65-pixel face shifts by
    // 5. All drawing below uses face coordinates.
    painter.translate(qRound((width() - side) / 2), 0);
    const QSizeF face(side, side);
    painter.fillRect(QRectF(QPointF(), face), colors::face);
    const qreal stroke = u(0.003);
    if (isPressed())
        paintBorderPressed(painter, face, stroke);
    else
        paintBorder(painter, face, stroke);
    const QRectF area(QPointF(), face);
    if (hasImage_) {
        // An optional inset of 0.012 / 0.01 U around the picture.
        const qreal pad = padded_ ? u(0.012, 0.01) : 0;
        drawAsset(painter, area.adjusted(pad, pad, -pad, -pad), imagePath_);
    } else {
        const qreal pad = u(0.005);
        // The spinner phase grows by 1 every 1400 ms.
        paintSpinner(painter, area.adjusted(pad, pad, -pad, -pad), u(0.005, 0.003), colors::blue,
                     clock_.elapsed() / 1400.0);
    }
    if (hasFocus())
        paintDottedBorder(painter, face, u(0.01));
}

QString MyButtonC::accessibleText() const {
    const QString named = BevelControl::accessibleText();
    return named.isEmpty() ? pictureMeaning(this, imagePath_) : named;
}

} // namespace orvik
