// The location search's weighted ratio and the order it leaves the rows in, against a table
// written by fuzzywuzzy (scripts/fuzzy-ratio-table.py) for real location titles.
#include "engine/dll.h"
#include "latency/fuzzy_ratio.h"
#include "states/app_state.h"
#include "states/change_location_dialog_state.h"
#include "test_env.h"

#include <QTest>

using namespace orvik;

namespace {
#include "fuzzy_ratio_table.inc"
} // namespace

class TestFuzzyRatio : public QObject {
    Q_OBJECT
private:
    // Created once in initTestCase and dropped in cleanupTestCase, so every test shares one
    // environment.
    std::unique_ptr<test::TestEnv> env_;

private slots:
    void initTestCase() {
        env_ = std::make_unique<test::TestEnv>();
        // Points Dll at the fake library for the AppState objects that searchOrder builds.
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
    }
    void cleanupTestCase() { env_.reset(); }

    void scoresMatchTheReference() {
        // Every row's mismatch is gathered before the test fails, so one run reports all wrong
        // scores at once.
        QStringList wrong;
        for (const FuzzyScore& row : kFuzzyScores) {
            const int score =
                fuzzy::weightedRatio(QString::fromUtf8(row.query), QString::fromUtf8(row.title));
            if (score != row.score)
                wrong << QStringLiteral("%1 / %2: %3, expected %4")
                             .arg(QString::fromUtf8(row.query), QString::fromUtf8(row.title))
                             .arg(score)
                             .arg(row.score);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    }

    void parts_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        // The four numbers are compared in this order, as one list.
        QTest::addColumn<QList<int>>("expected"); // ratio, partial, token sort, token set
        QTest::newRow("equal") << "germany 1"
                               << "germany 1" << QList<int>{100, 100, 100, 100};
        QTest::newRow("both empty") << ""
                                    << "" << QList<int>{100, 100, 100, 100};
        QTest::newRow("one empty") << ""
                                   << "usa" << QList<int>{0, 0, 0, 0};
        // "ger" against "germany 1" matches 3 characters out of 3 + 9, so the ratio is 2·3/12 =
        // 50; the partial ratio finds "ger" whole inside the longer text and gives 100.
        QTest::newRow("prefix") << "ger"
                                << "germany 1" << QList<int>{50, 100, 50, 50};
        // The blocks "ong " and "ong" match 7 characters out of 18, so the ratio is 2·7/18 ≈ 78;
        // sorting the words makes the two texts equal, so both token ratios are 100.
        QTest::newRow("words swapped") << "kong hong"
                                       << "hong kong" << QList<int>{78, 78, 100, 100};
        // Upper-case letters share no character with lower-case ones, so every part scores 0.
        QTest::newRow("case counts in the parts") << "GER"
                                                  << "germany" << QList<int>{0, 0, 0, 0};
    }
    void parts() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(QList<int>, expected);
        const QList<int> got{fuzzy::ratio(a, b), fuzzy::partialRatio(a, b),
                             fuzzy::tokenSortRatio(a, b), fuzzy::tokenSetRatio(a, b)};
        QCOMPARE(got, expected);
    }

    void searchOrder_data() {
        QTest::addColumn<int>("index");
        int index = 0;
        // Each reference order becomes a row named by its query, carrying only its index into
        // kFuzzyOrders.
        for (const FuzzyOrder& row : kFuzzyOrders)
            QTest::newRow(row.query) << index++;
    }
    void searchOrder() {
        QFETCH(int, index);
        const FuzzyOrder& row = kFuzzyOrders[index];
        // A fresh AppState and key per row, so no earlier search order carries over.
        AppState appState;
        auto key = std::make_shared<VpnKey>(QStringLiteral("https://sub.example/s"),
                                            QStringLiteral("Key"));
        VlessStaticList locations;
        for (const char* title : kFuzzyTitles) {
            // All locations share one URL and differ only in title, taken in table order.
            auto location = std::make_shared<VlessStatic>(QStringLiteral("vless://x"), key);
            location->title = QString::fromUtf8(title);
            locations << location;
        }
        key->vlessStatics = locations;
        ChangeLocationDialogState dialog(appState, key, {}, {});
        // The search leaves the key's own location list in its result order, which is then read
        // back and compared with the reference titles.
        QVERIFY(dialog.setSearchText(QString::fromUtf8(row.query)));
        QStringList got;
        for (const auto& location : *key->vlessStatics)
            got << *location->title;
        QStringList expected;
        for (const char* title : row.titles)
            expected << QString::fromUtf8(title);
        QCOMPARE(got, expected);
    }
};

QTEST_GUILESS_MAIN(TestFuzzyRatio)
#include "test_fuzzy_ratio.moc"
