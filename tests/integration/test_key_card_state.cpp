// The connect sequence's failure rows, driven by the scripted native library (FakeLibrary)
// and a scripted engine stand-in (ScriptedEngine) in lib_win/, which the real parts cannot be
// made to produce on demand. The real end-to-end runs are in the e2e tests.
#include "engine/dll.h"
#include "ground/config.h"
#include "ground/dialogs.h"
#include "ground/log.h"
#include "ground/off_thread.h"
#include "http_test_server.h"
#include "recording_dialogs.h"
#include "states/app_state.h"
#include "states/key_card_new_state.h"
#include "states/settings_screen_state.h"
#include "test_ca.h"
#include "test_env.h"
#include "test_util.h"
#include "vpn_test_servers.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <csignal>

using namespace orvik;

namespace {

using orvik::test::waitFor;
using orvik::test::writeFile;

// Replaces the engine by a shell script (stderr text, then a long sleep unless told to end).
// Asked for its version, it answers as the pinned engine does.
void scriptEngine(const QByteArray& body) {
    // Removing the old script first means every call starts from a fresh file, so a row's engine
    // body never mixes with the previous test's script.
    QFile::remove(QStringLiteral("lib_win/sing-box"));
    const QByteArray pinned = (test::TestEnv::buildLibWin() + QStringLiteral("/sing-box")).toUtf8();
    // The version branch execs the pinned binary, so a version check sees the real engine. Any
    // other call runs the body and then sleeps for 30 seconds, unless the body ends the script
    // first. For example, scriptEngine("") gives an engine that only sleeps.
    writeFile(QStringLiteral("lib_win/sing-box"), "#!/bin/sh\n[ \"$1\" = version ] && exec '" +
                                                      pinned + "' version\n" + body +
                                                      "\nexec sleep 30\n");
    // Owner read, write and execute bits are set so the shell script can be started as a program.
    QFile::setPermissions(QStringLiteral("lib_win/sing-box"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Takes a JSON object keyed by library call names, as the tests pass it, e.g.
// {"RedirectToTun":["maybe"]} or {"SetSystemProxyDelayMs":["40"]}.
void scriptLibrary(const QByteArray& json) {
    writeFile(QStringLiteral("lib_win/fake_script.json"), json);
}

// Reads the calls the fake library logged, one per line, such as "RedirectToTun(1)" or
// "StopSingBox()". If the log does not exist yet, the result is an empty list, so contains() is
// false and count() is zero instead of the test failing.
QStringList libraryCalls() {
    QFile file(QStringLiteral("lib_win/fake_calls.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// An IP-echo stand-in that answers the loopback server's address, as if behind the tunnel.
void answerAsTheServer(test::HttpTestServer& echo) {
    echo.setHandler([](const test::HttpRequest&) {
        test::HttpResponse response;
        response.body = "127.0.0.1";
        return response;
    });
}

// The location is named "Germany 1" on port 443 with the Vision flow. Callers change the address
// when the connection check must succeed.
test::VlessServer fakeServer() {
    test::VlessServer server = test::unservedVless(QStringLiteral("Germany 1"), 443);
    server.flow = test::kVisionFlow;
    return server;
}

// A VLESS key whose chosen location is set directly (its link parses to the same fields).
std::shared_ptr<VpnKey> vlessKey(const test::VlessServer& server = fakeServer()) {
    // The key's name "Home" is what the failure texts quote, e.g. Vless key "Home" error.
    auto key =
        std::make_shared<VpnKey>(QStringLiteral("https://sub.example/s"), QStringLiteral("Home"));
    // The location is set both as the only static and as the current one, so a connect uses it
    // directly.
    auto location = server.location(key);
    key->vlessStatics = VlessStaticList{location};
    key->currentVlessStatic.set(location);
    return key;
}

} // namespace

// Each test gets a fresh environment, fake library, echo server and AppState from init(), and all
// of them are dropped again in cleanup().
class TestKeyCardState : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::TestEnv> env_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<test::RecordingDialogs> dialogs_;
    std::unique_ptr<test::HttpTestServer> echo_;

    // Makes the key the only one in the list, sets the connect mode, and creates the card as a
    // child of state_. The returned raw pointer is owned by state_ and is deleted when state_ is
    // reset.
    KeyCardNewState* card(std::shared_ptr<VpnKey> key, ConnectMode mode = ConnectMode::vpn) {
        state_->keys() = {key};
        state_->connectMode = mode;
        return new KeyCardNewState(*state_, std::move(key), state_.get());
    }

private slots:
    // Order matters here. The environment, library path, dialogs and Config values are all set
    // before AppState is built, and AppState is awaited before the engine script is written.
    void init() {
        env_ = std::make_unique<test::TestEnv>();
        // These lists are static, so they are cleared to keep the lists set by foreignKeyAsksFirst
        // from carrying into later tests.
        VpnKey::allowedDomains.clear();
        VpnKey::allowedIPs.clear();
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
        dialogs_ = std::make_unique<test::RecordingDialogs>();
        // Any foreign-key question is answered yes unless a test changes this.
        dialogs_->alienKeyAnswer = true;
        echo_ = std::make_unique<test::HttpTestServer>();
        QVERIFY(echo_->listen());
        answerAsTheServer(*echo_);
        // The echo server listens on a free port, and the check is pointed at that port on
        // loopback.
        Config::set("ipEchoHost", QStringLiteral("127.0.0.1:%1").arg(echo_->port()).toStdString());
        // Checks come quickly, so that a test waits for them rather than for the clock.
        Config::set("checkIntervalMs", 250);
        state_ = std::make_unique<AppState>();
        // The spy is attached before waiting so the loaded signal is not missed. The wait lasts up
        // to 5 seconds.
        QSignalSpy loaded(state_.get(), &AppState::loaded);
        QVERIFY(loaded.wait(5000));
        // The default engine says nothing and just sleeps.
        scriptEngine("");
    }

    // state_ goes first, taking its child card states with it, while the echo server, dialogs and
    // environment still exist. env_ goes last.
    void cleanup() {
        state_.reset();
        echo_.reset();
        dialogs_.reset();
        env_.reset();
    }

    // keyKind picks which key failureRows builds, and mode 0 is vpn while 1 is proxy. An empty
    // library or engine cell keeps the defaults from init. shown is the prefix the single error
    // dialog must start with, so "Run sing box error: " passes whatever text follows it.
    void failureRows_data() {
        QTest::addColumn<QString>("keyKind");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("library");
        QTest::addColumn<QByteArray>("engine");
        QTest::addColumn<QString>("shown");
        QTest::newRow("invalid key kind")
            << "error" << 0 << QByteArray() << QByteArray() << "Error: invalid key Type";
        QTest::newRow("incomplete location") << "incomplete" << 0 << QByteArray() << QByteArray()
                                             << "Vless key \"Home\" error: connection parameters "
                                                "are missing.";
        QTest::newRow("static outline unparsable") << "badss" << 0 << QByteArray() << QByteArray()
                                                   << "Static Outline key \"Home\" parsing error.";
        QTest::newRow("config write")
            << "writefail" << 0 << QByteArray() << QByteArray() << "Configuration writing error.";
        // The engine script is removed, so starting the engine fails.
        QTest::newRow("engine start")
            << "noengine" << 0 << QByteArray() << QByteArray() << "Run sing box error: ";
        QTest::newRow("job object")
            << "vless" << 0 << QByteArray(R"({"AssignToJobObject":["Error: no job"]})")
            << QByteArray() << "Error: no job";
        // The script writes the FATAL line to stderr and then sleeps. The expected text keeps the
        // newline that echo appended.
        QTest::newRow("engine fatal") << "vless" << 0 << QByteArray()
                                      << QByteArray("echo 'FATAL[0000] start service: boom' >&2")
                                      << "Sing box error: FATAL[0000] start service: boom\n";
        // A non-numeric interface answer falls back to the generic text rather than quoting "abc".
        QTest::newRow("interface not a number")
            << "vless" << 0 << QByteArray(R"({"GetSingInterface":["abc"]})") << QByteArray()
            << "Get sing interface: unknown error.";
        QTest::newRow("redirect error")
            << "vless" << 0 << QByteArray(R"({"RedirectToTun":["Error: no route"]})")
            << QByteArray() << "Error: no route";
        // An answer that is not an "Error:" text is quoted back after the generic prefix.
        QTest::newRow("redirect odd answer")
            << "vless" << 0 << QByteArray(R"({"RedirectToTun":["maybe"]})") << QByteArray()
            << "Unknown error setting redirect traffic: maybe";
        QTest::newRow("direct route")
            << "vless" << 0 << QByteArray(R"({"CreatePingRoute":["Error: unreachable"]})")
            << QByteArray() << "Create direct route error: Error: unreachable";
        // Proxy mode, so the system proxy switch is reached.
        QTest::newRow("system proxy")
            << "vless" << 1 << QByteArray(R"({"SetSystemProxy":["Error: no desktop"]})")
            << QByteArray() << "Error: no desktop";
    }
    void failureRows() {
        QFETCH(QString, keyKind);
        QFETCH(int, mode);
        QFETCH(QByteArray, library);
        QFETCH(QByteArray, engine);
        QFETCH(QString, shown);
        if (!library.isEmpty())
            scriptLibrary(library);
        if (!engine.isEmpty())
            scriptEngine(engine);
        std::shared_ptr<VpnKey> key;
        // Only the "error" and "badss" kinds are built from a bare link. Every other kind starts
        // from the complete VLESS key.
        if (keyKind == QLatin1String("error")) {
            key = std::make_shared<VpnKey>(QStringLiteral("vless://x@y:1"), QStringLiteral("Home"));
        } else if (keyKind == QLatin1String("badss")) {
            key =
                std::make_shared<VpnKey>(QStringLiteral("ss://not-a-key"), QStringLiteral("Home"));
        } else {
            key = vlessKey();
            if (keyKind == QLatin1String("incomplete")) {
                // A link without its REALITY public key.
                auto server = fakeServer();
                // The regex drops the pbk parameter together with its trailing ampersand, so
                // "…pbk=abc&sid=…" becomes "…sid=…". It only matches when pbk is not the last
                // parameter.
                auto location = std::make_shared<VlessStatic>(
                    server.link().remove(QRegularExpression(QStringLiteral("pbk=[^&#]*&"))), key);
                // Address and port are set explicitly so that only the REALITY key is missing.
                location->server = server.address;
                location->serverPort = server.port;
                key->vlessStatics = VlessStaticList{location};
                key->currentVlessStatic.set(location);
            }
            if (keyKind == QLatin1String("writefail"))
                QDir().mkpath(QStringLiteral("lib_win/config.json/blocked"));
            if (keyKind == QLatin1String("noengine"))
                QFile::remove(QStringLiteral("lib_win/sing-box"));
        }
        auto* state = card(key, mode == 1 ? ConnectMode::proxy : ConnectMode::vpn);
        state->connect();
        // If no error appears in time, the expected text is printed as the failure message.
        QVERIFY2(waitFor([&] { return !dialogs_->errors.isEmpty(); }), qPrintable(shown));
        QVERIFY2(dialogs_->errors.first().startsWith(shown), qPrintable(dialogs_->errors.first()));
        // Exactly one dialog is expected, even for rows that fail before the engine starts. Every
        // row, those included, must also have called StopSingBox().
        QCOMPARE(dialogs_->errors.size(), 1);
        QCOMPARE(key->status, ConnectStatus::disconnected);
        QVERIFY(libraryCalls().contains(QStringLiteral("StopSingBox()")));
        // Only in this row has the engine already started when the failure comes, so the test
        // waits for it to be gone.
        if (QTest::currentDataTag() == QByteArrayLiteral("job object"))
            QVERIFY(waitFor([&] {
                return !state_->tunnel().engine() || !state_->tunnel().engine()->isRunning();
            }));
    }

    void successInBothModesFakeLibrary_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("vpn") << 0;
        QTest::newRow("proxy") << 1;
    }
    void successInBothModesFakeLibrary() {
        QFETCH(int, mode);
        auto server = fakeServer();
        // The address matches the echo answer, so the check counts the tunnel as up.
        server.address = QStringLiteral("127.0.0.1");
        auto key = vlessKey(server);
        auto* state = card(key, mode == 1 ? ConnectMode::proxy : ConnectMode::vpn);
        if (mode == 1) {
            // The check goes through the local proxy port: stand one up that answers like
            // the echo server would behind the tunnel.
            echo_.reset();
        }
        // The port stays in scope for the whole test but listens only in proxy mode, on the fixed
        // local proxy port.
        test::HttpTestServer proxyPort;
        if (mode == 1) {
            QVERIFY(proxyPort.listen(QStringLiteral("127.0.0.1"), 12678));
            answerAsTheServer(proxyPort);
        }
        state->connect();
        QVERIFY(waitFor([&] { return key->status == ConnectStatus::connected; }));
        QVERIFY(dialogs_->errors.isEmpty());
        const QStringList calls = libraryCalls();
        if (mode == 0) {
            QVERIFY(calls.contains(QStringLiteral("RedirectToTun(1)")));
            QVERIFY(calls.contains(QStringLiteral("CreatePingRoute(127.0.0.1)")));
        } else {
            QVERIFY(calls.contains(QStringLiteral("SetSystemProxy(1)")));
            QVERIFY(!proxyPort.requests().isEmpty());
            QVERIFY(proxyPort.requests().first().target.startsWith("http://127.0.0.1:"));
        }
        // The periodic check runs while connected.
        QVERIFY(state->connectionCheck() && state->connectionCheck()->isRunning());
        // Disconnect sets the status synchronously, so it is compared without waiting.
        state_->disconnect();
        QCOMPARE(key->status, ConnectStatus::disconnected);
        // The check ends with the connection.
        QVERIFY(waitFor(
            [&] { return !state->connectionCheck() || !state->connectionCheck()->isRunning(); }));
    }

    // The engine ends by itself while connected (killed, crashed): the connection is undone at
    // once as a disconnect undoes it, the engine's last words are shown, and the key is
    // disconnected; nothing ever counts it connected again.
    void engineDeathEndsTheConnection_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("vpn") << 0;
        QTest::newRow("proxy") << 1;
    }
    void engineDeathEndsTheConnection() {
        QFETCH(int, mode);
        // The warning is the engine's last stderr line, which the dialog must show once the engine
        // dies.
        scriptEngine("echo 'WARN[0001] outbound/vless[proxy]: connection reset' >&2");
        auto server = fakeServer();
        server.address = QStringLiteral("127.0.0.1");
        auto key = vlessKey(server);
        auto* state = card(key, mode == 1 ? ConnectMode::proxy : ConnectMode::vpn);
        test::HttpTestServer proxyPort;
        if (mode == 1) {
            echo_.reset();
            QVERIFY(proxyPort.listen(QStringLiteral("127.0.0.1"), 12678));
            answerAsTheServer(proxyPort);
        }
        state->connect();
        QVERIFY(waitFor([&] { return key->status == ConnectStatus::connected; }));
        // Counting stops before the kill lets the test prove that the engine's death adds exactly
        // one more stop.
        const qsizetype stopsBefore = libraryCalls().count(QStringLiteral("StopSingBox()"));
        const qint64 engine = state_->tunnel().engine()->processId();
        // The script's shell has made way for its last command, which holds the pid.
        ::kill(pid_t(engine), SIGKILL);
        // The unprompted death must be noticed within 2 seconds.
        QVERIFY(waitFor([&] { return key->status == ConnectStatus::disconnected; }, 2000));
        QCOMPARE(dialogs_->errors.size(), 1);
        QCOMPARE(
            dialogs_->errors.first(),
            QStringLiteral("Sing box error: WARN[0001] outbound/vless[proxy]: connection reset"));
        const QStringList calls = libraryCalls();
        QCOMPARE(calls.count(QStringLiteral("StopSingBox()")), stopsBefore + 1);
        // In both modes, the undo ends with the system proxy switched off.
        QCOMPARE(calls.last(), QStringLiteral("SetSystemProxy(0)"));
        // The undo also removes the written configuration document.
        QVERIFY(!QFile::exists(QStringLiteral("lib_win/config.json")));
        QTest::qWait(600); // a few intervals of the check
        QCOMPARE(key->status, ConnectStatus::disconnected);
    }

    // A proxy-mode connect that fails early never leaves the desktop's proxy on: the switch-on
    // runs beside the loop and may still be on its way when the failure's switch-off is made.
    void failedProxyConnectLeavesTheProxyOff_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("document write") << "writefail";
        QTest::newRow("missing engine") << "noengine";
    }
    // Both rows fail before the engine runs, while the 40 ms delayed switch-on is still under way.
    void failedProxyConnectLeavesTheProxyOff() {
        QFETCH(QString, failure);
        // The fake delays SetSystemProxy by 40 ms, which widens the window where switch-on and
        // switch-off cross.
        scriptLibrary(R"({"SetSystemProxyDelayMs":["40"]})");
        if (failure == QLatin1String("writefail"))
            QDir().mkpath(QStringLiteral("lib_win/config.json/blocked"));
        else
            QFile::remove(QStringLiteral("lib_win/sing-box"));
        auto key = vlessKey();
        auto* state = card(key, ConnectMode::proxy);
        // Twelve rounds repeat the race so that an ordering fault shows up more than by chance.
        for (int round = 0; round < 12; ++round) {
            dialogs_->errors.clear();
            state->connect();
            QVERIFY(waitFor([&] { return !dialogs_->errors.isEmpty(); }));
            // Waiting for the off-thread pool, then 50 ms (more than the 40 ms delay), lets any
            // late switch-on land before the last switch is read.
            offThreadPool().waitForDone();
            QTest::qWait(50);
            const QStringList switches = libraryCalls().filter(QStringLiteral("SetSystemProxy"));
            // Whatever order the switches ran in, the last one must be the switch-off.
            QCOMPARE(switches.last(), QStringLiteral("SetSystemProxy(0)"));
            QCOMPARE(key->status, ConnectStatus::disconnected);
        }
    }

    // An echo host that takes the check's request and never answers: the check does not send
    // one more at every interval while the first still waits, and its late end (the request's
    // time limit) leaves the key processing, never counts it connected.
    void hangingChecksDoNotPileUp() {
        auto server = fakeServer();
        server.address = QStringLiteral("127.0.0.1");
        auto key = vlessKey(server);
        auto* state = card(key, ConnectMode::vpn);
        // The connection check's request is taken but never answered.
        echo_->setHandler([](const test::HttpRequest&) {
            test::HttpResponse response;
            response.hang = true;
            return response;
        });
        state->connect();
        // This is the first check request after connect.
        QVERIFY(waitFor([&] { return echo_->requests().size() == 1; }));
        QTest::qWait(2 * 250); // two intervals, within the request's time limit
        // No second request was sent while the first was pending.
        QCOMPARE(echo_->requests().size(), 1);
        // A pending check leaves the key processing, neither connected nor failed.
        QCOMPARE(key->status, ConnectStatus::processing);
        // The request's time limit (three intervals) ends it; the next check asks again.
        QVERIFY(waitFor([&] { return echo_->requests().size() >= 2; }, 3000));
        QCOMPARE(key->status, ConnectStatus::processing);
        // Disconnect ends the pending connect before cleanup.
        state_->disconnect();
    }

    void alreadyExistsRestartsTheConnect() {
        // Only the first engine run, before the marker file exists, fails with "already exists".
        // The second run just sleeps. Two RedirectToTun(1) calls and no dialog show that the
        // connect restarted once without telling the user.
        scriptEngine("if [ ! -f lib_win/seen ]; then touch lib_win/seen; echo 'FATAL[0000] start "
                     "service: configure tun interface: Cannot create a file when that file "
                     "already exists' >&2; fi");
        auto key = vlessKey();
        auto* state = card(key);
        state->connect();
        QVERIFY(waitFor([&] { return key->status == ConnectStatus::connected; }));
        QVERIFY(dialogs_->errors.isEmpty());
        QCOMPARE(libraryCalls().count(QStringLiteral("RedirectToTun(1)")), 2);
    }

    void userDisconnectEndsInterfacePolling() {
        // Every interface query answers with an error, so the connect keeps polling and never
        // finishes.
        scriptLibrary(R"({"GetSingInterface":["Error: not yet"]})");
        auto key = vlessKey();
        auto* state = card(key);
        state->connect();
        // Two polls prove that polling is under way before the disconnect.
        QVERIFY(waitFor(
            [&] { return libraryCalls().count(QStringLiteral("GetSingInterface()")) >= 2; }));
        state_->disconnect();
        const int polls = libraryCalls().count(QStringLiteral("GetSingInterface()"));
        // A 700 ms pause spans several check intervals, and the poll count must not grow during
        // it.
        QTest::qWait(700);
        QCOMPARE(libraryCalls().count(QStringLiteral("GetSingInterface()")), polls);
        QVERIFY(dialogs_->errors.isEmpty());
        QCOMPARE(key->status, ConnectStatus::disconnected);
    }

    // Choosing proxy mode on the settings screen leaves a tunnel that is up as it is; the next
    // connect writes and starts the proxy-mode document.
    void modeChangeAppliesToTheNextConnect() {
        auto server = fakeServer();
        server.address = QStringLiteral("127.0.0.1");
        auto key = vlessKey(server);
        auto* state = card(key, ConnectMode::vpn);
        state->connect();
        QVERIFY(waitFor([&] { return key->status == ConnectStatus::connected; }));
        const qsizetype callsBefore = libraryCalls().size();

        // The settings screen works on the same AppState as the card.
        SettingsScreenState settings(*state_);
        settings.chooseConnectMode(ConnectMode::proxy);
        QCOMPARE(state_->connectMode, ConnectMode::proxy);
        // Two connection checks later (the direct way, as the tunnel was made).
        const qsizetype checksBefore = echo_->requests().size();
        // Two more echo requests mean the check goes on through the direct path and the key stays
        // connected.
        QVERIFY(waitFor([&] { return echo_->requests().size() >= checksBefore + 2; }));
        QCOMPARE(key->status, ConnectStatus::connected);
        QCOMPARE(libraryCalls().size(), callsBefore); // no stop, no proxy, no routes

        test::HttpTestServer proxyPort; // answers the check through the local proxy port
        QVERIFY(proxyPort.listen(QStringLiteral("127.0.0.1"), 12678));
        answerAsTheServer(proxyPort);
        // The new mode only takes effect through a fresh disconnect and connect.
        state_->disconnect();
        state->connect();
        QVERIFY(waitFor([&] { return key->status == ConnectStatus::connected; }));
        // Only calls made after the mode change are searched, so the vpn connect's calls cannot
        // satisfy this.
        QVERIFY(libraryCalls().mid(callsBefore).contains(QStringLiteral("SetSystemProxy(1)")));
        const auto document = nlohmann::json::parse(
            test::readFile(QStringLiteral("lib_win/config.json")).toStdString());
        // The proxy-mode document holds a single inbound, and it is of type "mixed".
        QCOMPARE(document["inbounds"].size(), size_t(1));
        QCOMPARE(document["inbounds"][0]["type"].get<std::string>(), std::string("mixed"));
        QVERIFY(dialogs_->errors.isEmpty());
    }

    void foreignKeyAsksFirst() {
        // With these lists set, the test key counts as foreign, as the question count below shows.
        VpnKey::allowedDomains = {QStringLiteral("orvik.example")};
        VpnKey::allowedIPs = {QStringLiteral("203.0.113.1")};
        dialogs_->alienKeyAnswer = std::nullopt; // closed without an answer
        auto key = vlessKey();
        auto* state = card(key);
        state->connect();
        QVERIFY(waitFor([&] { return dialogs_->alienKeyQuestions == 1; }));
        QTest::qWait(100);
        // A closed question starts nothing: no job object and no status change.
        QCOMPARE(key->status, ConnectStatus::disconnected);
        QVERIFY(libraryCalls().filter(QStringLiteral("AssignToJobObject")).isEmpty());
        dialogs_->alienKeyAnswer = true;
        state->connect();
        QVERIFY(waitFor([&] { return key->status == ConnectStatus::connected; }));
        // The second connect asks again rather than remembering the closed question, and the yes
        // lets it connect.
        QCOMPARE(dialogs_->alienKeyQuestions, 2);
    }

    void dynamicOutline402ShowsStatusWithoutDialog() {
        // The test CA is trusted in Config, so the HTTPS key server's certificate is accepted.
        test::TestCa ca;
        QVERIFY2(ca.ok(), qPrintable(ca.error()));
        ca.trustInConfig();
        test::HttpTestServer keyServer(&ca);
        QVERIFY(keyServer.listen());
        keyServer.setHandler([](const test::HttpRequest&) {
            test::HttpResponse response;
            response.status = 402;
            return response;
        });
        auto key = std::make_shared<VpnKey>(
            QStringLiteral("ssconf://127.0.0.1:%1/conf/abc").arg(keyServer.port()),
            QStringLiteral("Home"));
        auto* state = card(key);
        state->connect();
        // A 402 answer is kept as the card's paramsStatus instead of being shown in a dialog.
        QVERIFY(waitFor([&] { return state->paramsStatus.has_value(); }));
        QCOMPARE(*state->paramsStatus, 402);
        QCOMPARE(key->status, ConnectStatus::disconnected);
        QVERIFY(dialogs_->errors.isEmpty());
        QVERIFY(!libraryCalls().contains(QStringLiteral("AssignToJobObject")));
    }

    // A connect that waits on the network (a dynamic Outline key's parameters) while the user
    // disconnects, or connects another key, starts nothing once the answer arrives: no engine
    // (none that replaces the other key's), no redirect, no system proxy.
    void staleConnectStartsNothing_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("otherKeyConnects");
        QTest::newRow("user disconnect, proxy") << 1 << false;
        QTest::newRow("user disconnect, vpn") << 0 << false;
        QTest::newRow("another key connects, vpn") << 0 << true;
    }
    void staleConnectStartsNothing() {
        QFETCH(int, mode);
        QFETCH(bool, otherKeyConnects);
        test::TestCa ca;
        QVERIFY2(ca.ok(), qPrintable(ca.error()));
        ca.trustInConfig();
        test::HttpTestServer dynamic(&ca);
        QVERIFY(dynamic.listen());
        dynamic.setHandler([](const test::HttpRequest&) {
            test::HttpResponse response;
            // This body is 79 bytes sent in 8-byte chunks every 40 ms, which is about ten chunks
            // or roughly 400 ms. That leaves time to disconnect, or to connect the other key,
            // while the answer is still arriving.
            response.body = "method: chacha20-ietf-poly1305\npassword: pass\nserver: 127.0.0.1\n"
                            "server_port: 9\n";
            response.chunkSize = 8;
            response.chunkIntervalMs = 40;
            return response;
        });
        auto outline = std::make_shared<VpnKey>(
            QStringLiteral("ssconf://127.0.0.1:%1/dyn").arg(dynamic.port()),
            QStringLiteral("Dynamic"));
        auto server = fakeServer();
        server.address = QStringLiteral("127.0.0.1");
        auto other = vlessKey(server);
        // Both keys are in the list so both cards can work on the same AppState.
        state_->keys() = {outline, other};
        state_->connectMode = mode == 1 ? ConnectMode::proxy : ConnectMode::vpn;
        auto* outlineCard = new KeyCardNewState(*state_, outline, state_.get());
        outlineCard->connect();
        // The parameters request has arrived, so the Outline connect is in flight.
        QVERIFY(waitFor([&] { return !dynamic.requests().isEmpty(); }));
        qint64 otherEngine = 0;
        if (otherKeyConnects) {
            auto* otherCard = new KeyCardNewState(*state_, other, state_.get());
            otherCard->connect();
            QVERIFY(waitFor([&] { return other->status == ConnectStatus::connected; }));
            // The other key's engine pid is recorded so the test can prove it is never replaced.
            otherEngine = state_->tunnel().engine()->processId();
        } else {
            state_->disconnect();
        }
        // The answer arrives, and the first connect goes on as far as it will.
        QVERIFY(waitFor([&] {
            // The test waits until the app's log records the 200 answer, which is the point where
            // the stale connect resumes.
            QFile log(Log::currentFile());
            return log.open(QIODevice::ReadOnly) && log.readAll().contains("reponse code: 200");
        }));
        // 700 ms gives the stale connect time to do whatever it would still do.
        QTest::qWait(700);
        QCOMPARE(outline->status, ConnectStatus::disconnected);
        const QStringList calls = libraryCalls();
        // Any job object or redirect call can only come from the other key's connect, so there is
        // one of each when it connects and none otherwise.
        QCOMPARE(calls.filter(QStringLiteral("AssignToJobObject")).size(),
                 otherKeyConnects ? 1 : 0);
        QVERIFY(!calls.contains(QStringLiteral("SetSystemProxy(1)")));
        QCOMPARE(calls.filter(QStringLiteral("RedirectToTun")).size(), otherKeyConnects ? 1 : 0);
        if (otherKeyConnects) {
            QCOMPARE(other->status, ConnectStatus::connected);
            // The same pid, still running, shows that the stale connect left the other engine
            // alone.
            QCOMPARE(state_->tunnel().engine()->processId(), otherEngine);
            QVERIFY(state_->tunnel().engine()->isRunning());
        }
        QVERIFY2(dialogs_->errors.isEmpty(), qPrintable(dialogs_->errors.join('\n')));
    }

    // Each row gives a text and whether it must count as IPv6. "trailing text" shows the whole
    // string must match, and the empty string is rejected.
    void isIPv6_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("full") << "2001:0db8:85a3:0000:0000:8a2e:0370:7334" << true;
        QTest::newRow("compressed") << "2001:db8::1" << true;
        QTest::newRow("upper case") << "FE80::ABCD" << true;
        QTest::newRow("loopback") << "::1" << true;
        QTest::newRow("ipv4") << "203.0.113.7" << false;
        QTest::newRow("trailing text") << "2001:db8::1 x" << false;
        QTest::newRow("empty") << "" << false;
    }
    void isIPv6() {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        QCOMPARE(orvik::isIPv6(text), expected);
    }
};

// Runs the tests under a core application, with no GUI.
QTEST_GUILESS_MAIN(TestKeyCardState)
#include "test_key_card_state.moc"
