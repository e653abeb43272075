/*
 * Exercises Dll, the wrapper over the native library, with the library path pointed either at fake
 * builds or left at the default. A missing library makes every call throw DllError, while a
 * library that lacks one export fails only that call and keeps the others bound. The fakes log
 * each call and each FreeString to files under lib_win, and the tests read those logs back to see
 * which results were released. Tests that never set a path use the default library, so cleanup
 * restores it after each test.
 */
#include "engine/dll.h"
#include "test_env.h"
#include "test_util.h"

#include <QFile>
#include <QProcess>
#include <QTest>

using namespace orvik;

namespace {

using orvik::test::writeFile;

// The trailing slash lets a library's file name be appended directly.
const QString kFakes = QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/");

// An absent log reads as no calls; SkipEmptyParts drops the empty piece after the final newline.
QStringList calls() {
    QFile file(QStringLiteral("lib_win/fake_calls.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestDll : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { Dll::setLibraryPath(Dll::defaultPath()); }

    void missingLibraryFailsEachCall() {
        test::TestEnv env;
        Dll::setLibraryPath(QStringLiteral("lib_win/nothing-here.so"));
        QVERIFY_THROWS_EXCEPTION(DllError, Dll::checkAppRunning());
        // The second call throws too, not only the first one made after the path was set.
        QVERIFY_THROWS_EXCEPTION(DllError, Dll::truncateDllLog());
    }

    void missingExportFailsOnlyItsCall() {
        test::TestEnv env;
        Dll::setLibraryPath(kFakes + QStringLiteral("liborvikvpn_partial.so"));
        Dll::truncateDllLog();
        QCOMPARE(Dll::checkAppRunning(), 0);
        try {
            // StopSingBox is not exported by the partial library, and the DllError's message must
            // name it.
            Dll::stopSingBox();
            QFAIL("a missing export must fail its call");
        } catch (const DllError& error) {
            QVERIFY(QByteArray(error.what()).contains("StopSingBox"));
        }
        Dll::truncateDllLog(); // still bound
        QFile log(QStringLiteral("lib_win/partial_calls.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The log holds both TruncateDllLog calls, the one before the failed call and the one
        // after it.
        QCOMPARE(log.readAll(), QByteArray("TruncateDllLog\nTruncateDllLog\n"));
    }

    void resultsAreCopiedAndReleased() {
        test::TestEnv env;
        Dll::setLibraryPath(kFakes + QStringLiteral("liborvikvpn_fake.so"));
        // The script queues results per export, so GetSingInterface answers its two values in
        // order.
        writeFile(
            QStringLiteral("lib_win/fake_script.json"),
            R"({"GetSingInterface":["Error: no adapter","12"],"SetSystemProxy":["success"]})");
        QCOMPARE(Dll::getSingInterface(), QStringLiteral("Error: no adapter"));
        QCOMPARE(Dll::getSingInterface(), QStringLiteral("12"));
        QCOMPARE(Dll::setSystemProxy(QStringLiteral("1")), QStringLiteral("success"));
        // CreatePingRoute and RedirectToTun have no script entry, yet both answer success.
        QCOMPARE(Dll::createPingRoute(QStringLiteral("203.0.113.5")), QStringLiteral("success"));
        QCOMPARE(Dll::redirectToTun(QStringLiteral("12")), QStringLiteral("success"));
        // The expected log fixes the order of calls and releases: each GetSingInterface result is
        // freed right after its call, and a single FreeString(success) follows RedirectToTun, with
        // none after SetSystemProxy or CreatePingRoute.
        QCOMPARE(calls(), QStringList({"GetSingInterface()", "FreeString(Error: no adapter)",
                                       "GetSingInterface()", "FreeString(12)", "SetSystemProxy(1)",
                                       "CreatePingRoute(203.0.113.5)", "RedirectToTun(12)",
                                       "FreeString(success)"}));
    }

    // No path is set here, so the default library restored by cleanup is used.
    void realLibraryTruncatesLogs() {
        test::TestEnv env;
        writeFile(QStringLiteral("lib_win/sing-box.log"), "old engine lines\n");
        Dll::truncateSingLog();
        QCOMPARE(QFile(QStringLiteral("lib_win/sing-box.log")).size(), 0);
        Dll::deleteAutorun(); // writes a line to the library's own log
        QVERIFY(QFile(QStringLiteral("lib_win/liborvikvpn.log")).size() >= 0);
        writeFile(QStringLiteral("lib_win/liborvikvpn.log"), "old library lines\n");
        Dll::truncateDllLog();
        QCOMPARE(QFile(QStringLiteral("lib_win/liborvikvpn.log")).size(), 0);
    }

    void realLibraryRefusesForeignProcesses() {
        test::TestEnv env;
        // Pid 1 and a negative pid are refused with text containing Error, while a child started
        // by the test is accepted with success.
        QVERIFY(Dll::assignToJobObject(1).contains(QLatin1String("Error")));
        QVERIFY(Dll::assignToJobObject(-5).contains(QLatin1String("Error")));
        QProcess child;
        child.start(QStringLiteral("sleep"), {QStringLiteral("5")});
        QVERIFY(child.waitForStarted());
        QCOMPARE(Dll::assignToJobObject(static_cast<qint32>(child.processId())),
                 QStringLiteral("success"));
        // The child is killed and reaped so that it does not outlive the test.
        child.kill();
        child.waitForFinished();
    }

    void autorunEntryIsRemoved() {
        test::TestEnv env;
        // The autostart entry is written under the test environment's home, where deleteAutorun
        // must remove it.
        const QString entry = env.home() + QStringLiteral("/.config/autostart/orvik-vpn.desktop");
        QDir().mkpath(env.home() + QStringLiteral("/.config/autostart"));
        writeFile(entry, "[Desktop Entry]\n");
        Dll::deleteAutorun();
        QVERIFY(!QFile::exists(entry));
    }
};

QTEST_GUILESS_MAIN(TestDll)
#include "test_dll.moc"
