/*
 * Registers the compiled-in resource bundle once, loads the bundled fonts into the application
 * font database once, and builds tray icons from ICO files. The resources must be registered
 * before any ":/assets/" path resolves, so registerFonts and iconFromIco call init themselves.
 * resourcePath only puts ":/" in front of the asset path and checks nothing.
 */
#include "ui/assets.h"

#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QImageReader>
#include <QPixmap>
#include <QResource>
#include <QtEndian>
#include <QtGlobal>
#include <algorithm>

// The resources live in the static UI library, so they are registered by hand.
static void initAssetResources() {
    // Q_INIT_RESOURCE cannot be used inside a namespace, which is why this wrapper is a free
    // function at file scope.
    Q_INIT_RESOURCE(assets);
}

namespace orvik::assets {

void init() {
    // A function-local static is initialised once even when first calls run concurrently, so the
    // resources are registered a single time however often init runs.
    static const bool done = [] {
        initAssetResources();
        return true;
    }();
    Q_UNUSED(done);
}

QString resourcePath(const QString& assetPath) {
    return QStringLiteral(":/") + assetPath;
}

QStringList registerFonts() {
    // The same static pattern: fonts are added on the first call only, and every later call
    // returns the same list.
    static const QStringList families = [] {
        init();
        struct FontFile {
            const char* path;
            const char* family;
        };
        // Both robotoMono files give one family, so the result holds at most two names.
        static constexpr FontFile files[] = {
            {":/assets/fonts/orvik-Regular.ttf", "orvik"},
            {":/assets/fonts/robotoMono-Regular.ttf", "robotoMono"},
            {":/assets/fonts/robotoMono-Bold.ttf", "robotoMono"},
        };
        QStringList usable;
        for (const auto& file : files) {
            const QString path = QString::fromLatin1(file.path);
            const QString wanted = QString::fromLatin1(file.family);
            // Handed over in place, uncompressed in the program: no copy of the file.
            const QResource resource(path);
            const QByteArray data =
                resource.compressionAlgorithm() == QResource::NoCompression
                    ? QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                              qsizetype(resource.size()))
                    : resource.uncompressedData();
            // Empty data from a missing resource is never handed to the font database. Its id of
            // -1 leads to the warning below.
            const int id = data.isEmpty() ? -1 : QFontDatabase::addApplicationFontFromData(data);
            const QStringList loaded =
                id < 0 ? QStringList{} : QFontDatabase::applicationFontFamilies(id);
            if (loaded.isEmpty()) {
                qWarning("Font %s could not be loaded", file.path);
                continue;
            }
            // The files carry the family names the widgets use; should one ever differ, the
            // wanted name still reaches it.
            if (!loaded.contains(wanted))
                QFont::insertSubstitution(wanted, loaded.first());
            // Duplicates are skipped, so the second robotoMono file does not add its family twice.
            if (!usable.contains(wanted))
                usable << wanted;
        }
        return usable;
    }();
    return families;
}

QIcon iconFromIco(const QString& path, int maxSide) {
    init();
    QFile file(path);
    // A file that cannot be opened gives empty data and a count of 0, and so leads to the
    // QIcon(path) fallback at the end.
    const QByteArray data = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    // ICONDIR: reserved, type 1, count; then 16 bytes per image: width, height (0 = 256), ...,
    // size and offset of its data.
    QIcon icon;
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    // Fewer than 6 bytes, or a type other than 1 (the ICO format's mark for an icon, 2 being a
    // cursor), gives a count of 0.
    const qsizetype count = data.size() >= 6 && qFromLittleEndian<quint16>(bytes + 2) == 1
                                ? qFromLittleEndian<quint16>(bytes + 4)
                                : 0;
    static const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);
    // The loop also stops at the first directory entry that would reach past the data. For
    // example, 40 bytes hold 6 + 16*2 = 38, so only two entries are read whatever the count says.
    for (qsizetype i = 0; i < count && 6 + 16 * (i + 1) <= data.size(); ++i) {
        const uchar* entry = bytes + 6 + 16 * i;
        // The larger of width and height is compared. With both bytes 0 the side is 256, which is
        // skipped under the default maxSide of 64.
        const int side = std::max(entry[0] ? entry[0] : 256, entry[1] ? entry[1] : 256);
        const quint32 size = qFromLittleEndian<quint32>(entry + 8);
        const quint32 offset = qFromLittleEndian<quint32>(entry + 12);
        // The size is compared against the room left after offset, not added to offset, so a huge
        // size cannot wrap around. An entry whose data would run past the file is skipped.
        if (side > maxSide || qsizetype(offset) > data.size() ||
            qsizetype(size) > data.size() - qsizetype(offset))
            continue;
        QByteArray image = QByteArray::fromRawData(data.constData() + offset, size);
        // Only PNG-coded entries are used and BMP-coded ones are skipped. If none fits, the icon
        // stays null.
        if (!image.startsWith(pngSignature))
            continue;
        QBuffer buffer(&image);
        QImageReader reader(&buffer, "png");
        // With the format fixed to "png" and detection off, only the PNG reader is involved.
        reader.setAutoDetectImageFormat(false);
        const QImage decoded = reader.read();
        if (!decoded.isNull())
            icon.addPixmap(QPixmap::fromImage(decoded));
    }
    // With no usable PNG entry, QIcon(path) reads the file through the general image plug-ins.
    return icon.isNull() ? QIcon(path) : icon;
}

} // namespace orvik::assets
