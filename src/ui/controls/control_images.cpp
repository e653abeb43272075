#include "ui/controls/control_images.h"

#include "ui/assets.h"

#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QPixmapCache>
#include <cmath>

namespace orvik {
namespace {

// A reader for the picture's own format only. Qt otherwise tries every image-format plug-in
// it has (and loads their libraries) before its built-in readers, even for a named format.
void prepare(QImageReader& reader, const QString& resource) {
    reader.setFileName(resource);
    reader.setAutoDetectImageFormat(false);
    reader.setFormat(QFileInfo(resource).suffix().toLower().toLatin1());
}

// The pictures' natural sizes, read from their headers once.
QSize naturalSize(const QString& resource) {
    static QHash<QString, QSize> sizes;
    const auto known = sizes.constFind(resource);
    if (known != sizes.cend())
        return *known;
    QImageReader reader;
    prepare(reader, resource);
    QSize size = reader.size();
    if (!size.isValid()) // a format that cannot tell its size without decoding
        size = reader.read().size();
    sizes.insert(resource, size);
    return size;
}

QRectF fitted(const QRectF& rect, QSizeF natural) {
    if (natural.isEmpty())
        return rect;
    natural.scale(rect.size(), Qt::KeepAspectRatio);
    QRectF target(QPointF(), natural);
    target.moveCenter(rect.center());
    return target;
}

// The picture as drawn into a target of this size (in device pixels), at this sub-pixel
// offset: made once from the decoded picture, which is not kept. The screens draw their
// pictures much smaller than the files are, so only the small copies stay in memory.
QPixmap rendered(const QString& resource, const QSizeF& size, const QPointF& offset) {
    const QString key = QStringLiteral("%1@%2x%3+%4+%5")
                            .arg(resource)
                            .arg(size.width())
                            .arg(size.height())
                            .arg(offset.x())
                            .arg(offset.y());
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;
    QImageReader reader;
    prepare(reader, resource);
    const QImage source = reader.read();
    if (source.isNull())
        return {};
    QImage target(int(std::ceil(offset.x() + size.width())),
                  int(std::ceil(offset.y() + size.height())), QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::transparent);
    {
        QPainter painter(&target);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.drawImage(QRectF(offset, size), source, QRectF(source.rect()));
    }
    pixmap = QPixmap::fromImage(std::move(target));
    QPixmapCache::insert(key, pixmap);
    return pixmap;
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
    return naturalSize(assetResourcePath(imagePath)).isValid();
}

bool drawAsset(QPainter& painter, const QRectF& rect, const QString& imagePath) {
    if (imagePath.isEmpty() || rect.isEmpty())
        return false;
    const QString resource = assetResourcePath(imagePath);
    const QSize natural = naturalSize(resource);
    if (!natural.isValid())
        return false;
    const QRectF target = fitted(rect, natural);
    const QTransform transform = painter.combinedTransform();
    const QPaintDevice* device = painter.device();
    if (transform.type() > QTransform::TxTranslate || !device || device->devicePixelRatio() != 1) {
        // Scaled or turned painters, screens of more than one device pixel per point: the
        // picture drawn directly.
        QImageReader reader;
        prepare(reader, resource);
        const QImage source = reader.read();
        if (source.isNull())
            return false;
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.drawImage(target, source, QRectF(source.rect()));
        painter.restore();
        return true;
    }
    // In the painter's pixels, split into a whole-pixel position and the rest.
    const QPointF topLeft = transform.map(target.topLeft());
    const QPointF whole(std::floor(topLeft.x()), std::floor(topLeft.y()));
    const QPixmap pixmap = rendered(resource, target.size(), topLeft - whole);
    if (pixmap.isNull())
        return false;
    painter.save();
    painter.resetTransform();
    painter.drawPixmap(whole, pixmap);
    painter.restore();
    return true;
}

double assetAspectRatio(const QString& imagePath) {
    if (imagePath.isEmpty())
        return 1;
    const QSizeF size = naturalSize(assetResourcePath(imagePath));
    return size.isEmpty() ? 1 : size.width() / size.height();
}

} // namespace orvik
