// The automatic location choice, the two list orders, and the manual choice kept by title.
#include "keys/vpn_key.h"
#include "latency/location_choice.h"

#include <QSignalSpy>
#include <QTest>

using namespace orvik;

namespace {

// One location of a table row: title ("~" for a missing title), ping (none: not measured) and
// recognised country (none: not recognised).
struct Row {
    // Filled from row()'s title argument, except that the marker "~" leaves it unset.
    std::optional<QString> title;
    std::optional<VlessLocationNew> country;
    std::optional<int> ping;
    // Server port. row() leaves it unset, and only the out-of-range port rows fill it in.
    std::optional<int> port;
};

// The title check compares bytes, so only the exact text "~" leaves the title unset. An empty text
// still becomes a title, which is how the alphabet rows tell an empty title from a missing one.
Row row(const char* title, std::optional<int> ping = std::nullopt,
        std::optional<VlessLocationNew> country = std::nullopt) {
    Row r;
    if (QByteArray(title) != "~")
        r.title = QString::fromUtf8(title);
    r.country = country;
    r.ping = ping;
    return r;
}

// Builds a key whose list holds one VlessStatic per row, in row order, each made with the key. The
// list is assigned once at the end, so an empty row list still gives a loaded, empty list, unlike
// the bare key in notLoadedKeyIsLeftAlone.
std::shared_ptr<VpnKey> keyWith(const QList<Row>& rows) {
    auto key =
        std::make_shared<VpnKey>(QStringLiteral("https://example.com/sub"), QStringLiteral("Key"));
    VlessStaticList locations;
    for (const Row& r : rows) {
        auto location = std::make_shared<VlessStatic>(QStringLiteral("vless://..."), key);
        location->title = r.title;
        location->location = r.country;
        // An empty optional here is the not-measured case the rows rely on.
        location->ping.set(r.ping);
        location->serverPort = r.port;
        locations << location;
    }
    key->vlessStatics = locations;
    return key;
}

// Prints a missing title as "~", the same marker row() takes, so expected lists can name untitled
// locations.
QStringList titles(const VpnKey& key) {
    QStringList list;
    for (const auto& location : *key.vlessStatics)
        list << location->title.value_or(QStringLiteral("~"));
    return list;
}

// Returns an empty text when no auto choice is held, which is what the "" expectations mean. A
// chosen location without a title reads as "~".
QString autoTitle(const VpnKey& key) {
    const auto& chosen = key.currentAutoVlessStatic.value();
    return chosen ? chosen->title.value_or(QStringLiteral("~")) : QString();
}

// A member of the key's stored record, as text.
QString stored(const VpnKey& key, const char* name) {
    // Goes through toJson(), the form the key is saved in, so the checks see the stored record
    // rather than the in-memory field. A member that is not text, null included, gives an empty
    // text.
    const auto value = key.toJson()[name];
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Ping the rows use for a failed measurement. Going by the data rows, it ranks equal with an
// unmeasured ping in both the auto choice and the ping sort.
constexpr int kFailed = 999999;
// Countries for the rows. Russia, Ukraine and Albania are the ones the auto rule leaves out below,
// and Germany is one it accepts.
const auto germany = VlessLocationNew::germany;
const auto russia = VlessLocationNew::russia;
const auto ukraine = VlessLocationNew::ukraine;
const auto albania = VlessLocationNew::albania;

} // namespace

// Lets QTest::addColumn and QFETCH carry the QList<Row> columns.
Q_DECLARE_METATYPE(QList<Row>)

class TestLocationChoice : public QObject {
    Q_OBJECT
private slots:
    void autoChoice_data() {
        QTest::addColumn<QList<Row>>("rows");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("isAuto");
        QTest::addColumn<int>("previous"); // index of the earlier auto choice, -1: none
        QTest::addColumn<QString>("expected");
        // Statuses travel through the table as int and are cast back to ConnectStatus in
        // autoChoice.
        const int off = int(ConnectStatus::disconnected);
        const int processing = int(ConnectStatus::processing);
        const int connected = int(ConnectStatus::connected);

        // Ties are broken by position: B and C both have 80, and the later one, C, wins.
        QTest::newRow("last of equal minima")
            << QList<Row>{row("A", 120), row("B", 80), row("C", 80)} << off << false << -1 << "C";
        QTest::newRow("none measured: last candidate")
            << QList<Row>{row("A"), row("B"), row("C")} << off << false << -1 << "C";
        // Failed pings still leave a choice: both rank equal, so the last one, B, is taken.
        QTest::newRow("all failed: last candidate")
            << QList<Row>{row("A", kFailed), row("B", kFailed)} << off << false << -1 << "B";
        // A, C and D rank equal and below B's 900, so B wins although D comes later.
        QTest::newRow("failed and unmeasured rank equal, 900 beats both")
            << QList<Row>{row("A"), row("B", 900), row("C", kFailed), row("D")} << off << false
            << -1 << "B";
        // Every location is of a left-out country, so nothing is chosen and the holder stays
        // empty. The status is disconnected, so auto mode does not freeze anything here.
        QTest::newRow("only Russia and Ukraine: no choice")
            << QList<Row>{row("Russia 1", 10, russia), row("Ukraine 1", 20, ukraine)} << off << true
            << -1 << "";
        // The earlier choice is itself a left-out Russia 1. With no eligible location it is kept
        // rather than cleared.
        QTest::newRow("left-out countries keep the earlier choice")
            << QList<Row>{row("Russia 1", 10, russia), row("Albania 1", 5, albania)} << off << false
            << 0 << "Russia 1";
        // Albania's 5 would win on ping, so the Germany result shows that the country filter
        // applies before the ping comparison.
        QTest::newRow("faster Albania is left out")
            << QList<Row>{row("Albania 1", 5, albania), row("Germany 1", 100, germany)} << off
            << false << -1 << "Germany 1";
        // Both rows carry the same ping and the broken one comes last, so it would win the tie if
        // the port were not checked. 70000 is above the highest TCP port, 65535.
        Row badPort = row("Broken 1", 999999);
        badPort.port = 70000;
        Row goodPort = row("Germany 1", 999999, germany);
        goodPort.port = 443;
        QTest::newRow("port out of range is never chosen")
            << QList<Row>{goodPort, badPort} << off << false << -1 << "Germany 1";
        // A location with no recognised country is not filtered out: its 50 beats Germany's 100.
        QTest::newRow("unrecognised country can win")
            << QList<Row>{row("Germany 1", 100, germany), row("Home server", 50)} << off << false
            << -1 << "Home server";
        // In auto mode, connected or connecting, the earlier choice A is kept although B is
        // faster.
        QTest::newRow("connected in auto mode: frozen")
            << QList<Row>{row("A", 300), row("B", 40)} << connected << true << 0 << "A";
        QTest::newRow("starting in auto mode: frozen")
            << QList<Row>{row("A", 300), row("B", 40)} << processing << true << 0 << "A";
        // The freeze does not fill an empty holder: nothing was chosen before, so nothing is
        // chosen now.
        QTest::newRow("frozen even before any choice")
            << QList<Row>{row("A", 300), row("B", 40)} << connected << true << -1 << "";
        // The freeze needs both auto mode and a busy status. In manual mode, or once disconnected,
        // B replaces A.
        QTest::newRow("connected in manual mode: updated")
            << QList<Row>{row("A", 300), row("B", 40)} << connected << false << 0 << "B";
        QTest::newRow("disconnected in auto mode: updated")
            << QList<Row>{row("A", 300), row("B", 40)} << off << true << 0 << "B";
        // An empty but loaded list gives no choice and no crash.
        QTest::newRow("empty list keeps nothing chosen")
            << QList<Row>{} << off << false << -1 << "";
    }

    // Sets the status and mode before seeding the earlier choice, then runs the chooser once. The
    // manual choice is read before the call, so the last check can show the chooser leaves it
    // alone.
    void autoChoice() {
        QFETCH(QList<Row>, rows);
        QFETCH(int, status);
        QFETCH(bool, isAuto);
        QFETCH(int, previous);
        QFETCH(QString, expected);
        auto key = keyWith(rows);
        key->status = ConnectStatus(status);
        LocationChoice::setIsAuto(*key, isAuto);
        // Puts the earlier auto choice straight into the holder, without the chooser, so the
        // frozen and left-out cases have something to keep.
        if (previous >= 0)
            key->currentAutoVlessStatic.set(key->vlessStatics->at(previous));
        const auto manual = key->currentVlessStatic.value();
        LocationChoice::getCurrentAutoVlessStatic(*key);
        QCOMPARE(autoTitle(*key), expected);
        QCOMPARE(key->currentVlessStatic.value(), manual); // the manual choice is never touched
    }

    // The first call picks B (50) and notifies, and the second finds the same result and stays
    // silent. Lowering A's ping to 10 makes A the new choice and brings the second notification.
    void autoChoiceNotifiesOnlyOnChange() {
        auto key = keyWith({row("A", 100), row("B", 50)});
        QSignalSpy changed(key->currentAutoVlessStatic.notifier(), &ChangeNotifier::changed);
        LocationChoice::getCurrentAutoVlessStatic(*key);
        LocationChoice::getCurrentAutoVlessStatic(*key);
        QCOMPARE(changed.count(), 1);
        key->vlessStatics->at(0)->ping.set(10);
        LocationChoice::getCurrentAutoVlessStatic(*key);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(autoTitle(*key), QStringLiteral("A"));
    }

    // The key's list was never loaded. Each of the four calls must return without creating a list
    // or a choice.
    void notLoadedKeyIsLeftAlone() {
        VpnKey key(QStringLiteral("https://example.com/sub"), QStringLiteral("Key"));
        LocationChoice::getCurrentAutoVlessStatic(key);
        LocationChoice::sortByPing(key);
        LocationChoice::sortByAlphabet(key);
        LocationChoice::restoreCurrentVlessStatic(key);
        QVERIFY(!key.vlessStatics);
        QVERIFY(!key.currentAutoVlessStatic.value());
        QVERIFY(!key.currentVlessStatic.value());
    }

    void sorts_data() {
        QTest::addColumn<bool>("byPing");
        QTest::addColumn<QList<Row>>("rows");
        QTest::addColumn<QStringList>("expected");
        // The tie at 50 between b and A is settled by title, and the unmeasured c goes last.
        QTest::newRow("ping: equal pings by title, unmeasured last")
            << true << QList<Row>{row("b", 50), row("A", 50), row("c")}
            << QStringList{"A", "b", "c"};
        // x (10) leads. y (failed) and z (unmeasured) rank equal and fall back to title order,
        // which puts y before z.
        QTest::newRow("ping: failed and unmeasured rank equal")
            << true << QList<Row>{row("z"), row("y", kFailed), row("x", 10)}
            << QStringList{"x", "y", "z"};
        QTest::newRow("ping: ascending")
            << true << QList<Row>{row("a", 300), row("b", 5), row("c", 40)}
            << QStringList{"b", "c", "a"};
        // The empty title sorts before any other.
        QTest::newRow("alphabet: empty title first, case ignored")
            << false << QList<Row>{row("b"), row("A"), row("")} << QStringList{"", "A", "b"};
        // A missing title sorts like the empty text, ahead of a.
        QTest::newRow("alphabet: missing title counts as empty")
            << false << QList<Row>{row("a"), row("~")} << QStringList{"~", "a"};
        // b has the better ping, but a comes first: only titles count.
        QTest::newRow("alphabet: ping plays no part")
            << false << QList<Row>{row("b", 1), row("a", 900)} << QStringList{"a", "b"};
        // Lower-cased by Unicode, then compared code unit by code unit, without locale rules:
        // "z" (007A) < "é" (00E9); "ébène" < "éclair".
        QTest::newRow("alphabet: Unicode lower case, no locale")
            << false << QList<Row>{row("Éclair"), row("Zed"), row("ébène")}
            << QStringList{"Zed", "ébène", "Éclair"};
        // U+1D400 is stored as D835 DC00 and so comes before U+FF41 (fullwidth "a"), although
        // its code point is higher.
        QTest::newRow("alphabet: UTF-16 code units")
            << false << QList<Row>{row("\xEF\xBC\xA1"), row("\xF0\x9D\x90\x80")}
            << QStringList{"\xF0\x9D\x90\x80", "\xEF\xBC\xA1"};
    }

    // Runs the sort the row names on the key's list in place, then compares the titles in their
    // new order.
    void sorts() {
        QFETCH(bool, byPing);
        QFETCH(QList<Row>, rows);
        QFETCH(QStringList, expected);
        auto key = keyWith(rows);
        if (byPing)
            LocationChoice::sortByPing(*key);
        else
            LocationChoice::sortByAlphabet(*key);
        QCOMPARE(titles(*key), expected);
    }

    // The auto rule scans the list in its current order, so a sort changes which of several
    // equal minima is the last.
    void sortChangesScanOrder() {
        // Both pings are 80. In the built order a is last and wins; after the alphabet sort b is
        // last and wins.
        auto key = keyWith({row("b", 80), row("a", 80)});
        LocationChoice::getCurrentAutoVlessStatic(*key);
        QCOMPARE(autoTitle(*key), QStringLiteral("a"));
        LocationChoice::sortByAlphabet(*key);
        LocationChoice::getCurrentAutoVlessStatic(*key);
        QCOMPARE(autoTitle(*key), QStringLiteral("b"));
    }

    // Each setter must keep the field, the saved record and the notifier in step. setIsAuto writes
    // "true" or "false" into initIsAuto, which toJson() then shows, and these two calls with
    // different values give two isAuto() signals. setCurrentVlessStatic saves the chosen title for
    // a later restore.
    void settersKeepStoredFieldsInStep() {
        auto key = keyWith({row("Germany 1"), row("Finland 2")});
        QSignalSpy autoChanged(key->isAuto().notifier(), &ChangeNotifier::changed);
        LocationChoice::setIsAuto(*key, true);
        QCOMPARE(key->initIsAuto, std::optional<QString>(QStringLiteral("true")));
        QCOMPARE(stored(*key, "initIsAuto"), QStringLiteral("true"));
        LocationChoice::setIsAuto(*key, false);
        QCOMPARE(key->initIsAuto, std::optional<QString>(QStringLiteral("false")));
        QCOMPARE(stored(*key, "initIsAuto"), QStringLiteral("false"));
        QCOMPARE(autoChanged.count(), 2);

        const auto finland = key->vlessStatics->at(1);
        LocationChoice::setCurrentVlessStatic(*key, finland);
        QCOMPARE(key->currentVlessStatic.value(), finland);
        QCOMPARE(stored(*key, "initCurrentVlessStaticTitle"), QStringLiteral("Finland 2"));
        QVERIFY(!key->currentAutoVlessStatic.value()); // the auto choice is a separate holder
    }

    void restoreManualChoice_data() {
        QTest::addColumn<QList<Row>>("rows");
        QTest::addColumn<QString>("stored"); // "~": nothing stored
        QTest::addColumn<int>("expectedIndex");
        QTest::addColumn<QString>("expectedStored");
        QTest::newRow("stored title found")
            << QList<Row>{row("Germany 1"), row("Finland 2"), row("USA 3")} << "Finland 2" << 1
            << "Finland 2";
        // With duplicate titles the last match, index 2, is taken rather than the first.
        QTest::newRow("several with that title: the last")
            << QList<Row>{row("Germany"), row("Finland"), row("Germany")} << "Germany" << 2
            << "Germany";
        // When the stored title matches nothing, the first location is chosen and its title
        // replaces the stored one.
        QTest::newRow("no match: first, stored title overwritten")
            << QList<Row>{row("Germany 1"), row("Finland 2")} << "Sweden 9" << 0 << "Germany 1";
        QTest::newRow("nothing stored: first")
            << QList<Row>{row("Germany 1"), row("Finland 2")} << "~" << 0 << "Germany 1";
        // The first location has no title, so the stored title stays unset and shows as "~".
        QTest::newRow("nothing stored, first has no title")
            << QList<Row>{row("~"), row("Finland 2")} << "~" << 0 << "~";
    }

    // Seeds the stored title unless the row says "~", restores, and checks both the chosen
    // location and the title left stored.
    void restoreManualChoice() {
        QFETCH(QList<Row>, rows);
        QFETCH(QString, stored);
        QFETCH(int, expectedIndex);
        QFETCH(QString, expectedStored);
        auto key = keyWith(rows);
        if (stored != QStringLiteral("~"))
            key->initCurrentVlessStaticTitle = stored;
        LocationChoice::restoreCurrentVlessStatic(*key);
        QCOMPARE(key->currentVlessStatic.value(), key->vlessStatics->at(expectedIndex));
        QCOMPARE(key->initCurrentVlessStaticTitle.value_or(QStringLiteral("~")), expectedStored);
    }

    // With no location to choose, restore leaves the manual choice empty and keeps the stored
    // title as it was.
    void restoreWithEmptyListKeepsStoredTitle() {
        auto key = keyWith({});
        key->initCurrentVlessStaticTitle = QStringLiteral("Germany 1");
        LocationChoice::restoreCurrentVlessStatic(*key);
        QVERIFY(!key->currentVlessStatic.value());
        QCOMPARE(stored(*key, "initCurrentVlessStaticTitle"), QStringLiteral("Germany 1"));
    }
};

QTEST_GUILESS_MAIN(TestLocationChoice)
#include "test_location_choice.moc"
