/*
 * Free drawing helpers shared by the controls: the raised and sunken bevels, the dotted focus
 * rectangle, a 2-pixel checkerboard and an animated arc spinner. Each works in the painter's
 * current coordinates, starting at the origin. Each helper saves and restores the painter, so the
 * caller's pen, brush and hints come back unchanged. The bevels, dashes and checkerboard are drawn
 * aliased so their edges land on whole pixels.
 */
#include "ui/controls/painters.h"

#include "ui/controls/colors.h"

#include <QPen>
#include <cmath>

namespace orvik {
namespace {

// One line of a bevel with its own colour; strokeLines draws the lines in order, so later lines
// cover earlier ones where they overlap.
struct Line {
    QColor color;
    QPointF from;
    QPointF to;
};

void strokeLines(QPainter& painter, qreal width, std::initializer_list<Line> lines) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (const Line& line : lines) {
        // Flat caps make a line end exactly at its end points instead of extending past them.
        painter.setPen(QPen(line.color, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        painter.drawLine(line.from, line.to);
    }
    painter.restore();
}

} // namespace

void paintBorder(QPainter& painter, QSizeF size, qreal w) {
    const qreal W = size.width(), H = size.height();
    // Raised look: the outer ring is white on top and left and black on bottom and right. The ring
    // one stroke inside is light grey on top and left and grey on bottom and right. The
    // half-stroke offsets stretch some lines to fill the corners.
    strokeLines(painter, w,
                {
                    {colors::white, {-w / 2, 0}, {W, 0}},
                    {colors::lightGrey, {0, w}, {W, w}},
                    {colors::white, {0, 0}, {0, H}},
                    {colors::lightGrey, {w, w / 2}, {w, H}},
                    {colors::grey, {w / 2, H - w}, {W, H - w}},
                    {colors::black, {-w / 2, H}, {W, H}},
                    {colors::grey, {W - w, w / 2}, {W - w, H - w}},
                    {colors::black, {W, -w / 2}, {W, H + w / 2}},
                });
}

void paintBorderPressed(QPainter& painter, QSizeF size, qreal w) {
    const qreal W = size.width(), H = size.height();
    // Sunken look: the same two rings with the colours swapped, dark on top and left and light on
    // bottom and right.
    strokeLines(painter, w,
                {
                    {colors::black, {-w / 2, 0}, {W + w / 2, 0}},
                    {colors::grey, {0, w}, {W, w}},
                    {colors::black, {0, 0}, {0, H + w / 2}},
                    {colors::grey, {w, w / 2}, {w, H}},
                    {colors::lightGrey, {1.5 * w, H - w}, {W, H - w}},
                    {colors::white, {w / 2, H}, {W, H}},
                    {colors::lightGrey, {W - w, 1.5 * w}, {W - w, H - w}},
                    {colors::white, {W, w / 2}, {W, H + w / 2}},
                });
}

void paintDottedBorder(QPainter& painter, QSizeF size, qreal margin) {
    // The margin is split between the two sides, so each edge lies margin / 2 inside the area.
    const qreal d = margin / 2;
    const qreal R = size.width() - d, B = size.height() - d;
    // An aliased one-pixel line covers the pixel right of and below its coordinate; the right
    // and bottom dashes take the pixel inside instead, so that a margin of 0 keeps them on
    // the area's last column and row.
    const qreal r = R - 1e-3, b = B - 1e-3;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(colors::black, 1.0, Qt::SolidLine, Qt::FlatCap));
    // Dashes are 2 long and start every 5; for example, a width of 20 with margin 0 gives dashes
    // starting at 0, 5, 10 and 15.
    for (qreal x = d; x < R; x += 5)
        painter.drawLine(QPointF(x, d), QPointF(x + 2, d));
    for (qreal y = d; y < B; y += 5)
        painter.drawLine(QPointF(d, y), QPointF(d, y + 2));
    for (qreal y = d; y < B; y += 5)
        painter.drawLine(QPointF(r, y), QPointF(r, y + 2));
    for (qreal x = d; x < R; x += 5)
        painter.drawLine(QPointF(x, b), QPointF(x + 2, b));
    painter.restore();
}

void paintChessBoard(QPainter& painter, QSizeF size) {
    // Rounded up so an odd size is still covered; for example, 5×3 gives 3 columns and 2 rows, a
    // 6×4 board.
    const int rows = int(std::ceil(size.height() / 2));
    const int columns = int(std::ceil(size.width() / 2));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j)
            painter.fillRect(QRectF(2 * j, 2 * i, 2, 2),
                             (i + j) % 2 == 0 ? colors::white : colors::face);
    painter.restore();
}

void paintSpinner(QPainter& painter, QRectF rect, qreal lineWidth, QColor color, qreal phase) {
    // The circle is shrunk by the line width so the stroke stays within rect; nothing is drawn
    // when no room is left.
    const qreal side = std::min(rect.width(), rect.height()) - lineWidth;
    if (side <= 0)
        return;
    QRectF circle(0, 0, side, side);
    circle.moveCenter(rect.center());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(color, lineWidth, Qt::SolidLine, Qt::SquareCap));
    painter.setBrush(Qt::NoBrush);
    // The arc turns once per phase cycle and breathes between a quarter and three quarters.
    const qreal frac = phase - std::floor(phase);
    // Qt arc angles are in sixteenths of a degree and positive angles turn counter-clockwise, so a
    // start that falls as the phase grows turns the arc clockwise.
    const int start = int(-frac * 360 * 16);
    // The span is 90° at phase 0, 270° at phase 0.5 and back to 90° at the end of the cycle.
    const int span = int((90 + 180 * (0.5 - 0.5 * std::cos(frac * 2 * M_PI))) * 16);
    // A negative span draws the arc clockwise from the start.
    painter.drawArc(circle, start, -span);
    painter.restore();
}

} // namespace orvik
