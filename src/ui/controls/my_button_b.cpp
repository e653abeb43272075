/*
 * Implements the square image button: the face and bevel come from the painters helpers, and on
 * top goes either a picture drawn by drawAsset or, for the path "qr", a QR code painted cell by
 * cell from QrAddingKeyScreenState::qrCodeModules. The side comes from the optional size or a
 * default pair. The accessible name falls back to pictureMeaning for the image path.
 */
#include "ui/controls/my_button_b.h"

#include "states/qr_adding_key_screen_state.h"
#include "ui/accessibility.h"
#include "ui/controls/colors.h"
#include "ui/controls/control_images.h"
#include "ui/controls/painters.h"

#include <QPainter>

namespace orvik {
namespace {

void paintQrIcon(QPainter& painter, const QRectF& rect) {
    // Computed once, on the first paint that needs it, and shared by every button showing the QR
    // icon.
    static const QList<QList<bool>> modules =
        QrAddingKeyScreenState::qrCodeModules(QStringLiteral("orvik"));
    // An empty module list paints nothing over the face.
    if (modules.isEmpty())
        return;
    // Cells are square and sized from the row count to fit the shorter side; for example, a 50×50
    // rect with 25 rows gives 2-pixel cells.
    const qreal cell = std::min(rect.width(), rect.height()) / modules.size();
    // Centres the whole grid on rect, so leftover space on the longer side is split evenly.
    const QPointF origin = rect.center() - QPointF(cell, cell) * modules.size() / 2;
    painter.save();
    // Without antialiasing, neighbouring cells meet edge to edge with no blended seams.
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (int row = 0; row < modules.size(); ++row)
        for (int column = 0; column < modules[row].size(); ++column)
            if (modules[row][column])
                painter.fillRect(
                    QRectF(origin.x() + column * cell, origin.y() + row * cell, cell, cell),
                    colors::black);
    painter.restore();
}

} // namespace

MyButtonB::MyButtonB(const QString& imagePath, std::function<void()> onPressed,
                     std::optional<UnitLength> size, QWidget* parent)
    : BevelControl(std::move(onPressed), parent), imagePath_(imagePath), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MyButtonB::setImagePath(const QString& imagePath) {
    if (imagePath_ == imagePath)
        return;
    imagePath_ = imagePath;
    update();
}

void MyButtonB::setSide(std::optional<UnitLength> size) {
    size_ = size;
    updateGeometry();
    update();
}

QSize MyButtonB::sizeHint() const {
    // With no size set, the pair 0.075 / 0.06 U is used.
    const int side = qRound(unit()(size_.value_or(UnitLength(0.075, 0.06))));
    return {side, side};
}

void MyButtonB::paintEvent(QPaintEvent*) {
    const SizeUnit u = unit();
    QPainter painter(this);
    const QSizeF area = size();
    painter.fillRect(rect(), colors::face);
    const qreal stroke = u(0.003);
    if (isPressed())
        paintBorderPressed(painter, area, stroke);
    else
        paintBorder(painter, area, stroke);
    if (imagePath_ == QLatin1String("qr")) {
        // Inside the bevel, on the face.
        const qreal inset = 2 * stroke;
        paintQrIcon(painter, QRectF(QPointF(), area).adjusted(inset, inset, -inset, -inset));
    } else {
        // These two pictures get an inset so they appear smaller within the face; other pictures
        // fill it.
        const bool padded = imagePath_ == QLatin1String("assets/sort.webp") ||
                            imagePath_ == QLatin1String("assets/update.webp");
        const qreal pad = padded ? u(0.02, 0.0175) : 0;
        drawAsset(painter, QRectF(QPointF(), area).adjusted(pad, pad, -pad, -pad), imagePath_);
    }
    if (hasFocus())
        paintDottedBorder(painter, area, u(0.015));
}

QString MyButtonB::accessibleText() const {
    const QString named = BevelControl::accessibleText();
    // A name from BevelControl wins; only when it is empty does the picture's meaning name the
    // button.
    return named.isEmpty() ? pictureMeaning(this, imagePath_) : named;
}

} // namespace orvik
