#include "engine/dll.h"
#include "store/preferences.h"
#include "test_env.h"
#include "ui/my_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QTest>

using namespace orvik;

class TestMyApp : public QObject {
    Q_OBJECT
private slots:
    void init() {
        Preferences::reset();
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

    void closeOnlyHides() {
        test::TestEnv env;
        MyApp window;
        window.shapeWindow();
        QCloseEvent event;
        QApplication::sendEvent(&window, &event);
        QVERIFY(!event.isAccepted());
        QVERIFY(window.isMinimized() || !window.isVisible());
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
    }
};

QTEST_MAIN(TestMyApp)
#include "test_my_app.moc"
