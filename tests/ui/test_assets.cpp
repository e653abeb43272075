/*
 * Checks that the bundled pictures, flags, the update icon and the two fonts load through the
 * paths that assets hands out. assets::init runs once before the first test, so every test
 * resolves names through assets::resourcePath against the same registered resources. Pictures are
 * decoded both as QImage and as QPixmap. Flags are checked for shape, transparency and uniqueness,
 * with the files hashed to find duplicates. The vector icon is rendered into a 24 by 24 buffer and
 * its dark pixels counted, and the fonts are registered twice and then probed letter by letter
 * through QFontMetrics.
 */
#include "keys/vless_static.h"
#include "ui/assets.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QSet>
#include <QSvgRenderer>
#include <QTest>

using namespace orvik;

namespace {

// Hashes the whole file with SHA-256 so that two flags with identical bytes become one set entry;
// a file that cannot be opened yields an empty array, so several unreadable files would also count
// as one entry.
QByteArray fileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

} // namespace

class TestAssets : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { assets::init(); }

    void webpIsReadable() {
        // Fails once with a hint naming the plugin package, because most pictures below are WebP
        // and would otherwise each fail separately as null images.
        QVERIFY2(QImageReader::supportedImageFormats().contains("webp"),
                 "the WebP image format plugin (qt6-image-formats-plugins) is missing");
    }

    void pictureLoads_data() {
        QTest::addColumn<QString>("path");
        const char* pictures[] = {
            "assets/Home.webp",        "assets/Incognito.png",
            "assets/Incognito.webp",   "assets/Messages.webp",
            "assets/Notes.webp",       "assets/TG.webp",
            "assets/Translate.webp",   "assets/add.webp",
            "assets/alert.webp",       "assets/anchor.webp",
            "assets/app_icon.ico",     "assets/cash.webp",
            "assets/change.png",       "assets/close.webp",
            "assets/cyber_orvik.webp", "assets/error.webp",
            "assets/fdd.webp",         "assets/keys.webp",
            "assets/paste.webp",       "assets/question.png",
            "assets/radioButton.png",  "assets/radioButtonActive.png",
            "assets/refresh.webp",     "assets/settings.webp",
            "assets/sort.webp",        "assets/tumblr.png",
            "assets/update.webp",      "assets/win.webp",
            "assets/world.png",
        };
        // Each path becomes its own data row tagged with the path, so a failing picture is named
        // in the report.
        for (const char* path : pictures)
            QTest::newRow(path) << QString::fromLatin1(path);
    }

    void pictureLoads() {
        QFETCH(QString, path);
        const QImage image(assets::resourcePath(path));
        QVERIFY2(!image.isNull(), qPrintable(path));
        // Both sides must be at least 16 pixels, so an image that decodes to a tiny size still
        // fails.
        QVERIFY(image.width() >= 16 && image.height() >= 16);
        QVERIFY(!QPixmap(assets::resourcePath(path)).isNull());
    }

    // Every country of the location table has both flag pictures, and no two countries share
    // a picture (a wrong country code in the asset script would show up here).
    void everyCountryHasItsFlags() {
        // The table must hold exactly 83 countries, and the two set sizes at the end are compared
        // with the same number, so every country needs files of its own.
        QCOMPARE(allVlessLocations().size(), 83);
        QSet<QByteArray> rectangular, circular;
        for (const auto location : allVlessLocations()) {
            const QString rect = assets::resourcePath(flagPath(location));
            const QString circle = assets::resourcePath(flagCirclePath(location));
            const QImage rectImage(rect);
            const QImage circleImage(circle);
            QVERIFY2(!rectImage.isNull(), qPrintable(rect));
            QVERIFY2(!circleImage.isNull(), qPrintable(circle));
            // Width to height is 4 to 3, written as a cross product to stay in integers: 64 by 48
            // gives 192 on both sides.
            QCOMPARE(rectImage.width() * 3, rectImage.height() * 4);
            QCOMPARE(circleImage.width(), circleImage.height());
            // A round picture: clear corners, opaque middle.
            QCOMPARE(qAlpha(circleImage.pixel(0, 0)), 0);
            QCOMPARE(qAlpha(circleImage.pixel(circleImage.width() / 2, circleImage.height() / 2)),
                     255);
            rectangular.insert(fileHash(rect));
            circular.insert(fileHash(circle));
        }
        QCOMPARE(rectangular.size(), 83);
        QCOMPARE(circular.size(), 83);
        // A separate Malta flag must also exist, checked by its resource path only.
        QVERIFY(QFile::exists(QStringLiteral(":/assets/flags/MaltaFix.webp")));
    }

    void updateIconIsA24PixelVector() {
        QSvgRenderer renderer(QStringLiteral(":/assets/update_icon.svg"));
        QVERIFY(renderer.isValid());
        // The vector's own size must be 24 by 24, so rendering it into the 24 by 24 buffer below
        // draws it at scale 1.
        QCOMPARE(renderer.defaultSize(), QSize(24, 24));
        QImage image(24, 24, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        int dark = 0;
        // Counts pixels that are both mostly opaque (alpha above 128) and dark (grey below 64)
        // over a transparent fill; more than 30 of the 576 pixels must qualify.
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x)
                dark += qAlpha(image.pixel(x, y)) > 128 && qGray(image.pixel(x, y)) < 64;
        QVERIFY2(dark > 30, "the update icon draws nothing visible on a light button");
    }

    void fontsRegisterUnderTheirFamilies() {
        const QStringList families = assets::registerFonts();
        // registerFonts returns the families in this order, and a second call must return the same
        // list, so registering again adds no duplicate family.
        QCOMPARE(families, (QStringList{"orvik", "robotoMono"}));
        QCOMPARE(assets::registerFonts(), families); // a second call adds nothing

        const QStringList known = QFontDatabase::families();
        QVERIFY(known.contains("orvik"));
        QVERIFY(known.contains("robotoMono"));
        QVERIFY(QFontDatabase::styles("robotoMono").contains("Bold"));

        for (const QString& family : families) {
            const QFont font(family, 14);
            // QFontInfo reports the family actually matched, so a font that failed to register
            // would fall back to another family and fail this comparison.
            QCOMPARE(QFontInfo(font).family(), family);
            // The texts are Russian and English: every letter of both alphabets is in the font.
            const QFontMetrics metrics(font);
            for (char16_t c = u'A'; c <= u'Z'; ++c)
                QVERIFY2(metrics.inFont(QChar(c)), qPrintable(family + QChar(c)));
            // The run from А to я covers the 64 basic Cyrillic capitals and small letters as
            // consecutive code points; ё and Ё lie outside it and are checked on their own.
            for (char16_t c = u'А'; c <= u'я'; ++c)
                QVERIFY2(metrics.inFont(QChar(c)), qPrintable(family + QChar(c)));
            QVERIFY(metrics.inFont(QChar(u'ё')) && metrics.inFont(QChar(u'Ё')));
        }
    }
};

QTEST_MAIN(TestAssets)
#include "test_assets.moc"
