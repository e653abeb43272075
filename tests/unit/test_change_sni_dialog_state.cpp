// The traffic-masking dialog's logic against a local HTTPS backend: the list is fetched when the
// dialog opens without one, a failed fetch leaves it empty, and a chosen name is stored on the
// key, rebuilding a live connection.
#include "engine/dll.h"
#include "http_test_server.h"
#include "states/app_state.h"
#include "states/change_sni_dialog_state.h"
#include "test_ca.h"
#include "test_env.h"
#include "test_util.h"

#include <QSignalSpy>
#include <QTest>

using namespace orvik;

// The CA and the HTTPS backend are built once and shared by every test, while init gives each test
// a fresh environment and AppState.
class TestChangeSniDialogState : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::TestCa> ca_;
    std::unique_ptr<test::HttpTestServer> backend_;
    std::unique_ptr<test::TestEnv> env_;
    std::unique_ptr<AppState> state_;
    // The backend's handler reads this on each request, so a test changes the reply's status by
    // setting it before the dialog fetches; init puts it back to 200.
    int status_ = 200;

private slots:
    void initTestCase() {
        ca_ = std::make_unique<test::TestCa>();
        QVERIFY2(ca_->ok(), qPrintable(ca_->error()));
        backend_ = std::make_unique<test::HttpTestServer>(ca_.get());
        QVERIFY(backend_->listen());
        // The reply puts a number among the names, and the first test expects only the two strings
        // in the stored list, so entries that are not strings must be left out.
        backend_->setHandler([this](const test::HttpRequest&) {
            test::HttpResponse response;
            response.status = status_;
            response.headers << std::pair<QByteArray, QByteArray>("Content-Type",
                                                                  "application/json");
            response.body = R"({"snis":["a.example",5,"b.example"]})";
            return response;
        });
    }

    void init() {
        env_ = std::make_unique<test::TestEnv>();
        ca_->trustInConfig();
        // The fake library is named before AppState is built, and the wait for loaded (up to 10 s)
        // lets its startup finish before the API is pointed at the backend.
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
        state_ = std::make_unique<AppState>();
        QSignalSpy loaded(state_.get(), &AppState::loaded);
        QVERIFY(loaded.wait(10000));
        // All three base URLs name the backend, so whichever one the API tries, the request
        // reaches it.
        state_->api->baseUrls = QStringList(3, backend_->baseUrl() + QStringLiteral("/api/"));
        // Cleared after startup so that request counts in a test see only that test's fetches.
        backend_->clearRequests();
        status_ = 200;
    }

    void cleanup() {
        // The state is dropped before the environment it was built in.
        state_.reset();
        env_.reset();
    }

    void openingFetchesOnlyAnEmptyList() {
        auto key =
            std::make_shared<VpnKey>(QStringLiteral("https://s.example/k"), QStringLiteral("K"));
        QVERIFY(state_->allowedSnis.isEmpty());
        ChangeSniDialogState dialog(*state_, key, {});
        dialog.opened();
        // Opening with an empty list starts the fetch at once, so isLoading is already true before
        // any event is processed.
        QVERIFY(dialog.isLoading);
        QVERIFY(test::waitFor([&] { return !dialog.isLoading; }));
        QCOMPARE(state_->allowedSnis, QStringList({"a.example", "b.example"}));
        QCOMPARE(backend_->requests().size(), 1);
        // A second dialog finds the list filled and does not load; the 100 ms wait gives a stray
        // request time to arrive before the count is checked again.
        ChangeSniDialogState second(*state_, key, {});
        second.opened();
        QVERIFY(!second.isLoading);
        QTest::qWait(100);
        QCOMPARE(backend_->requests().size(), 1);
    }

    void failedFetchLeavesTheListEmpty() {
        status_ = 500;
        auto key =
            std::make_shared<VpnKey>(QStringLiteral("https://s.example/k"), QStringLiteral("K"));
        ChangeSniDialogState dialog(*state_, key, {});
        dialog.opened();
        QVERIFY(test::waitFor([&] { return !dialog.isLoading; }));
        QVERIFY(state_->allowedSnis.isEmpty());
        // The test checks only that some request was made, not how many.
        QVERIFY(!backend_->requests().isEmpty());
    }

    // The status column is cast to ConnectStatus: 0 expects no reconnect, and 1 and 2 one each,
    // even when the chosen name equals the key's current one.
    void choosingStoresTheName_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("reconnects");
        QTest::newRow("disconnected") << 0 << "a.example" << 0;
        QTest::newRow("connecting") << 1 << "a.example" << 1;
        QTest::newRow("connected, the chosen row again") << 2 << "b.example" << 1;
    }
    void choosingStoresTheName() {
        QFETCH(int, status);
        QFETCH(QString, before);
        QFETCH(int, reconnects);
        auto key =
            std::make_shared<VpnKey>(QStringLiteral("https://s.example/k"), QStringLiteral("K"),
                                     std::nullopt, std::nullopt, before);
        key->status = static_cast<ConnectStatus>(status);
        state_->keys() = {key};
        int reconnected = 0;
        ChangeSniDialogState dialog(*state_, key, [&] { ++reconnected; });
        QSignalSpy closed(&dialog, &ChangeSniDialogState::closeRequested);
        // Choosing closes the dialog once, runs the reconnect callback only for a connecting or
        // connected key, marks the new row active and the old one not, and stores the name with
        // the keys.
        dialog.changeSni(QStringLiteral("b.example"));
        QCOMPARE(closed.size(), 1);
        QCOMPARE(reconnected, reconnects);
        QVERIFY(ChangeSniDialogState::isRowActive(*key, QStringLiteral("b.example")));
        QVERIFY(!ChangeSniDialogState::isRowActive(*key, QStringLiteral("a.example")));
        // The name is checked through the key list Preferences reads back, not on the key object
        // the dialog was given.
        Preferences::reset();
        QCOMPARE(Preferences::readVpnKeys().first()->sni, "b.example");
    }

    void openingScroll() {
        QStringList names;
        for (int i = 1; i <= 9; ++i)
            names << QStringLiteral("s%1.example").arg(i);
        const auto scrolledFor = [&](std::optional<QString> sni) {
            VpnKey key(QStringLiteral("https://s.example/k"), QStringLiteral("K"), std::nullopt,
                       std::nullopt, sni);
            return ChangeSniDialogState::openingScrollRows(key, names);
        };
        // Of nine names, the key's name at index 6 gives 4 rows and the one at index 4 gives 0; a
        // name that is not in the list, or no name at all, also gives 0.
        QCOMPARE(scrolledFor(QStringLiteral("s7.example")), 4);
        QCOMPARE(scrolledFor(QStringLiteral("s5.example")), 0);
        QCOMPARE(scrolledFor(QStringLiteral("other.example")), 0);
        QCOMPARE(scrolledFor(std::nullopt), 0);
    }
};

QTEST_GUILESS_MAIN(TestChangeSniDialogState)
#include "test_change_sni_dialog_state.moc"
