// The painters at a few sizes and stroke widths: a bevel's two rings of edges in their colours
// (light from the top left: raised, the outer ring white and black and the inner one light grey
// and grey; sunken, the same exchanged), the black edge over the light one at the two corners
// where they meet, nothing inside; the checkerboard's cells; the focus dots.
#include "ui/controls/colors.h"
#include "ui/controls/painters.h"

#include <QImage>
#include <QPainter>
#include <QTest>
#include <algorithm>
#include <functional>

using namespace orvik;

namespace {

enum class Edge { top, left, bottom, right };

// The colour of one edge of a bevel's outer and inner ring. Each ring is one stroke wide: the
// outer one lies over the area's edge (half the stroke inside the area), the inner one next to it.
QColor edgeColour(bool sunken, Edge edge, bool outer) {
    const bool lit = (edge == Edge::top || edge == Edge::left) != sunken;
    if (outer)
        return lit ? colors::white : colors::black;
    return lit ? colors::lightGrey : colors::grey;
}

// How far a pixel's centre lies inside the area from that edge.
qreal depth(Edge edge, QPointF centre, QSize size) {
    switch (edge) {
    case Edge::top:
        return centre.y();
    case Edge::left:
        return centre.x();
    case Edge::bottom:
        return size.height() - centre.y();
    case Edge::right:
        return size.width() - centre.x();
    }
    return 0;
}

// How far along the edge, from its nearer end, a pixel's centre lies.
qreal along(Edge edge, QPointF centre, QSize size) {
    const bool horizontal = edge == Edge::top || edge == Edge::bottom;
    const qreal position = horizontal ? centre.x() : centre.y();
    const qreal length = horizontal ? size.width() : size.height();
    return std::min(position, length - position);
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
        const qreal margin = 0.2; // pixels on a band's border may go either way
        const qreal w = stroke;
        for (const Edge edge : {Edge::top, Edge::left, Edge::bottom, Edge::right})
            for (const bool outer : {true, false}) {
                // The outer band is the half stroke inside the area, the inner band the stroke
                // after it; checked along the edge's middle, clear of the corners.
                const qreal from = outer ? 0 : w / 2;
                const qreal to = outer ? w / 2 : 1.5 * w;
                const QColor expected = edgeColour(sunken, edge, outer);
                int checked = 0;
                for (int y = 0; y < size.height(); ++y)
                    for (int x = 0; x < size.width(); ++x) {
                        const QPointF centre(x + 0.5, y + 0.5);
                        const qreal d = depth(edge, centre, size);
                        if (d < from + margin || d > to - margin ||
                            along(edge, centre, size) < 2 * w + 1)
                            continue;
                        ++checked;
                        if (image.pixelColor(x, y) != expected)
                            QFAIL(qPrintable(
                                QStringLiteral("%1 ring, edge %2: pixel (%3, %4) is "
                                               "%5, not %6")
                                    .arg(outer ? "outer" : "inner")
                                    .arg(int(edge))
                                    .arg(x)
                                    .arg(y)
                                    .arg(image.pixelColor(x, y).name(), expected.name())));
                    }
                QVERIFY2(checked > 0, "a band left no pixel to check");
            }
        // Where a light and a dark outer edge meet (top right, bottom left), the black one lies
        // over the white one.
        QCOMPARE(image.pixelColor(size.width() - 1, 0), colors::black);
        QCOMPARE(image.pixelColor(0, size.height() - 1), colors::black);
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
