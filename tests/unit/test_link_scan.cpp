// The linear link scanners against the link expressions themselves: on random texts built
// from the pieces that matter, both give the same first match (or the same list of links).
// "." is spelled out as ECMAScript reads it: anything but a line break.
#include "keys/link_scan.h"

#include <QRegularExpression>
#include <QTest>
#include <random>

using namespace orvik;

namespace {

// The four line terminators of ECMAScript: LF, CR, U+2028 and U+2029.
const QString kAnyButBreak = QStringLiteral("[^\\n\\r\\x{2028}\\x{2029}]");

// Draws 0 to maxPieces pieces inclusive; with 14 this gives up to 15 lengths, the empty text among
// them.
QString randomText(std::mt19937& random, const QStringList& pieces, int maxPieces) {
    QString text;
    const int count = int(random() % (maxPieces + 1));
    for (int i = 0; i < count; ++i)
        text += pieces[int(random() % pieces.size())];
    return text;
}

} // namespace

class TestLinkScan : public QObject {
    Q_OBJECT
private slots:
    void sameFirstMatchAsExpression_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("ends");
        QTest::addColumn<QString>("expression"); // as the link format writes it
        QTest::newRow("uuid") << "vless://"
                              << "@"
                              << "(?<=vless://)(.*?)(?=@)";
        QTest::newRow("sni") << "sni="
                             << "&"
                             << "(?<=sni=)(.*?)(?=&)";
        QTest::newRow("pbk") << "pbk="
                             << "&"
                             << "(?<=pbk=)(.*?)(?=&)";
        QTest::newRow("sid") << "sid="
                             << "&"
                             << "(?<=sid=)(.*?)(?=&)";
        QTest::newRow("fp") << "fp="
                            << "&#"
                            << "(?<=fp=)(.*?)(?=[&#])";
        QTest::newRow("flow") << "flow="
                              << "&#"
                              << "(?<=flow=)(.*?)(?=[&#])";
        QTest::newRow("address and port") << "@"
                                          << "?"
                                          << "(?<=@)(.*?)(?=\\?)";
    }
    void sameFirstMatchAsExpression() {
        QFETCH(QString, before);
        QFETCH(QString, ends);
        QFETCH(QString, expression);
        const QRegularExpression reference(
            QString(expression).replace(QStringLiteral("(.*?)"), "(" + kAnyButBreak + "*?)"));
        QVERIFY(reference.isValid());
        // The pieces include the opener, the opener without its last character, the end
        // characters, line breaks and other links' delimiters, so matches succeed, fall short and
        // cross lines in many ways.
        const QStringList pieces{
            before, before.left(before.size() - 1), ends.left(1), ends.right(1), "x", "=", "\n",
            "\r",   QString(QChar(0x2028)),         "vless://",   "&",           "#", "@", "?"};
        // Each row gets its own fixed seed from its opener, so a failure repeats on the next run.
        std::mt19937 random(qHash(before));
        int matched = 0;
        for (int round = 0; round < 5000; ++round) {
            const QString text = randomText(random, pieces, 14);
            const QRegularExpressionMatch match = reference.match(text);
            const std::optional<QString> expected =
                match.hasMatch() ? std::optional<QString>(match.captured(0)) : std::nullopt;
            // With the lookarounds, captured(0) holds only the text between the opener and the
            // end.
            QCOMPARE(linkscan::lazyBetween(text, before, ends), expected);
            matched += expected.has_value();
        }
        QVERIFY(matched > 500 && matched < 4500); // both outcomes well covered
    }

    void sameLinksAsExpression() {
        const QRegularExpression reference("vless://" + kAnyButBreak + "*?(?=\\n|\\z)");
        const QStringList pieces{
            "vless://", "vless:/", "v", "x", "@", "\n", "\r", "\r\n", QString(QChar(0x2029))};
        // A fixed seed keeps the texts the same from run to run.
        std::mt19937 random(99);
        int links = 0;
        for (int round = 0; round < 5000; ++round) {
            const QString text = randomText(random, pieces, 16);
            QStringList expected;
            auto matches = reference.globalMatch(text);
            while (matches.hasNext())
                expected << matches.next().captured(0);
            QCOMPARE(linkscan::vlessLinks(text), expected);
            links += int(expected.size());
        }
        // Asking for over 1000 links shows that the random texts do exercise the matching path.
        QVERIFY(links > 1000);
    }

    // Texts on which a backtracking search takes time quadratic in their length (a few
    // megabytes would take hours): the scanners read them in one pass.
    void longHostileLines() {
        // 750,000 copies of "sni=" without any '&' make 3,000,000 characters.
        const QString sni = QStringLiteral("sni=").repeated(750'000);
        QCOMPARE(linkscan::lazyBetween(sni, u"sni=", u"&"), std::nullopt);
        // With a trailing '&', the match is everything after the first "sni=": the whole text
        // minus 4 characters.
        QCOMPARE(linkscan::lazyBetween(sni + "&", u"sni=", u"&")->size(), sni.size() - 4);
        const QString ats = QStringLiteral("@").repeated(3'000'000);
        QCOMPARE(linkscan::lazyBetween(ats, u"@", u"?"), std::nullopt);
        const QString schemes = QStringLiteral("vless://").repeated(400'000);
        // The final CR cannot join a link and is no LF, so no link reaches an end.
        QCOMPARE(linkscan::vlessLinks(schemes + "\r").size(), 0);
        // Without the CR the whole text becomes one link that ends at the end of the text.
        QCOMPARE(linkscan::vlessLinks(schemes).size(), 1);
        // A million lines with no scheme give no links, and the scan still finishes in one pass.
        QCOMPARE(linkscan::vlessLinks(QStringLiteral("x\n").repeated(1'000'000)).size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestLinkScan)
#include "test_link_scan.moc"
