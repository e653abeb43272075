// The painters at a few sizes and stroke widths: every pixel that a line of a bevel covers
// (and no later line covers) has that line's colour; the checkerboard's cells; the focus dots.
#include "ui/controls/colors.h"
#include "ui/controls/painters.h"

#include <QImage>
#include <QPainter>
#include <QTest>
#include <functional>

using namespace orvik;

namespace {

struct Line {
    QColor color;
    QPointF from;
    QPointF to;
};

// The lines of the raised and the sunken bevel, as drawn in order (later lines cover earlier).
QList<Line> raisedLines(qreal W, qreal H, qreal w) {
    using namespace colors;
    return {{white, {-w / 2, 0}, {W, 0}},
            {lightGrey, {0, w}, {W, w}},
            {white, {0, 0}, {0, H}},
            {lightGrey, {w, w / 2}, {w, H}},
            {grey, {w / 2, H - w}, {W, H - w}},
            {black, {-w / 2, H}, {W, H}},
            {grey, {W - w, w / 2}, {W - w, H - w}},
            {black, {W, -w / 2}, {W, H + w / 2}}};
}

QList<Line> sunkenLines(qreal W, qreal H, qreal w) {
    using namespace colors;
    return {{black, {-w / 2, 0}, {W + w / 2, 0}},
            {grey, {0, w}, {W, w}},
            {black, {0, 0}, {0, H + w / 2}},
            {grey, {w, w / 2}, {w, H}},
            {lightGrey, {1.5 * w, H - w}, {W, H - w}},
            {white, {w / 2, H}, {W, H}},
            {lightGrey, {W - w, 1.5 * w}, {W - w, H - w}},
            {white, {W, w / 2}, {W, H + w / 2}}};
}

// The area a straight line of width w with flat ends covers.
QRectF strokeArea(const Line& line, qreal w) {
    if (line.from.y() == line.to.y())
        return QRectF(QPointF(std::min(line.from.x(), line.to.x()), line.from.y() - w / 2),
                      QPointF(std::max(line.from.x(), line.to.x()), line.from.y() + w / 2));
    return QRectF(QPointF(line.from.x() - w / 2, std::min(line.from.y(), line.to.y())),
                  QPointF(line.from.x() + w / 2, std::max(line.from.y(), line.to.y())));
}

// A pixel belongs to a line when its centre lies inside the line's area by a clear margin
// (pixels on an area's edge may go either way without antialiasing).
bool clearlyInside(const QRectF& area, QPointF centre, qreal margin = 0.2) {
    return centre.x() > area.left() + margin && centre.x() < area.right() - margin &&
           centre.y() > area.top() + margin && centre.y() < area.bottom() - margin;
}

QImage canvas(QSize size, QColor fill = QColor(0x12, 0x34, 0x56)) {
    QImage image(size, QImage::Format_ARGB32);
    image.setDevicePixelRatio(1);
    image.fill(fill);
    return image;
}

} // namespace

class TestPainters : public QObject {
    Q_OBJECT
private slots:
    void bevels_data() {
        QTest::addColumn<bool>("sunken");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qreal>("stroke");
        for (const bool sunken : {false, true})
            for (const QSize size : {QSize(100, 40), QSize(57, 31)})
                for (const qreal stroke : {1.7, 3.0})
                    QTest::addRow("%s %dx%d w=%.1f", sunken ? "sunken" : "raised", size.width(),
                                  size.height(), stroke)
                        << sunken << size << stroke;
    }

    void bevels() {
        QFETCH(bool, sunken);
        QFETCH(QSize, size);
        QFETCH(qreal, stroke);
        QImage image = canvas(size);
        {
            QPainter painter(&image);
            if (sunken)
                paintBorderPressed(painter, size, stroke);
            else
                paintBorder(painter, size, stroke);
        }
        const auto lines = sunken ? sunkenLines(size.width(), size.height(), stroke)
                                  : raisedLines(size.width(), size.height(), stroke);
        for (int index = 0; index < lines.size(); ++index) {
            const QRectF area = strokeArea(lines[index], stroke);
            int checked = 0;
            for (int y = 0; y < size.height(); ++y) {
                for (int x = 0; x < size.width(); ++x) {
                    const QPointF centre(x + 0.5, y + 0.5);
                    if (!clearlyInside(area, centre))
                        continue;
                    bool coveredLater = false;
                    for (int later = index + 1; later < lines.size(); ++later)
                        coveredLater |= strokeArea(lines[later], stroke)
                                            .adjusted(-0.2, -0.2, 0.2, 0.2)
                                            .contains(centre);
                    if (coveredLater)
                        continue;
                    ++checked;
                    if (image.pixelColor(x, y) != lines[index].color)
                        QFAIL(qPrintable(
                            QStringLiteral("line %1: pixel (%2, %3) is %4, not %5")
                                .arg(index + 1)
                                .arg(x)
                                .arg(y)
                                .arg(image.pixelColor(x, y).name(), lines[index].color.name())));
                }
            }
            QVERIFY2(checked > 0,
                     qPrintable(QStringLiteral("line %1 left no pixel to check").arg(index + 1)));
        }
        // Inside the frame nothing is painted.
        const int inner = int(std::ceil(2 * stroke)) + 1;
        QCOMPARE(image.pixelColor(size.width() / 2, size.height() / 2), QColor(0x12, 0x34, 0x56));
        QCOMPARE(image.pixelColor(inner, inner), QColor(0x12, 0x34, 0x56));
    }

    void chessBoard_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("100x40") << QSize(100, 40);
        QTest::newRow("57x31 (odd: half cells at the edges)") << QSize(57, 31);
    }

    void chessBoard() {
        QFETCH(QSize, size);
        QImage image = canvas(size);
        {
            QPainter painter(&image);
            paintChessBoard(painter, size);
        }
        QCOMPARE(image.pixelColor(0, 0), colors::white);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const QColor expected = ((x / 2 + y / 2) % 2 == 0) ? colors::white : colors::face;
                if (image.pixelColor(x, y) != expected)
                    QFAIL(qPrintable(QStringLiteral("cell pixel (%1, %2)").arg(x).arg(y)));
            }
    }

    void dottedBorder_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qreal>("margin");
        QTest::newRow("100x40 margin 0") << QSize(100, 40) << 0.0;
        QTest::newRow("100x40 margin 4") << QSize(100, 40) << 4.0;
        QTest::newRow("57x31 margin 11.45") << QSize(57, 31) << 11.45;
        QTest::newRow("57x31 margin 5.725") << QSize(57, 31) << 5.725;
    }

    // Each edge is a run of dashes 2 pixels long, one starting every 5 pixels from d = m/2,
    // on the row or column at d (top, left) or at the size minus d (bottom, right).
    void dottedBorder() {
        QFETCH(QSize, size);
        QFETCH(qreal, margin);
        QImage image = canvas(size, Qt::white);
        {
            QPainter painter(&image);
            paintDottedBorder(painter, size, margin);
        }
        auto black = [&](int x, int y) { return image.pixelColor(x, y) == colors::black; };
        const qreal d = margin / 2;
        // The row or column that holds an edge's dashes: the one with the most black pixels
        // within a pixel of where the edge lies.
        auto busiest = [&](qreal at, bool row) {
            int best = -1, bestCount = 0;
            for (int line = int(std::floor(at)) - 1; line <= int(std::floor(at)) + 1; ++line) {
                if (line < 0 || line >= (row ? size.height() : size.width()))
                    continue;
                int count = 0;
                for (int i = 0; i < (row ? size.width() : size.height()); ++i)
                    count += row ? black(i, line) : black(line, i);
                if (count > bestCount)
                    best = line, bestCount = count;
            }
            return best;
        };
        // The black runs along a row or column: start and length.
        auto runs = [&](int line, bool row) {
            QList<std::pair<int, int>> list;
            const int length = row ? size.width() : size.height();
            auto on = [&](int i) { return row ? black(i, line) : black(line, i); };
            for (int i = 0; i < length;) {
                int run = 0;
                while (i + run < length && on(i + run))
                    ++run;
                if (run)
                    list.append({i, run});
                i += std::max(run, 1);
            }
            return list;
        };
        const QList<std::pair<qreal, bool>> edges = {
            {d, true}, {size.height() - d, true}, {d, false}, {size.width() - d, false}};
        for (const auto& [at, row] : edges) {
            const int line = busiest(at, row);
            QVERIFY2(line >= 0, "an edge has no dashes");
            QVERIFY2(std::abs(line + 0.5 - at) <= 1.0, qPrintable(QString::number(line)));
            const auto found = runs(line, row);
            QVERIFY2(found.size() >= 3, "too few dashes");
            QVERIFY(std::abs(found.first().first - d) <= 1.0);
            // Inside the corners (where the crossing edges' dashes may join them) each dash is
            // 2 pixels long and starts 5 pixels after the one before.
            for (int i = 1; i + 1 < found.size(); ++i) {
                QCOMPARE(found[i].second, 2);
                if (i > 1)
                    QCOMPARE(found[i].first - found[i - 1].first, 5);
            }
        }
        QVERIFY(!black(size.width() / 2, size.height() / 2));
    }

    void dottedBorderNarrowerThanItsMargin() {
        const QSize size(6, 30);
        QImage image = canvas(size, Qt::white);
        {
            QPainter painter(&image);
            paintDottedBorder(painter, size, 20);
        }
        // d = 10 is past the right edge: no dash of the top or bottom edge starts.
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                QVERIFY(image.pixelColor(x, y) != colors::black);
    }
};

QTEST_MAIN(TestPainters)
#include "test_painters.moc"
