/*
 * Implements the settings choice row directly on UnitWidget, with its own mouse, key and focus
 * handling. Hovering takes the focus, focus changes repaint the dotted rectangle, and a left
 * release inside the row or an activation key calls onPressed_. The constructor registers the row
 * as an accessible radio button whose name, press and checked state read the current members.
 * paintEvent lays out, from left to right, a clearance, the radio picture, a gap and the text box.
 */
#include "ui/controls/my_setting.h"

#include "ui/accessibility.h"

#include "ui/controls/control_images.h"
#include "ui/controls/painters.h"

#include <QFont>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

namespace orvik {

MySetting::MySetting(const QString& text, bool isActive, std::function<void()> onPressed,
                     QWidget* parent)
    : UnitWidget(parent), text_(text), active_(isActive), onPressed_(std::move(onPressed)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    ControlDescription description;
    description.role = QAccessible::RadioButton;
    description.name = [this] { return text_; };
    // A null onPressed makes the accessible press do nothing.
    description.press = [this] {
        if (onPressed_)
            onPressed_();
    };
    description.checked = [this] { return active_; };
    describeControl(this, std::move(description));
}

void MySetting::setText(const QString& text) {
    if (text == text_)
        return;
    text_ = text;
    update();
}

void MySetting::setActive(bool active) {
    if (active == active_)
        return;
    active_ = active;
    update();
}

int MySetting::rowHeight() const {
    const SizeUnit u = unit();
    // The text box's height plus one clearance above and one below, rounded up to whole pixels.
    return static_cast<int>(std::ceil(u(0.075, 0.06) + 2 * u(0.025, 0.02)));
}

QSize MySetting::sizeHint() const {
    // The width is 0.5 U, truncated to an int.
    return {static_cast<int>(unit()(0.5)), rowHeight()};
}

void MySetting::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const SizeUnit u = unit();
    const double clear = u(0.025, 0.02);
    const double boxHeight = u(0.075, 0.06);
    const double radio = u(0.03);
    const double top = (height() - boxHeight) / 2;
    // The radio picture is 0.03 U wide and as tall as the box; drawAsset keeps its proportions
    // inside that rect.
    drawAsset(painter, QRectF(clear, top, radio, boxHeight),
              active_ ? QStringLiteral("assets/radioButtonActive.png")
                      : QStringLiteral("assets/radioButton.png"));
    // The box starts 0.015 U right of the radio picture and ends one clearance before the right
    // edge.
    const QRectF box(clear + radio + u(0.015), top, width() - 2 * clear - radio - u(0.015),
                     boxHeight);
    QFont font(QStringLiteral("orvik"));
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(u(0.032, 0.024)))));
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QRectF textRect = box.adjusted(u(0.02), 0, 0, 0);
    // Text too wide for the box is cut with an ellipsis on the right instead of overflowing.
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(text_, Qt::ElideRight,
                                                      static_cast<int>(textRect.width())));
    if (hasFocus()) {
        // paintDottedBorder draws from the origin, so the painter is moved to the box's corner
        // first.
        painter.translate(box.topLeft());
        paintDottedBorder(painter, box.size(), 0);
    }
}

void MySetting::enterEvent(QEnterEvent*) {
    // Focus follows the mouse into the row.
    setFocus(Qt::MouseFocusReason);
}

void MySetting::focusInEvent(QFocusEvent*) {
    update();
}

void MySetting::focusOutEvent(QFocusEvent*) {
    update();
}

void MySetting::mouseReleaseEvent(QMouseEvent* event) {
    // The release must land inside the row, so pressing and then dragging out does nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        onPressed_) {
        setFocus(Qt::MouseFocusReason);
        onPressed_();
    }
}

void MySetting::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) {
        if (onPressed_)
            onPressed_();
        return;
    }
    // Other keys go on to UnitWidget rather than being swallowed by the row.
    UnitWidget::keyPressEvent(event);
}

} // namespace orvik
