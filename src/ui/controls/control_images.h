// Pictures named by asset path ("assets/error.webp" is the resource ":/assets/error.webp").
#pragma once

#include <QPainter>
#include <QRectF>
#include <QString>

namespace orvik {

// The resource path of an asset path; resource and file paths are returned unchanged.
QString assetResourcePath(const QString& imagePath);
// Whether the picture at imagePath can be drawn (false for an empty or missing path).
bool assetExists(const QString& imagePath);
// Draws the picture scaled to fit rect, keeping its proportions, centred. False when it
// cannot be loaded (nothing is drawn then).
bool drawAsset(QPainter& painter, const QRectF& rect, const QString& imagePath);
// The picture's width over its height (1 when it cannot be loaded).
double assetAspectRatio(const QString& imagePath);

} // namespace orvik
