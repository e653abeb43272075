#include "ui/controls/control_images.h"

#include "ui/assets.h"

#include <QFile>
#include <QImageReader>
#include <QPixmap>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace orvik {
namespace {

bool isSvg(const QString& path) {
    return path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive);
}

bool loadPixmap(const QString& resource, QPixmap* out) {
    if (QPixmapCache::find(resource, out))
        return true;
    QPixmap pixmap(resource);
    if (pixmap.isNull())
        return false;
    QPixmapCache::insert(resource, pixmap);
    *out = pixmap;
    return true;
}

QRectF fitted(const QRectF& rect, QSizeF natural) {
    if (natural.isEmpty())
        return rect;
    natural.scale(rect.size(), Qt::KeepAspectRatio);
    QRectF target(QPointF(), natural);
    target.moveCenter(rect.center());
    return target;
}

} // namespace

QString assetResourcePath(const QString& imagePath) {
    assets::init();
    if (imagePath.startsWith(QLatin1String("assets/")))
        return QLatin1String(":/") + imagePath;
    return imagePath;
}

bool assetExists(const QString& imagePath) {
    if (imagePath.isEmpty())
        return false;
    const QString resource = assetResourcePath(imagePath);
    if (isSvg(resource))
        return QSvgRenderer(resource).isValid();
    QPixmap pixmap;
    return loadPixmap(resource, &pixmap);
}

bool drawAsset(QPainter& painter, const QRectF& rect, const QString& imagePath) {
    if (imagePath.isEmpty() || rect.isEmpty())
        return false;
    const QString resource = assetResourcePath(imagePath);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setRenderHint(QPainter::Antialiasing, true);
    bool drawn = false;
    if (isSvg(resource)) {
        QSvgRenderer svg(resource);
        if (svg.isValid()) {
            svg.render(&painter, fitted(rect, svg.defaultSize()));
            drawn = true;
        }
    } else {
        QPixmap pixmap;
        if (loadPixmap(resource, &pixmap)) {
            painter.drawPixmap(fitted(rect, pixmap.size()), pixmap, QRectF(pixmap.rect()));
            drawn = true;
        }
    }
    painter.restore();
    return drawn;
}

double assetAspectRatio(const QString& imagePath) {
    if (imagePath.isEmpty())
        return 1;
    const QString resource = assetResourcePath(imagePath);
    QSizeF size;
    if (isSvg(resource)) {
        size = QSvgRenderer(resource).defaultSize();
    } else {
        QPixmap pixmap;
        if (loadPixmap(resource, &pixmap))
            size = pixmap.size();
    }
    return size.isEmpty() ? 1 : size.width() / size.height();
}

} // namespace orvik
