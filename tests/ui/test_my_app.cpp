#include "backend/api.h"
#include "engine/dll.h"
#include "ground/config.h"
#include "http_test_server.h"
#include "log_lines.h"
#include "states/app_state.h"
#include "store/preferences.h"
#include "test_env.h"
#include "test_util.h"
#include "ui/assets.h"
#include "ui/instance_channel.h"
#include "ui/my_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <nlohmann/json.hpp>

using namespace orvik;

namespace {

QStringList visibleActionTexts(MyApp& window) {
    QStringList texts;
    for (const QAction* action : window.trayIcon().contextMenu()->actions())
        if (action->isVisible() && !action->isSeparator())
            texts << action->text();
    return texts;
}

QAction* actionWithText(MyApp& window, const QString& text) {
    for (QAction* action : window.trayIcon().contextMenu()->actions())
        if (action->isVisible() && action->text() == text)
            return action;
    return nullptr;
}

} // namespace

class TestMyApp : public QObject {
    Q_OBJECT
private slots:
    void init() {
        Log::reset();
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
    }

    void windowShape() {
        test::TestEnv env;
        MyApp window;
        window.shapeWindow();
        QCOMPARE(window.windowTitle(), QStringLiteral("Orvik VPN"));
        QCOMPARE(window.size(), QSize(393, 752));
        QCOMPARE(window.minimumSize(), window.maximumSize());
        QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(window.trayIcon().toolTip(), QStringLiteral("Orvik VPN"));
        QVERIFY(!window.trayIcon().icon().isNull());
        const QRect screen = window.screen()->availableGeometry();
        QVERIFY(qAbs(window.frameGeometry().center().x() - screen.center().x()) <= 1);
        QVERIFY(qAbs(window.frameGeometry().center().y() - screen.center().y()) <= 1);
        QCOMPARE(visibleActionTexts(window), QStringList{QStringLiteral("Quit")});
    }

    // The window keeps its proportions (every length is a fraction of the size unit) and shrinks
    // only where 393 x 752 with the window manager's frame does not fit the free area.
    void fittedSize_data() {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QSize>("size");
        QTest::newRow("full HD") << QSize(1920, 1040) << QMargins(1, 30, 1, 1) << QSize(393, 752);
        QTest::newRow("exactly fits") << QSize(393, 752) << QMargins() << QSize(393, 752);
        QTest::newRow("1366 x 768 less a 40 px panel, 30 px title bar")
            << QSize(1366, 728) << QMargins(1, 30, 1, 1) << QSize(364, 697);
        QTest::newRow("2560 x 1440 at 200 %")
            << QSize(1280, 720) << QMargins(1, 30, 1, 1) << QSize(360, 689);
        QTest::newRow("narrow and tall") << QSize(300, 2000) << QMargins() << QSize(300, 574);
    }
    void fittedSize() {
        QFETCH(QSize, available);
        QFETCH(QMargins, frame);
        QFETCH(QSize, size);
        const QSize fitted = MyApp::fittedSize(available, frame);
        QCOMPARE(fitted, size);
        QVERIFY(fitted.width() + frame.left() + frame.right() <= available.width());
        QVERIFY(fitted.height() + frame.top() + frame.bottom() <= available.height());
        // The proportions stay within a pixel's rounding.
        QVERIFY(qAbs(fitted.width() * 752.0 / 393.0 - fitted.height()) < 2.0);
    }

    // The tray is the same in every state and language: the icon of the assets, the tool tip
    // "Orvik VPN" and one menu item, "Quit". The connection's state is on the key card.
    void trayStaysTheSame_data() {
        QTest::addColumn<bool>("english");
        QTest::addColumn<int>("status");
        QTest::newRow("en disconnected") << true << int(ConnectStatus::disconnected);
        QTest::newRow("en connecting") << true << int(ConnectStatus::processing);
        QTest::newRow("en connected") << true << int(ConnectStatus::connected);
        QTest::newRow("ru connected") << false << int(ConnectStatus::connected);
    }
    void trayStaysTheSame() {
        QFETCH(bool, english);
        QFETCH(int, status);
        test::TestEnv env;
        MyApp window;
        AppState& state = window.appState();
        // No backend: its requests end at once without an answer, none is left running when
        // the window closes.
        state.api->baseUrls.clear();
        QSignalSpy loaded(&state, &AppState::loaded);
        window.shapeWindow();
        QVERIFY(loaded.count() > 0 || loaded.wait(30000));
        state.changeLocale(english ? &state.localeCustom.english() : &state.localeCustom.russian());
        const QImage plain = window.trayIcon().icon().pixmap(32).toImage();
        QVERIFY(!plain.isNull());
        auto key = std::make_shared<VpnKey>(
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@127.0.0.1:8388"),
            QStringLiteral("Home"));
        key->paramsRequested = true;
        state.keys().append(key);
        state.updateVpnKeys();
        key->status = ConnectStatus(status);
        state.notifyListeners();
        QCOMPARE(window.trayIcon().toolTip(), QStringLiteral("Orvik VPN"));
        QCOMPARE(visibleActionTexts(window), QStringList{QStringLiteral("Quit")});
        QCOMPARE(window.trayIcon().contextMenu()->actions().size(), 1);
        QVERIFY(window.trayIcon().icon().pixmap(32).toImage() == plain);
        // The icon is the one of the assets.
        const QIcon assetIcon = assets::iconFromIco(QStringLiteral(":/assets/app_icon.ico"));
        QVERIFY(assetIcon.pixmap(32).toImage() == plain);

        // The menu as it pops up (ORVIK_SHOT_DIR keeps the picture).
        QMenu* menu = window.trayIcon().contextMenu();
        menu->adjustSize();
        const QPixmap shot = menu->grab();
        QVERIFY(!shot.isNull() && shot.width() > 0 && shot.height() > 0);
        if (const QString dir = qEnvironmentVariable("ORVIK_SHOT_DIR"); !dir.isEmpty())
            QVERIFY(shot.save(dir + QStringLiteral("/tray-menu-%1.png")
                                        .arg(QString::fromLatin1(QTest::currentDataTag())
                                                 .replace(QLatin1Char(' '), QLatin1Char('-')))));
    }

    // The backend's first request sets up TLS: it waits until the window is on the screen.
    void backendRequestsWaitForTheFirstFrame() {
        test::TestEnv env;
        test::HttpTestServer server;
        QVERIFY(server.listen());
        Config::set("apiBaseUrls",
                    nlohmann::json::array({(server.baseUrl() + "/api/").toStdString()}));
        MyApp window;
        window.shapeWindow();
        QVERIFY(window.appState().api->held());
        bool exposedAtRelease = false;
        connect(window.appState().api, &Api::released, this,
                [&] { exposedAtRelease = window.windowHandle()->isExposed(); });
        QTRY_VERIFY(!window.appState().api->held());
        QVERIFY(exposedAtRelease);
        // The allowed SNI names the state asks for at its start.
        QTRY_VERIFY(!server.requests().isEmpty());
        QVERIFY(server.requests()[0].target.endsWith("/get_allowed_sni/"));
    }

    void closeOnlyHides() {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("without a tray closing minimises (closeWithoutTrayMinimisesToTheTaskBar); "
                  "test_tray closes the window with a tray host");
        test::TestEnv env;
        MyApp window;
        window.shapeWindow();
        QCloseEvent event;
        QApplication::sendEvent(&window, &event);
        QVERIFY(!event.isAccepted());
        QVERIFY(window.isMinimized() || !window.isVisible());
    }

    // The offscreen platform has no tray, like a desktop without a status notifier host: a
    // close minimises the window and leaves it in the task bar, where it can be reached again;
    // the client and its connection go on (a close never quits).
    void closeWithoutTrayMinimisesToTheTaskBar() {
        test::TestEnv env;
        MyApp window;
        AppState& state = window.appState();
        state.api->baseUrls.clear();
        QSignalSpy loaded(&state, &AppState::loaded);
        window.shapeWindow();
        QVERIFY(loaded.count() > 0 || loaded.wait(30000));
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        auto key = std::make_shared<VpnKey>(
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@127.0.0.1:8388"),
            QStringLiteral("Home"));
        key->paramsRequested = true;
        state.keys().append(key);
        state.updateVpnKeys();
        key->status = ConnectStatus::connected;
        bool quitRequested = false;
        connect(qApp, &QCoreApplication::aboutToQuit, this, [&] { quitRequested = true; });
        for (int close = 0; close < 2; ++close) {
            QCloseEvent event;
            QApplication::sendEvent(&window, &event);
            QVERIFY(!event.isAccepted());
            QVERIFY(window.isMinimized());
            QVERIFY(window.isVisible()); // in the task bar
        }
        // Longer than the quit sequence's second: nothing ends.
        QTest::qWait(1500);
        QVERIFY(!quitRequested);
        QCOMPARE(key->status, ConnectStatus::connected);
        QFile calls(QStringLiteral("lib_win/fake_calls.log"));
        QVERIFY(!calls.open(QIODevice::ReadOnly) || !calls.readAll().contains("StopSingBox()"));
        QCOMPARE(test::logMessages().count(
                     QStringLiteral("No system tray on this desktop: closing the window minimises "
                                    "it to the task bar.")),
                 1);
        // Reached again from the task bar: restored, the same size.
        window.showNormal();
        QVERIFY(window.isVisible() && !window.isMinimized());
        QCOMPARE(window.size(), QSize(393, 752));
    }

    // A second start finds this client running: it leaves the logs alone, brings the window
    // hidden in the tray to the front and ends with exit code 0.
    void secondStartShowsTheRunningWindow() {
        test::TestEnv env;
        // This process is the running client: it holds the per-user instance lock.
        Dll::setLibraryPath(env.libWin() + QStringLiteral("/liborvikvpn.so"));
        QCOMPARE(Dll::checkAppRunning(), 0);
        MyApp window;
        window.shapeWindow();
        InstanceChannel channel;
        connect(&channel, &InstanceChannel::showRequested, &window, &MyApp::bringToFront);
        QVERIFY2(channel.listen(), qPrintable(channel.errorString()));
        window.hide();
        test::writeFile(env.libWin() + QStringLiteral("/sing-box.log"), "engine lines\n");
        test::writeFile(env.libWin() + QStringLiteral("/liborvikvpn.log"), "library lines\n");

        QProcess second;
        second.setWorkingDirectory(env.workDir());
        second.setEnvironment(env.childEnvironment());
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.start(QStringLiteral(ORVIK_CLIENT_BIN), {});
        QVERIFY(second.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 60000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTRY_VERIFY(window.isVisible() && !window.isMinimized());
        QVERIFY(test::readFile(env.libWin() + QStringLiteral("/sing-box.log"))
                    .contains("engine lines"));
        QVERIFY(test::readFile(env.libWin() + QStringLiteral("/liborvikvpn.log"))
                    .contains("library lines"));
    }

    void trayPressBringsTheWindowBack_data() {
        QTest::addColumn<int>("reason");
        QTest::newRow("press") << int(QSystemTrayIcon::Trigger);
        QTest::newRow("second press of a double click") << int(QSystemTrayIcon::DoubleClick);
    }

    void trayPressBringsTheWindowBack() {
        QFETCH(int, reason);
        test::TestEnv env;
        MyApp window;
        window.shapeWindow();
        window.hide(); // hidden in the tray, as closing it on a desktop with a tray does
        emit window.trayIcon().activated(QSystemTrayIcon::ActivationReason(reason));
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
        QCOMPARE(window.size(), QSize(393, 752));
        // The menu's own button does nothing by itself.
        window.hide();
        emit window.trayIcon().activated(QSystemTrayIcon::Context);
        QVERIFY(!window.isVisible());
    }

    void quitEndsTheLoopAfterOneSecond() {
        test::TestEnv env;
        MyApp window;
        window.shapeWindow();
        QElapsedTimer timer;
        timer.start();
        actionWithText(window, QStringLiteral("Quit"))->trigger();
        const int code = QApplication::exec();
        QCOMPARE(code, 0);
        QVERIFY(timer.elapsed() >= 950);
        QVERIFY(window.isMinimized());
        // The disconnect was started before the wait.
        QFile calls(QStringLiteral("lib_win/fake_calls.log"));
        QVERIFY(calls.open(QIODevice::ReadOnly));
        QVERIFY(calls.readAll().contains("StopSingBox()"));
    }
};

QTEST_MAIN(TestMyApp)
#include "test_my_app.moc"
