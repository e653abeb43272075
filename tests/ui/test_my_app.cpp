#include "backend/api.h"
#include "engine/dll.h"
#include "ground/config.h"
#include "http_test_server.h"
#include "log_lines.h"
#include "states/app_state.h"
#include "store/preferences.h"
#include "test_env.h"
#include "ui/my_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QTest>
#include <QWindow>
#include <nlohmann/json.hpp>

using namespace orvik;

class TestMyApp : public QObject {
    Q_OBJECT
private slots:
    void init() {
        Preferences::reset();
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
        const auto actions = window.trayIcon().contextMenu()->actions();
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions[0]->text(), QStringLiteral("Quit"));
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
        test::TestEnv env;
        MyApp window;
        window.shapeWindow();
        QCloseEvent event;
        QApplication::sendEvent(&window, &event);
        QVERIFY(!event.isAccepted());
        QVERIFY(window.isMinimized() || !window.isVisible());
    }

    // The offscreen platform has no tray, like a desktop without a status notifier host.
    void closeWithoutTrayMinimisesAndSaysWhy() {
        test::TestEnv env;
        MyApp window;
        window.shapeWindow();
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        for (int i = 0; i < 2; ++i) {
            QCloseEvent event;
            QApplication::sendEvent(&window, &event);
            QVERIFY(!event.isAccepted());
            QVERIFY(window.isMinimized());
            QVERIFY(window.isVisible()); // still in the task bar: nothing else could bring it back
        }
        const QStringList lines = test::logMessages();
        QCOMPARE(lines.count(QStringLiteral("No system tray on this desktop (no status notifier "
                                            "host): closing the window minimises it instead of "
                                            "hiding it.")),
                 1);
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
        QCloseEvent event;
        QApplication::sendEvent(&window, &event);
        window.hide(); // as a desktop with a tray would have it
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
        window.trayIcon().contextMenu()->actions()[0]->trigger();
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
