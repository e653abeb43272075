/*
 * Widgets whose lengths follow the size unit. UnitPanel passes the current unit to its virtual
 * applyUnit on show, on reparenting and on every unit change, and can fill a background. Picture
 * sizes itself from an asset's aspect ratio. UnitLabel and unitFont build fonts whose pixel size
 * is a fraction of the unit.
 */
#include "ui/unit_panel.h"

#include "ui/controls/control_images.h"

#include <QEvent>
#include <QPainter>

namespace orvik {

UnitPanel::UnitPanel(QWidget* parent) : UnitWidget(parent) {}

void UnitPanel::setBackground(const QColor& color) {
    background_ = color;
    update();
}

void UnitPanel::sizeUnitChanged() {
    applyUnit(unit());
    UnitWidget::sizeUnitChanged();
}

bool UnitPanel::event(QEvent* event) {
    // The base handles the event first; on Show and ParentChange, applyUnit then runs so lengths
    // are set before painting.
    const bool result = UnitWidget::event(event);
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange)
        applyUnit(unit());
    return result;
}

void UnitPanel::paintEvent(QPaintEvent*) {
    // An invalid colour, the default, means no fill, and the panel stays transparent.
    if (!background_.isValid())
        return;
    QPainter painter(this);
    painter.fillRect(rect(), background_);
}

Picture::Picture(const QString& imagePath, UnitLength height, QWidget* parent)
    : UnitWidget(parent), imagePath_(imagePath), height_(height) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Picture::sizeHint() const {
    const double height = unit()(height_);
    // Width follows the asset's proportions. For example, a height of 40 with a ratio of 1.5 gives
    // 60 × 40.
    return {qRound(height * assetAspectRatio(imagePath_)), qRound(height)};
}

void Picture::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    drawAsset(painter, rect(), imagePath_);
}

UnitLabel::UnitLabel(const QString& family, UnitLength size, int weight, const QColor& color,
                     QWidget* parent)
    : QLabel(parent), family_(family), size_(size), weight_(weight) {
    // The family from the start: a label measured before its first size unit would otherwise
    // load the system's default font for nothing.
    QFont font(family_);
    font.setWeight(QFont::Weight(weight_));
    setFont(font);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, color);
    setPalette(palette);
}

void UnitLabel::applyUnit(const SizeUnit& u) {
    setFont(unitFont(family_, u(size_), weight_));
}

QFont unitFont(const QString& family, double pixelSize, int weight) {
    QFont font(family);
    // Clamped to at least 1 pixel, so a tiny unit such as 0.4 rounds to 1 instead of 0.
    font.setPixelSize(std::max(1, qRound(pixelSize)));
    font.setWeight(QFont::Weight(weight));
    return font;
}

} // namespace orvik
