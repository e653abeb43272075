// Adding a key by QR code against a local HTTPS backend: registration, polling, validation (an
// injected validator), the foreign-key question, and what reaches the log.
#include "engine/dll.h"
#include "ground/config.h"
#include "http_test_server.h"
#include "log_lines.h"
#include "qr_backend.h"
#include "recording_dialogs.h"
#include "states/app_state.h"
#include "states/qr_adding_key_screen_state.h"
#include "test_ca.h"
#include "test_env.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace orvik;
using namespace orvik::test;

namespace {

const QByteArray kAccess = "ss://Y2hhY2hhMjA6c2VjcmV0@203.0.113.9:8388#phone";
// A poll answer that carries a key. key_value equals kAccess, and key_name must become the added
// key's title ("Phone key").
const QByteArray kKeyAnswer =
    R"({"key_value":"ss://Y2hhY2hhMjA6c2VjcmV0@203.0.113.9:8388#phone","key_name":"Phone key"})";
// The access code that init() puts into the config as apiQrSecretCode. Every request body must
// carry it as secret_code, and the log must never contain it.
const char* kQrCode = "4f1c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e7"
                      "a11c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e";

QCoro::Task<bool> acceptShadowsocks(QString access) {
    co_return access.startsWith(QStringLiteral("ss://"));
}

// The validator for the "invalid key" row. It rejects every key, which must lead to the "Invalid
// key" error dialog and log line.
QCoro::Task<bool> rejectAll(QString) {
    co_return false;
}

} // namespace

// The certificate authority is made once for the whole run. The environment and the app state are
// rebuilt for every test by init() and dropped by cleanup().
class TestQrConnect : public QObject {
    Q_OBJECT
private:
    // Created in initTestCase(). init() trusts it in the config again for every test, so the local
    // HTTPS backend's certificate is accepted.
    std::unique_ptr<TestCa> ca_;
    // A fresh environment for each test. cleanup() drops appState_ before env_, the reverse of
    // their creation order in init().
    std::unique_ptr<TestEnv> env_;
    std::unique_ptr<AppState> appState_;

    // Builds the screen under test. With a backend, the API's base URLs shrink to that one
    // server's "/api/". With nullptr they come from the configured apiBaseUrls, which the
    // newStatus 0 row uses as "no answer from any base URL". The validator is picked by valid. The
    // 20 ms poll interval keeps the eleven-poll row at roughly 200 ms of waiting instead of 20 s
    // at the 2000 ms default.
    std::unique_ptr<QrAddingKeyScreenState> screen(QrBackend* backend, bool valid = true) {
        appState_->api->baseUrls = backend ? QStringList{backend->server.baseUrl() + "/api/"}
                                           : Config::stringList("apiBaseUrls");
        auto state = std::make_unique<QrAddingKeyScreenState>(*appState_);
        state->validator = valid ? acceptShadowsocks : rejectAll;
        state->pollInterval = std::chrono::milliseconds(20);
        return state;
    }

private slots:
    // Without a working CA no HTTPS call in this file can succeed, so the run stops here. The
    // library path points at the fake library in the test binary directory.
    void initTestCase() {
        ca_ = std::make_unique<TestCa>();
        QVERIFY2(ca_->ok(), qPrintable(ca_->error()));
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
    }

    // Clearing the allowed domains and IPs makes a key foreign only in rows that fill them. The CA
    // trust and apiQrSecretCode are set before AppState is built, and every test waits up to 10 s
    // for loaded before using it.
    void init() {
        VpnKey::allowedDomains.clear();
        VpnKey::allowedIPs.clear();
        env_ = std::make_unique<TestEnv>();
        ca_->trustInConfig();
        Config::set("apiQrSecretCode", kQrCode);
        appState_ = std::make_unique<AppState>();
        QSignalSpy loaded(appState_.get(), &AppState::loaded);
        QVERIFY(loaded.wait(10000));
    }

    void cleanup() {
        appState_.reset();
        env_.reset();
    }

    // newStatus is the registration's HTTP status. polls are the backend's answers to successive
    // polls, in order. error "" means no error dialog. logged "" skips the log check.
    void pairing_data() {
        QTest::addColumn<int>("newStatus"); // 0: no answer from any base URL
        QTest::addColumn<QList<QByteArray>>("polls");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("foreign");
        QTest::addColumn<int>("alienAnswer"); // -1: closed without an answer, 0 false, 1 true
        QTest::addColumn<bool>("added");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QString>("error"); // "-": the registration error text
        QTest::addColumn<QString>("logged");

        // Eleven poll answers in all: ten "425" waits, then the key. pairing() checks that exactly
        // 11 get_qr_connect requests were made when polls has 11 entries.
        const QList<QByteArray> tenWaits = QList<QByteArray>(10, "425") << kKeyAnswer;
        QTest::newRow("ten waits, then the key")
            << 200 << tenWaits << true << false << -1 << true << true << ""
            << "";
        QTest::newRow("registration refused")
            << 500 << QList<QByteArray>{kKeyAnswer} << true << false << -1 << false << true << "-"
            << "";
        QTest::newRow("registration without an answer")
            << 0 << QList<QByteArray>{kKeyAnswer} << true << false << -1 << false << true << "-"
            << "";
        QTest::newRow("poll answers 500")
            << 200 << QList<QByteArray>{"425", "500"} << true << false << -1 << false << true << "-"
            << "";
        QTest::newRow("key_value missing")
            << 200 << QList<QByteArray>{R"({"key_name":"Phone key"})"} << true << false << -1
            << false << true << "-"
            << "Getting qr-connect error: ";
        QTest::newRow("key_value not a text")
            << 200 << QList<QByteArray>{R"({"key_value":7,"key_name":"Phone key"})"} << true
            << false << -1 << false << true << "-"
            << "Getting qr-connect error: ";
        QTest::newRow("answer not an object")
            << 200 << QList<QByteArray>{"[1]"} << true << false << -1 << false << true << "-"
            << "Getting qr-connect error: ";
        QTest::newRow("invalid key") << 200 << QList<QByteArray>{kKeyAnswer} << false << false << -1
                                     << false << true << "Invalid key"
                                     << "Invalid key: Phone key.";
        // With alienAnswer 1 the user accepts the foreign key, so it is added and the screen
        // closes. The next two rows show that both a refusal (0) and an unanswered warning (-1)
        // leave the screen open with no key.
        QTest::newRow("foreign key, user goes on")
            << 200 << QList<QByteArray>{kKeyAnswer} << true << true << 1 << true << true << ""
            << "";
        QTest::newRow("foreign key, user declines: screen stays")
            << 200 << QList<QByteArray>{kKeyAnswer} << true << true << 0 << false << false << ""
            << "";
        QTest::newRow("foreign key, warning closed without answer")
            << 200 << QList<QByteArray>{kKeyAnswer} << true << true << -1 << false << false << ""
            << "";
    }
    // Runs newQrConnect() to its end, then checks every outcome of the row. These are the key in
    // memory and in saved preferences, whether the screen is shown, closeRequested, the
    // foreign-key question count, the error dialog, the log, and the number of polls.
    void pairing() {
        QFETCH(int, newStatus);
        QFETCH(QList<QByteArray>, polls);
        QFETCH(bool, valid);
        QFETCH(bool, foreign);
        QFETCH(int, alienAnswer);
        QFETCH(bool, added);
        QFETCH(bool, closed);
        QFETCH(QString, error);
        QFETCH(QString, logged);
        QrBackend backend(*ca_);
        backend.newStatus = newStatus;
        backend.polls = polls;
        if (foreign) {
            VpnKey::allowedDomains = QStringList{"orvikvpn.com"};
            VpnKey::allowedIPs = QStringList{"198.51.100.1"};
        }
        RecordingDialogs dialogs;
        // For -1 the answer is left unset, modelling a warning closed without an answer.
        if (alienAnswer >= 0)
            dialogs.alienKeyAnswer = alienAnswer == 1;
        auto state = screen(newStatus == 0 ? nullptr : &backend, valid);
        QSignalSpy closing(state.get(), &QrAddingKeyScreenState::closeRequested);
        QCoro::waitFor(state->newQrConnect());

        QCOMPARE(appState_->keys().size(), added ? 1 : 0);
        if (added) {
            QCOMPARE(appState_->keys()[0]->title, QStringLiteral("Phone key"));
            QCOMPARE(appState_->keys()[0]->access, QString::fromUtf8(kAccess));
            // Preferences are reset before reading, so the count reflects what was stored and not
            // just the in-memory list.
            Preferences::reset();
            QCOMPARE(Preferences::readVpnKeys().size(), 1); // saved
        }
        QCOMPARE(state->isShown(), !closed);
        QCOMPARE(closing.count(), closed ? 1 : 0);
        QCOMPARE(dialogs.alienKeyQuestions, foreign ? 1 : 0);
        // "-" stands for the localized registration error text, looked up here so the data rows
        // need no locale.
        const QString shown =
            error == "-" ? appState_->localeCustom.text(QStringLiteral("newQrConnectError"))
                         : error;
        QCOMPARE(dialogs.errors, shown.isEmpty() ? QStringList{} : QStringList{shown});
        if (!logged.isEmpty())
            QVERIFY2(logText().contains(logged), qPrintable(logText()));
        // Only the ten-waits row has 11 polls. Ten waits plus the key answer must cost exactly 11
        // requests, no more.
        if (newStatus == 200 && polls.size() == 11)
            QCOMPARE(backend.requests("get_qr_connect"), 11);
        // When registration fails or gets no answer, polling must never start.
        if (newStatus != 200)
            QCOMPARE(backend.requests("get_qr_connect"), 0);
    }

    // One "425" and then the key gives three requests: the registration and two polls. Each body
    // must carry the screen's own qrSecret and the configured access code.
    void bothCallsCarryThePairingCode() {
        QrBackend backend(*ca_);
        backend.polls = {"425", kKeyAnswer};
        RecordingDialogs dialogs;
        auto state = screen(&backend);
        QCoro::waitFor(state->newQrConnect());
        QCOMPARE(backend.server.requests().size(), 3);
        for (const HttpRequest& request : backend.server.requests()) {
            const auto body = nlohmann::ordered_json::parse(request.body.toStdString());
            QCOMPARE(QString::fromStdString(body["qr_sec"].get<std::string>()), state->qrSecret);
            QCOMPARE(body["secret_code"].get<std::string>(), std::string(kQrCode));
        }
    }

    // A 300 ms interval leaves time to close the screen while the poll waits. Waiting 400 ms
    // afterwards, longer than one interval, shows that no second poll was made, with no error and
    // no key.
    void closingWhilePollWaitsEndsPolling() {
        QrBackend backend(*ca_);
        backend.polls = {"425"};
        RecordingDialogs dialogs;
        auto state = screen(&backend);
        state->pollInterval = std::chrono::milliseconds(300);
        auto running = state->newQrConnect();
        QTRY_COMPARE(backend.requests("get_qr_connect"), 1);
        state->close();
        QCoro::waitFor(running);
        QTest::qWait(400);
        QCOMPARE(backend.requests("get_qr_connect"), 1);
        QVERIFY(dialogs.errors.isEmpty());
        QVERIFY(appState_->keys().isEmpty());
    }

    // The screen is destroyed before its registration is answered. The running task must still
    // finish without polling, showing an error or adding a key.
    void answerAfterTheScreenIsGoneChangesNothing() {
        QrBackend backend(*ca_);
        backend.polls = {kKeyAnswer};
        RecordingDialogs dialogs;
        auto state = screen(&backend);
        auto running = state->newQrConnect();
        state.reset(); // closed before the registration is answered
        QCoro::waitFor(running);
        QTest::qWait(100);
        QCOMPARE(backend.requests("get_qr_connect"), 0);
        QVERIFY(dialogs.errors.isEmpty());
        QVERIFY(appState_->keys().isEmpty());
    }

    // The same key answered to two screens is added twice, and each screen makes its own pairing
    // code.
    void sameKeyTwiceIsAddedTwice() {
        QrBackend backend(*ca_);
        backend.polls = {kKeyAnswer};
        RecordingDialogs dialogs;
        auto first = screen(&backend);
        QCoro::waitFor(first->newQrConnect());
        auto second = screen(&backend);
        QCoro::waitFor(second->newQrConnect());
        QCOMPARE(appState_->keys().size(), 2);
        QVERIFY(first->qrSecret != second->qrSecret);
    }

    // Fifty codes, each 128 lowercase hex characters, all of them distinct. A screen built
    // directly, not through screen(), keeps the 2000 ms default interval.
    void pairingCodeForm() {
        const QRegularExpression form(QStringLiteral("^[0-9a-f]{128}$"));
        QSet<QString> codes;
        for (int i = 0; i < 50; ++i) {
            const QString code = QrAddingKeyScreenState::makePairingCode();
            QVERIFY2(form.match(code).hasMatch(), qPrintable(code));
            codes.insert(code);
        }
        QCOMPARE(codes.size(), 50);
        RecordingDialogs dialogs;
        QrAddingKeyScreenState state(*appState_);
        QCOMPARE(state.pollInterval, std::chrono::milliseconds(2000));
    }

    // QR symbols are 21 modules wide at the smallest size and grow by 4 per size, so the width
    // minus 17 must divide by 4.
    void qrCodeOfThePairingCode() {
        const QString code = QrAddingKeyScreenState::makePairingCode();
        const auto modules = QrAddingKeyScreenState::qrCodeModules(code);
        const int width = static_cast<int>(modules.size());
        QVERIFY(width >= 21);
        QCOMPARE((width - 17) % 4, 0); // a whole version
        for (const auto& row : modules)
            QCOMPARE(row.size(), width);
        // The three finder patterns: a dark 7 x 7 frame in three corners.
        for (const auto& [x0, y0] : {std::pair{0, 0}, {width - 7, 0}, {0, width - 7}})
            for (int i = 0; i < 7; ++i) {
                // The finder's outer ring: the top and bottom rows and the left and right columns
                // of the 7 x 7 frame are dark.
                QVERIFY(modules[y0][x0 + i] && modules[y0 + 6][x0 + i]);
                QVERIFY(modules[y0 + i][x0] && modules[y0 + i][x0 + 6]);
                // Inside the ring, row 1 is light between the frame's edges.
                QVERIFY(i == 0 || i == 6 || !modules[y0 + 1][x0 + i]);
            }
        // A longer text needs a larger symbol.
        QVERIFY(QrAddingKeyScreenState::qrCodeModules(code + code).size() > width);
    }

    // A whole pairing leaves no access code, pairing code or access string in the log.
    void logCarriesNoSecret() {
        // A full pairing with two waits. The log must show the 200 status line but none of the
        // following: the configured access code, the pairing code, the credential part of the
        // access string, or the key_value field name.
        QrBackend backend(*ca_);
        backend.polls = {"425", "425", kKeyAnswer};
        RecordingDialogs dialogs;
        auto state = screen(&backend);
        QCoro::waitFor(state->newQrConnect());
        QCOMPARE(appState_->keys().size(), 1);
        const QString log = logText();
        QVERIFY(log.contains("Response getting qr-connect statuc code: 200"));
        QVERIFY(!log.contains(QString::fromLatin1(kQrCode)));
        QVERIFY(!log.contains(state->qrSecret));
        QVERIFY(!log.contains("Y2hhY2hhMjA6c2VjcmV0"));
        QVERIFY(!log.contains("key_value"));
    }
};

QTEST_GUILESS_MAIN(TestQrConnect)
#include "test_qr_connect.moc"
