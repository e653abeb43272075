// The location dialog's logic: search failures, the two sort orders and the stored choice of
// order, a row's choice with and without a connection, the opening scroll, and the update of
// the locations around a live connection.
#include "engine/dll.h"
#include "ground/log.h"
#include "recording_dialogs.h"
#include "states/app_state.h"
#include "states/change_location_dialog_state.h"
#include "test_env.h"
#include "test_util.h"

#include <QCoroTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace orvik;

namespace {

// A location to build: title nullptr means it has none; std::nullopt means no delay is known.
struct Place {
    const char* title; // nullptr: no title
    std::optional<int> ping;
};

// One VlessStatic per Place, in the given order, each constructed with this key. The list is then
// assigned to the key, so the dialog works on the key's own list.
std::shared_ptr<VpnKey> keyWith(const QList<Place>& places) {
    auto key =
        std::make_shared<VpnKey>(QStringLiteral("https://sub.example/s"), QStringLiteral("Key"));
    VlessStaticList locations;
    for (const Place& place : places) {
        auto location = std::make_shared<VlessStatic>(QStringLiteral("vless://x"), key);
        if (place.title)
            location->title = QString::fromUtf8(place.title);
        location->ping.set(place.ping);
        locations << location;
    }
    key->vlessStatics = locations;
    return key;
}

// Uses the dialog's row text, so a location without a title shows as "error".
QStringList titles(const VpnKey& key) {
    QStringList list;
    for (const auto& location : *key.vlessStatics)
        list << ChangeLocationDialogState::locationRowTitle(*location);
    return list;
}

// Reads a member of the first stored key's JSON. It gives "<no key>" when nothing is stored, and
// an empty string when the member is not a string.
QString storedMember(const char* name) {
    const auto keys = Preferences::readVpnKeys();
    if (keys.isEmpty())
        return QStringLiteral("<no key>");
    const auto value = keys.first()->toJson()[name];
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

} // namespace

class TestChangeLocationDialogState : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::TestEnv> env_;
    std::unique_ptr<test::RecordingDialogs> dialogs_;
    std::unique_ptr<AppState> state_;

    void startState() {
        state_ = std::make_unique<AppState>();
        QSignalSpy loaded(state_.get(), &AppState::loaded);
        QVERIFY(loaded.wait(5000));
    }

private slots:
    // Each test gets a fresh environment, the fake library, a dialog recorder and a loaded
    // AppState, in that order.
    void init() {
        env_ = std::make_unique<test::TestEnv>();
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
        dialogs_ = std::make_unique<test::RecordingDialogs>();
        startState();
    }

    // Reverses init's order, so AppState is gone before the recorder and the environment;
    // Log::reset runs before env_ goes.
    void cleanup() {
        state_.reset();
        dialogs_.reset();
        Log::reset();
        env_.reset();
    }

    // Search puts the matching title first and reorders the rest without dropping any row.
    // Clearing the text sorts by the current sort type: by ping at first, alphabetically after
    // sortType is set on the state.
    void searchReordersAndNeverFilters() {
        auto key = keyWith({{"Netherlands 2", 40}, {"Georgia 3", 50}, {"Germany 1", 60}});
        ChangeLocationDialogState dialog(*state_, key, {}, {});
        QVERIFY(dialog.setSearchText(QStringLiteral("ger")));
        QCOMPARE(titles(*key), QStringList({"Germany 1", "Georgia 3", "Netherlands 2"}));
        // Clearing the text puts back the stored order.
        QVERIFY(dialog.setSearchText(QString()));
        QCOMPARE(titles(*key), QStringList({"Netherlands 2", "Georgia 3", "Germany 1"}));
        state_->sortType = VlessSortType::byAlphabet;
        QVERIFY(dialog.setSearchText(QStringLiteral("x")));
        QVERIFY(dialog.setSearchText(QString()));
        QCOMPARE(titles(*key), QStringList({"Georgia 3", "Germany 1", "Netherlands 2"}));
    }

    // A location without a title makes the search fail: setSearchText returns false and the order
    // stays. The dialog shows a general message, while the log gets the specific reason.
    void searchFailureKeepsTheList() {
        auto key = keyWith({{"Germany 1", 60}, {nullptr, 10}, {"USA 2", 20}});
        ChangeLocationDialogState dialog(*state_, key, {}, {});
        QVERIFY(!dialog.setSearchText(QStringLiteral("usa")));
        QCOMPARE(titles(*key), QStringList({"Germany 1", "error", "USA 2"}));
        QCOMPARE(dialogs_->errors, QStringList{"Search error: unknown error."});
        QVERIFY(env_->logText().contains("Search error: a location has no title."));
    }

    void newDelaysMoveRowsOnlyWithoutSearch() {
        auto key = keyWith({{"A", 30}, {"B", 20}, {"C", std::nullopt}});
        ChangeLocationDialogState dialog(*state_, key, {}, {});
        QSignalSpy rebuilt(&dialog, &ChangeLocationDialogState::listChanged);
        // opened() sorts by ping, with the location that has no delay last: B 20, A 30, C.
        dialog.opened();
        QCOMPARE(titles(*key), QStringList({"B", "A", "C"}));
        QVERIFY(dialog.setSearchText(QStringLiteral("c")));
        const QStringList searched = titles(*key);
        rebuilt.clear();
        (*key->vlessStatics)[0]->ping.set(5); // a new delay arrives
        QTRY_COMPARE(rebuilt.size(), 1);
        dialog.listRebuilding();
        QCOMPARE(titles(*key), searched);
        QVERIFY(dialog.setSearchText(QString()));
        // With the search text cleared, listRebuilding sorts by the current delays again.
        key->vlessStatics->last()->ping.set(1);
        dialog.listRebuilding();
        QCOMPARE(titles(*key), QStringList({"A", "C", "B"}));

        // A cycle's delays, set one after another, build the list once.
        QTRY_COMPARE(rebuilt.size(), 2);
        for (const auto& location : *key->vlessStatics)
            location->ping.set(location->ping.value().value_or(0) + 100);
        QTRY_COMPARE(rebuilt.size(), 3);
        QTest::qWait(50);
        QCOMPARE(rebuilt.size(), 3);
    }

    void sortTypeIsStoredForTheNextStart() {
        auto key = keyWith({{"b", 50}, {"A", 50}, {"c", std::nullopt}, {"0", 70}});
        ChangeLocationDialogState dialog(*state_, key, {}, {});
        QVERIFY(dialog.setSearchText(QStringLiteral("c")));
        // changeSortType sorts at once, even with the search text "c" set, and the state takes the
        // new sort type.
        dialog.changeSortType(VlessSortType::byAlphabet);
        // Sorted at once, also with a search text.
        QCOMPARE(titles(*key), QStringList({"0", "A", "b", "c"}));
        QCOMPARE(state_->sortType, VlessSortType::byAlphabet);

        // A restart reads it back.
        state_.reset();
        // The state is destroyed and the cache dropped, so startState reads the sort type from the
        // file.
        Preferences::reset();
        startState();
        QCOMPARE(state_->sortType, VlessSortType::byAlphabet);
        ChangeLocationDialogState again(*state_, key, {}, {});
        again.changeSortType(VlessSortType::byPing);
        // By ping, c has no delay and comes last.
        QCOMPARE(titles(*key), QStringList({"A", "b", "0", "c"}));
        state_.reset();
        Preferences::reset();
        startState();
        QCOMPARE(state_->sortType, VlessSortType::byPing);
    }

    // status is cast to ConnectStatus; the row names say which status 0, 1 and 2 stand for.
    void changeLocation_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("autoRow");
        QTest::addColumn<bool>("sameRow"); // the chosen row is already the active one
        QTest::addColumn<int>("reconnects");
        QTest::newRow("disconnected, location") << 0 << false << false << 0;
        QTest::newRow("disconnected, auto") << 0 << true << false << 0;
        QTest::newRow("connecting, location") << 1 << false << false << 1;
        QTest::newRow("connected, auto") << 2 << true << false << 1;
        QTest::newRow("connected, the active row again") << 2 << false << true << 1;
    }
    void changeLocation() {
        QFETCH(int, status);
        QFETCH(bool, autoRow);
        QFETCH(bool, sameRow);
        QFETCH(int, reconnects);
        auto key = keyWith({{"Germany 1", 60}, {"USA 2", 20}});
        // The choice changes the mode, except for the row that is already active.
        const bool startsAuto = !autoRow && !sameRow;
        key->initIsAuto = startsAuto ? QStringLiteral("true") : QStringLiteral("false");
        const auto usa = key->vlessStatics->at(1);
        key->currentVlessStatic.set(sameRow ? usa : key->vlessStatics->at(0));
        key->currentAutoVlessStatic.set(usa);
        key->status = static_cast<ConnectStatus>(status);
        state_->keys() = {key};
        int reconnected = 0;
        // The reconnect callback counts its calls; the fetch callback is left empty.
        ChangeLocationDialogState dialog(*state_, key, [&] { ++reconnected; }, {});
        QSignalSpy closed(&dialog, &ChangeLocationDialogState::closeRequested);

        // nullptr chooses the auto row. Every choice closes the dialog, but only a connecting or
        // connected key is reconnected. The mode is stored, and for a location row also the chosen
        // title.
        dialog.changeLocation(autoRow ? nullptr : usa);
        QCOMPARE(reconnected, reconnects);
        QCOMPARE(closed.size(), 1);
        QCOMPARE(key->isAuto().value(), autoRow);
        QCOMPARE(ChangeLocationDialogState::isRowActive(*key, nullptr), autoRow);
        QCOMPARE(ChangeLocationDialogState::isRowActive(*key, usa), !autoRow);
        Preferences::reset();
        QCOMPARE(storedMember("initIsAuto"), autoRow ? "true" : "false");
        if (!autoRow)
            QCOMPARE(storedMember("initCurrentVlessStaticTitle"), "USA 2");
    }

    void rowTexts() {
        auto key = keyWith({{"Germany 1", 60}, {nullptr, 20}});
        // The auto row shows no title until currentAutoVlessStatic is set.
        QCOMPARE(ChangeLocationDialogState::autoRowTitle(*key), QString());
        key->currentAutoVlessStatic.set(key->vlessStatics->at(0));
        QCOMPARE(ChangeLocationDialogState::autoRowTitle(*key), "Germany 1");
        QCOMPARE(ChangeLocationDialogState::locationRowTitle(*key->vlessStatics->at(1)), "error");
    }

    void openingScroll_data() {
        QTest::addColumn<int>("position"); // 1-based position of the chosen location
        QTest::addColumn<bool>("isAuto");
        QTest::addColumn<int>("rows");
        QTest::newRow("position 5") << 5 << false << 0;
        QTest::newRow("position 6") << 6 << false << 3;
        QTest::newRow("position 20") << 20 << false << 17;
        QTest::newRow("auto mode") << 20 << true << 0;
    }
    void openingScroll() {
        QFETCH(int, position);
        QFETCH(bool, isAuto);
        QFETCH(int, rows);
        QList<Place> places;
        // Place keeps only a char pointer, so names holds the byte arrays alive while keyWith
        // reads them.
        QList<QByteArray> names;
        for (int i = 0; i < 20; ++i)
            names << QByteArray::number(i);
        for (const QByteArray& name : names)
            places << Place{name.constData(), 10};
        auto key = keyWith(places);
        key->initIsAuto = isAuto ? QStringLiteral("true") : QStringLiteral("false");
        key->currentVlessStatic.set(key->vlessStatics->at(position - 1));
        // In these rows, positions up to 5 give no scroll, 6 gives 3 rows, 20 gives 17, and auto
        // mode gives 0.
        QCOMPARE(ChangeLocationDialogState::openingScrollRows(*key), rows);
    }

    void updateWhileConnectedReconnects_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("closeDuringFetch");
        QTest::newRow("disconnected") << false << false;
        QTest::newRow("connected") << true << false;
        QTest::newRow("connected, dialog closed during the fetch") << true << true;
    }
    void updateWhileConnectedReconnects() {
        QFETCH(bool, connected);
        QFETCH(bool, closeDuringFetch);
        // The fetch coroutine records the key's status, waits 50 ms, then records "fetched". The
        // fetch always sees the key disconnected. A reconnect follows only if the key was
        // connected, and it still follows after the dialog was deleted during the fetch.
        auto key = keyWith({{"Germany 1", 60}});
        key->status = connected ? ConnectStatus::connected : ConnectStatus::disconnected;
        state_->keys() = {key};
        QStringList steps;
        auto* dialog = new ChangeLocationDialogState(
            *state_, key, [&] { steps << "reconnect"; },
            [&]() -> QCoro::Task<> {
                steps << QStringLiteral("fetch, key %1")
                             .arg(key->status == ConnectStatus::disconnected ? "disconnected"
                                                                             : "active");
                QTimer timer;
                timer.start(50);
                co_await timer;
                steps << "fetched";
            });
        // Becomes null when the dialog is deleted, so the final check only runs for a dialog that
        // still exists.
        QPointer<ChangeLocationDialogState> alive(dialog);
        auto update = dialog->updateLocations();
        // isUpdating is already true before the fetch finishes.
        QVERIFY(dialog->isUpdating);
        if (closeDuringFetch)
            delete dialog;
        QVERIFY(test::waitFor([&] { return steps.contains("fetched"); }));
        // Gives the steps after the fetch, such as the reconnect, time to run before the
        // comparison.
        QTest::qWait(10);
        QStringList expected{"fetch, key disconnected", "fetched"};
        if (connected)
            expected << "reconnect";
        QCOMPARE(steps, expected);
        if (alive) {
            QVERIFY(!alive->isUpdating);
            delete alive.data();
        }
    }
};

// Supplies main() with a QCoreApplication, whose event loop the timers and spies need.
QTEST_GUILESS_MAIN(TestChangeLocationDialogState)
#include "test_change_location_dialog_state.moc"
