/*
 * Implements the text button on top of BevelControl. The constructor and setters store state, then
 * recompute the icon's place, the size hint and the picture as needed. A 30 ms timer repaints only
 * while loading, and the elapsed clock turns those repaints into the spinner's phase. placeIcon
 * and paintEvent share one layout rule: the icon and the text are centred together as one group,
 * with the icon child widget positioned and the text painted just right of it.
 */
#include "ui/controls/my_button.h"

#include "ui/controls/colors.h"
#include "ui/controls/painters.h"

#include <QPaintEvent>
#include <QPainter>

namespace orvik {

MyButton::MyButton(bool isLoading, const QString& text, const QColor& color, QWidget* icon,
                   std::function<void()> onPressed, QWidget* parent)
    : BevelControl(std::move(onPressed), parent), loading_(isLoading), text_(text), color_(color) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // This gives about 33 repaints a second while the spinner runs; each one calls update, and
    // paintEvent reads the phase from clock_.
    spinnerTimer_.setInterval(30);
    connect(&spinnerTimer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    clock_.start();
    setIcon(icon);
    // Starts the timer at once when the button is built already loading.
    updateSpinnerTimer();
}

void MyButton::setLoading(bool loading) {
    if (loading_ == loading)
        return;
    loading_ = loading;
    // Entering the busy state calls cancelPress; leaving it does not.
    if (loading_)
        cancelPress();
    // The spinner takes the icon's place in the content area, so the icon is hidden while loading.
    if (icon_)
        icon_->setVisible(!loading_);
    updateSpinnerTimer();
    updateGeometry();
    update();
}

void MyButton::setText(const QString& text) {
    if (text_ == text)
        return;
    text_ = text;
    placeIcon();
    updateGeometry();
    update();
}

void MyButton::setColor(const QColor& color) {
    color_ = color;
    update();
}

void MyButton::setIcon(QWidget* icon) {
    if (icon_ == icon)
        return;
    // The button owns the previous icon and deletes it; because icon_ is a QPointer, an icon
    // already destroyed elsewhere reads as null here.
    delete icon_;
    icon_ = icon;
    if (icon_) {
        icon_->setParent(this);
        // Clicks pass through the icon to the button underneath.
        icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
        icon_->setVisible(!loading_);
    }
    placeIcon();
    updateGeometry();
    update();
}

void MyButton::updateSpinnerTimer() {
    if (loading_)
        spinnerTimer_.start();
    else
        spinnerTimer_.stop();
}

QFont MyButton::textFont() const {
    QFont font(QStringLiteral("orvik"));
    // The pixel size is at least 1, so a tiny size unit never yields an invalid font size.
    font.setPixelSize(std::max(1, qRound(unit()(0.028, 0.02))));
    font.setWeight(QFont::Normal);
    return font;
}

QSize MyButton::sizeHint() const {
    const SizeUnit u = unit();
    const int height = qRound(u(0.075, 0.06));
    int content = QFontMetrics(textFont()).horizontalAdvance(text_);
    if (icon_)
        content += icon_->sizeHint().width();
    // The width is the text plus the icon plus 0.06 U of side room; the height does not depend on
    // the content.
    return {content + qRound(u(0.06)), height};
}

QSize MyButton::minimumSizeHint() const {
    return {qRound(unit()(0.06)), qRound(unit()(0.075, 0.06))};
}

void MyButton::sizeUnitChanged() {
    placeIcon();
    BevelControl::sizeUnitChanged();
}

void MyButton::resizeEvent(QResizeEvent* event) {
    placeIcon();
    BevelControl::resizeEvent(event);
}

void MyButton::placeIcon() {
    if (!icon_)
        return;
    // Clamped to the button so a large icon never spills past its edges.
    const QSize iconSize = icon_->sizeHint().boundedTo(size());
    const int textWidth = QFontMetrics(textFont()).horizontalAdvance(text_);
    // Centres icon and text as a group. For example, width 200, icon 20 and text 100 give left 40:
    // the icon covers 40..59 and the text starts at 60. A negative left, from content wider than
    // the button, is clamped to 0.
    const int left = (width() - iconSize.width() - textWidth) / 2;
    icon_->setGeometry(
        QRect(QPoint(std::max(0, left), (height() - iconSize.height()) / 2), iconSize));
}

void MyButton::paintEvent(QPaintEvent*) {
    const SizeUnit u = unit();
    QPainter painter(this);
    const QSizeF area = size();
    painter.fillRect(rect(), color_);
    const qreal stroke = u(0.003);
    if (isPressed())
        paintBorderPressed(painter, area, stroke);
    else
        paintBorder(painter, area, stroke);

    const qreal padding = u(0.015, 0.01);
    // The content area spans the full width and is inset vertically by the padding.
    const QRectF content(0, padding, area.width(), area.height() - 2 * padding);
    if (loading_) {
        const qreal side = u(0.04);
        QRectF spinner(0, 0, side, side);
        spinner.moveCenter(content.center());
        // The phase grows by 1 every 1400 ms, which is one turn of the spinner.
        paintSpinner(painter, spinner, u(0.005), colors::blue, clock_.elapsed() / 1400.0);
    } else {
        painter.setFont(textFont());
        painter.setPen(colors::black);
        QRectF textArea = content;
        if (icon_) {
            const qreal textWidth = painter.fontMetrics().horizontalAdvance(text_);
            // geometry().right() is the icon's last pixel column, so in the example above the text
            // box starts at 60, matching the width placeIcon reserved.
            textArea.setLeft(icon_->geometry().right() + 1);
            textArea.setWidth(textWidth);
        }
        painter.drawText(textArea, Qt::AlignCenter | Qt::TextSingleLine, text_);
    }
    if (hasFocus())
        paintDottedBorder(painter, area, u(0.02));
}

} // namespace orvik
