// The painters of the bevelled look. Each paints in the coordinates of the area it decorates
// (origin top left, size given), without antialiasing, so the lines land on whole pixels.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QSizeF>

namespace orvik {

// Raised two-line bevel: light top and left, dark bottom and right.
void paintBorder(QPainter& painter, QSizeF size, qreal strokeWidth);
// Sunken two-line bevel: the same frame with light and dark exchanged.
void paintBorderPressed(QPainter& painter, QSizeF size, qreal strokeWidth);
// The focus rectangle: black dashes 2 px long every 5 px, m/2 inside the area's edge.
void paintDottedBorder(QPainter& painter, QSizeF size, qreal margin);
// Checkerboard of 2 px cells, white and face grey, white in the top-left corner.
void paintChessBoard(QPainter& painter, QSizeF size);
// A circular busy spinner inside rect; phase in [0, 1) turns it once.
void paintSpinner(QPainter& painter, QRectF rect, qreal lineWidth, QColor color, qreal phase = 0);

} // namespace orvik
