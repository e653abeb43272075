// The three-way merge of key lists, case by case. A key is written as its title, optionally
// followed by changed members: "B" is the key B as first stored, "B sni=x loc=L" the same key
// (same access string) with its SNI and location chosen, "B title=Z" renamed.
#include "store/key_merge.h"

#include <QStringList>
#include <QTest>
#include <nlohmann/json.hpp>

using namespace orvik;

namespace {

// The access string is built from the title, so shapes with the same first word are the same key,
// "title=" renames a key while keeping its access, and a new first word makes a different key. The
// ordered_json member order is fixed, so equal shapes give byte-equal texts.
std::string keyText(const QString& shape) {
    const QStringList parts = shape.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const std::string name = parts.value(0).toStdString();
    nlohmann::ordered_json key = {
        {"title", name},
        {"access", "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpw@" + name + ":1"},
        {"initIsAuto", "false"},
        {"initCurrentVlessStaticTitle", nullptr},
        {"sni", nullptr}};
    // Each word after the title is "member=value". Members not handled here are ignored.
    for (const QString& change : parts.mid(1)) {
        // The value is everything after the first '=', so it may contain further '=' signs.
        const QString value = change.section(QLatin1Char('='), 1);
        const QString member = change.section(QLatin1Char('='), 0, 0);
        if (member == QLatin1String("sni"))
            key["sni"] = value.toStdString();
        else if (member == QLatin1String("loc"))
            key["initCurrentVlessStaticTitle"] = value.toStdString();
        else if (member == QLatin1String("title"))
            key["title"] = value.toStdString();
        else if (member == QLatin1String("access"))
            key["access"] = value.toStdString();
    }
    // A compact dump in insertion order is the stored text the merge compares.
    return key.dump();
}

std::vector<std::string> keyTexts(const QStringList& shapes) {
    std::vector<std::string> texts;
    for (const QString& shape : shapes)
        texts.push_back(keyText(shape));
    return texts;
}

// The lists as texts, for a readable failure.
QStringList texts(const std::vector<std::string>& keys) {
    QStringList result;
    for (const std::string& key : keys)
        result << QString::fromStdString(key);
    return result;
}

} // namespace

class TestKeyMerge : public QObject {
    Q_OBJECT
private slots:
    void merge_data() {
        QTest::addColumn<QStringList>("base");
        QTest::addColumn<QStringList>("ours");
        QTest::addColumn<QStringList>("theirs");
        QTest::addColumn<QStringList>("merged");
        using L = QStringList;
        // Every row lists base, ours, theirs and the expected merged list, in that order.
        QTest::newRow("nothing changed")
            << L{"A", "B"} << L{"A", "B"} << L{"A", "B"} << L{"A", "B"};
        // With an empty base both lists are additions, and theirs come first: ours "A" and theirs
        // "B" give B, A.
        QTest::newRow("nothing stored yet") << L{} << L{"A"} << L{"B"} << L{"B", "A"};
        QTest::newRow("added there") << L{"A"} << L{"A"} << L{"A", "B"} << L{"A", "B"};
        // The keys added there keep their places, and keys added here follow them, so C lands
        // after B.
        QTest::newRow("added on both sides: theirs keep their places")
            << L{"A"} << L{"A", "C"} << L{"A", "B"} << L{"A", "B", "C"};
        QTest::newRow("the same key added on both sides is one key")
            << L{"A"} << L{"A", "B"} << L{"A", "B"} << L{"A", "B"};
        QTest::newRow("added there in the middle")
            << L{"A", "C"} << L{"A", "C", "E"} << L{"A", "B", "C"} << L{"A", "B", "C", "E"};
        QTest::newRow("removed there") << L{"A", "B"} << L{"A", "B"} << L{"A"} << L{"A"};
        QTest::newRow("removed here") << L{"A", "B"} << L{"A"} << L{"A", "B"} << L{"A"};
        QTest::newRow("removed on both sides") << L{"A", "B"} << L{"A"} << L{"A"} << L{"A"};
        QTest::newRow("changed here")
            << L{"A", "B"} << L{"A sni=x", "B"} << L{"A", "B"} << L{"A sni=x", "B"};
        QTest::newRow("changed there")
            << L{"A", "B"} << L{"A", "B"} << L{"A", "B loc=L"} << L{"A", "B loc=L"};
        QTest::newRow("the same change on both sides is one key")
            << L{"A", "B"} << L{"A", "B sni=x"} << L{"A", "B sni=x"} << L{"A", "B sni=x"};
        QTest::newRow("other members changed on each side")
            << L{"A"} << L{"A sni=x"} << L{"A loc=L"} << L{"A sni=x loc=L"};
        // When both sides change the same member, ours wins: sni=x beats sni=y.
        QTest::newRow("the same member changed on both sides: ours")
            << L{"A"} << L{"A sni=x"} << L{"A sni=y"} << L{"A sni=x"};
        QTest::newRow("a changed key stays before keys added there")
            << L{"A", "B"} << L{"A", "B sni=x"} << L{"A", "B", "C"} << L{"A", "B sni=x", "C"};
        // The renamed B stays second and is not treated as removed and re-added, which would move
        // it after D.
        QTest::newRow("a renamed key stays in its place")
            << L{"A", "B", "C"} << L{"A", "B title=Z", "C"} << L{"A", "B", "C", "D"}
            << L{"A", "B title=Z", "C", "D"};
        QTest::newRow("a key given new title and access stays in its place")
            << L{"A", "B", "C"} << L{"A", "X", "C"} << L{"A", "B", "C", "D"}
            << L{"A", "X", "C", "D"};
        // A change made on one side outweighs a removal on the other, and the key keeps its place.
        QTest::newRow("removed there, changed here: kept, changed")
            << L{"A", "B"} << L{"A", "B sni=x"} << L{"A"} << L{"A", "B sni=x"};
        QTest::newRow("removed here, changed there: kept, changed")
            << L{"A", "B"} << L{"A"} << L{"A", "B sni=x"} << L{"A", "B sni=x"};
        QTest::newRow("changed there, and a key added and another removed here")
            << L{"A", "B", "C"} << L{"A", "C", "N"} << L{"A sni=x", "B", "C"}
            << L{"A sni=x", "C", "N"};
        // Equal keys count as separate entries, so two stored copies of A stay two.
        QTest::newRow("two equal keys, one more added here")
            << L{"A", "A"} << L{"A", "A", "B"} << L{"A", "A"} << L{"A", "A", "B"};
        QTest::newRow("two equal keys, one removed there")
            << L{"A", "A"} << L{"A", "A"} << L{"A"} << L{"A"};
        // Removing every key on one side empties the merged list when the other side left it
        // unchanged.
        QTest::newRow("everything removed there") << L{"A", "B"} << L{"A", "B"} << L{} << L{};
    }
    void merge() {
        QFETCH(QStringList, base);
        QFETCH(QStringList, ours);
        QFETCH(QStringList, theirs);
        QFETCH(QStringList, merged);
        const auto result = mergeKeyLists(keyTexts(base), keyTexts(ours), keyTexts(theirs));
        // Both sides are compared as QStringLists of texts, so a failure prints the two lists in
        // full.
        QCOMPARE(texts(result), texts(keyTexts(merged)));
        // Taking the merged list in, the other side writing nothing new, changes nothing more.
        QCOMPARE(texts(mergeKeyLists(result, result, result)), texts(result));
        // With theirs as both the base and the other side, the merge must give back the merged
        // list unchanged.
        QCOMPARE(texts(mergeKeyLists(keyTexts(theirs), result, keyTexts(theirs))), texts(result));
    }
};

QTEST_GUILESS_MAIN(TestKeyMerge)
#include "test_key_merge.moc"
