/*
 * Draws four rounded bars from a 24 x 24 design, centred and scaled to the widget's smaller side;
 * bar k is navy when step_ is at least k and pingOff otherwise. A 150 ms timer drives tick(),
 * which advances step_ and repaints. The first paint while the widget is visible starts the timer,
 * and a tick while it is hidden stops it.
 */
#include "ui/controls/ping_loading_icon.h"

#include "ui/controls/colors.h"

#include <QPainter>
#include <QPainterPath>

namespace orvik {
namespace {

// The bars of the 24 x 24 picture: x from, x to, top; all end at y = 21.0637.
struct Bar {
    qreal left, right, top;
};
constexpr Bar kBars[] = {{0.6, 4.8075, 13.6421},
                         {6.7975, 11.005, 11.024},
                         {12.9949, 17.2024, 7.65808},
                         {19.1924, 23.4, 2.93628}};
constexpr qreal kBottom = 21.0637;
constexpr qreal kRadius = 0.472;

} // namespace

PingLoadingIcon::PingLoadingIcon(QWidget* parent) : UnitWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    timer_.setInterval(150);
    connect(&timer_, &QTimer::timeout, this, &PingLoadingIcon::tick);
}

QSize PingLoadingIcon::sizeHint() const {
    const int side = qRound(unit()(0.03));
    return {side, side};
}

void PingLoadingIcon::tick() {
    // Off the screen, the animation ends for good.
    if (!isVisible()) {
        timer_.stop();
        return;
    }
    // There are five states, 0 to 4 and then 0 again, so one full cycle of the bars takes 5 x 150
    // = 750 ms.
    step_ = step_ >= 4 ? 0 : step_ + 1;
    update();
}

void PingLoadingIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const qreal side = std::min(width(), height());
    painter.translate((width() - side) / 2, (height() - side) / 2);
    // For a 30 x 20 widget, side is 20: the picture moves 5 px to the right, and each design unit
    // becomes 20/24 px.
    painter.scale(side / 24, side / 24);
    painter.setPen(Qt::NoPen);
    for (int k = 1; k <= 4; ++k) {
        const Bar& bar = kBars[k - 1];
        QPainterPath path;
        path.addRoundedRect(QRectF(QPointF(bar.left, bar.top), QPointF(bar.right, kBottom)),
                            kRadius, kRadius);
        painter.fillPath(path, step_ >= k ? colors::navy : colors::pingOff);
    }
    // The animation starts after the first frame.
    if (!timer_.isActive() && isVisible())
        timer_.start();
}

} // namespace orvik
