// The tray icon in a real tray host (trayer on a virtual X server, tests/helpers/
// with-tray-host.sh): it shows with the tool tip "Orvik VPN" and the one menu item "Quit",
// whatever the connection's state and the language, and closing the window hides the client
// to it.
#include "backend/api.h"
#include "engine/dll.h"
#include "ground/config.h"
#include "states/app_state.h"
#include "store/preferences.h"
#include "test_env.h"
#include "ui/my_app.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

using namespace orvik;

namespace {

QStringList menuTexts(MyApp& window) {
    QStringList texts;
    for (const QAction* action : window.trayMenu()->actions())
        if (action->isVisible() && !action->isSeparator())
            texts << action->text();
    return texts;
}

} // namespace

class TestTray : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
    }

    void trayShowsAndTakesTheWindow() {
        test::TestEnv env;
        Config::load();
        MyApp window;
        // No backend: its requests end at once without an answer, none is left running when
        // the window closes.
        window.appState().api->baseUrls.clear();
        QSignalSpy loaded(&window.appState(), &AppState::loaded);
        window.shapeWindow();
        QVERIFY(loaded.count() > 0 || loaded.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
        QTRY_VERIFY(window.trayIcon().isVisible());
        // Embedded in the host: it has a place on the screen.
        QTRY_VERIFY_WITH_TIMEOUT(!window.trayIcon().geometry().isEmpty(), 15000);
        AppState& state = window.appState();
        state.changeLocale(&state.localeCustom.english());

        QCOMPARE(window.trayIcon().toolTip(), QStringLiteral("Orvik VPN"));
        QCOMPARE(menuTexts(window), QStringList{QStringLiteral("Quit")});
        const QImage plain = window.trayIcon().icon().pixmap(32).toImage();

        // A connected key changes nothing in the tray, in either language.
        auto key = std::make_shared<VpnKey>(
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@127.0.0.1:8388"),
            QStringLiteral("Home"));
        key->paramsRequested = true;
        state.keys().append(key);
        state.updateVpnKeys();
        key->status = ConnectStatus::connected;
        state.notifyListeners();
        for (const LocaleTable* table :
             {&state.localeCustom.english(), &state.localeCustom.russian()}) {
            state.changeLocale(table);
            QCOMPARE(window.trayIcon().toolTip(), QStringLiteral("Orvik VPN"));
            QCOMPARE(menuTexts(window), QStringList{QStringLiteral("Quit")});
            QVERIFY(window.trayIcon().icon().pixmap(32).toImage() == plain);
        }

        // With a tray, closing the window hides the client; the tray brings it back.
        QCloseEvent close;
        QApplication::sendEvent(&window, &close);
        QVERIFY(!close.isAccepted());
        QTRY_VERIFY(!window.isVisible());
        QCOMPARE(key->status, ConnectStatus::connected); // the connection stays
        QVERIFY(window.trayIcon().isVisible());
        emit window.trayIcon().activated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY(window.isVisible() && !window.isMinimized());
        QCOMPARE(key->status, ConnectStatus::connected);
    }
};

QTEST_MAIN(TestTray)
#include "test_tray.moc"
