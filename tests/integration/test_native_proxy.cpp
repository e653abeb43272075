// The real native library's system proxy exports against the desktops' real tools: GNOME's
// gsettings with dconf in a private D-Bus session, KDE's kreadconfig5/kwriteconfig5, and a
// machine with neither. Every test has its own home folder, so the desktop settings it
// changes are its own.
#include "engine/dll.h"
#include "probe_session.h"
#include "session_bus.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>
#include <csignal>

using namespace orvik;
using test::ProbeSession;

namespace {

// Kills (as a power cut would) the guard program that the library started for a client in this
// working directory, so that what it would undo is left to the next run. The guard is looked for
// until it has started (a forked guard takes its name only once it runs its program).
bool killGuard(const QString& workDir) {
    // /proc/<pid>/cwd is compared in canonical form, so a workDir given through a link still
    // matches.
    const QString wanted = QFileInfo(workDir).canonicalFilePath();
    // qWaitFor polls for up to 5 s, until at least one guard has been killed.
    return QTest::qWaitFor(
        [&] {
            bool killed = false;
            for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
                bool number = false;
                const int pid = entry.toInt(&number);
                // Non-numeric entries in /proc, such as self, are not processes.
                if (!number)
                    continue;
                QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
                // comm holds at most 15 characters of the name, and "orvikvpn-guard" fits; a
                // process that ended between listing and opening fails to open and is skipped.
                if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "orvikvpn-guard")
                    continue;
                if (QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).canonicalFilePath() ==
                    wanted) {
                    ::kill(pid_t(pid), SIGKILL);
                    killed = true;
                }
            }
            return killed;
        },
        5000);
}

// The answer when neither a GNOME nor a KDE setting can be reached.
const QString kNoSettings = QStringLiteral("Error: this desktop has no system proxy settings");

// Empty means GNOME's tools can be used; otherwise it holds the reason for the skip.
QString gnomeUnavailable() {
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty())
        return QStringLiteral("dbus-run-session is missing");
    return test::SessionBus::gnomeUnavailable();
}

// A macro, not a function, because QSKIP returns from the function it is written in;
// do/while(false) makes it one statement.
#define SKIP_WITHOUT_GNOME()                                                                       \
    do {                                                                                           \
        const QString reason = gnomeUnavailable();                                                 \
        if (!reason.isEmpty())                                                                     \
            QSKIP(qPrintable(QStringLiteral("needs GNOME's settings tools: ") + reason));          \
    } while (false)

// A probe in a private D-Bus session, where gsettings reaches a dconf of this test's home.
struct GnomeSession : ProbeSession {
    // Every command of the probe runs under dbus-run-session, so gsettings talks to a bus of its
    // own that ends with the session.
    explicit GnomeSession(const test::TestEnv& env)
        : ProbeSession({QStringLiteral("dbus-run-session"), QStringLiteral("--")}, env.workDir()) {}

    // Values go in and come out in gsettings' own text form, so strings carry single quotes
    // ('manual').
    QString get(const QString& key) { return ask(QStringLiteral("run gsettings get ") + key); }
    void set(const QString& key, const QString& value) {
        ask(QStringLiteral("run gsettings set ") + key + QLatin1Char(' ') + value);
    }
};

using Settings = QList<QPair<QString, QString>>;

Settings listenerSettings() {
    return {{QStringLiteral("org.gnome.system.proxy.http host"), QStringLiteral("'127.0.0.1'")},
            {QStringLiteral("org.gnome.system.proxy.http port"), QStringLiteral("12678")},
            {QStringLiteral("org.gnome.system.proxy.https host"), QStringLiteral("'127.0.0.1'")},
            {QStringLiteral("org.gnome.system.proxy.https port"), QStringLiteral("12678")},
            {QStringLiteral("org.gnome.system.proxy.socks host"), QStringLiteral("'127.0.0.1'")},
            {QStringLiteral("org.gnome.system.proxy.socks port"), QStringLiteral("12678")},
            {QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'manual'")}};
}

// Applied in list order, so mode is written after the hosts and ports in each list.
void applySettings(GnomeSession& session, const Settings& settings) {
    for (const auto& setting : settings)
        session.set(setting.first, setting.second);
}

// Reads the same keys in the same order as like, so the result can be compared to a Settings list
// with QCOMPARE.
Settings current(GnomeSession& session, const Settings& like) {
    Settings found;
    for (const auto& setting : like)
        found.append({setting.first, session.get(setting.first)});
    return found;
}

// The record of the user's settings lies under the test's own home; it exists only while the proxy
// is switched on.
QString recordPath(const test::TestEnv& env) {
    return env.home() + QStringLiteral("/.local/share/OrvikVPN/system-proxy.state");
}

QString readFile(const QString& path) {
    QFile file(path);
    // A missing file reads as empty, so comparing two reads of a removed record cannot match by
    // accident.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestNativeProxy : public QObject {
    Q_OBJECT
private slots:
    void init() {
        // Each case chooses its desktop and bus; the KDE case sets XDG_CURRENT_DESKTOP itself, and
        // the GNOME cases go through dbus-run-session.
        qunsetenv("XDG_CURRENT_DESKTOP");
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    void noDesktopSettingsIsAnError_data() {
        QTest::addColumn<QString>("enable");
        QTest::addColumn<QString>("answer");
        QTest::newRow("on") << QStringLiteral("1") << kNoSettings;
        QTest::newRow("off") << QStringLiteral("0") << kNoSettings;
        QTest::newRow("unknown switch")
            << QStringLiteral("yes")
            << QStringLiteral("Error: unknown system proxy switch (use \"1\" or \"0\")");
    }

    void noDesktopSettingsIsAnError() {
        QFETCH(QString, enable);
        QFETCH(QString, answer);
        // Its home has no session bus and no desktop is named, so both on and off must fail, and
        // neither they nor cleanProxy leave a record.
        test::TestEnv env; // no session bus in its runtime folder, no desktop named
        QCOMPARE(Dll::setSystemProxy(enable), answer);
        Dll::cleanProxy();
        QVERIFY(!QFile::exists(recordPath(env)));
    }

    void gnomeProxyIsSetAndRestored_data() {
        QTest::addColumn<Settings>("before");
        QTest::newRow("no proxy") << Settings{
            {QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'none'")}};
        QTest::newRow("the user's own proxy") << Settings{
            {QStringLiteral("org.gnome.system.proxy.http host"),
             QStringLiteral("'proxy.corp.test'")},
            {QStringLiteral("org.gnome.system.proxy.http port"), QStringLiteral("3128")},
            {QStringLiteral("org.gnome.system.proxy.socks host"),
             QStringLiteral("'socks.corp.test'")},
            {QStringLiteral("org.gnome.system.proxy.socks port"), QStringLiteral("1080")},
            {QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'manual'")}};
        QTest::newRow("automatic configuration")
            << Settings{{QStringLiteral("org.gnome.system.proxy autoconfig-url"),
                         QStringLiteral("'http://wpad.corp.test/wpad.dat'")},
                        {QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'auto'")}};
    }

    void gnomeProxyIsSetAndRestored() {
        SKIP_WITHOUT_GNOME();
        QFETCH(Settings, before);
        test::TestEnv env;
        GnomeSession session(env);
        QVERIFY(session.started());
        applySettings(session, before);
        const Settings all = listenerSettings();
        // The listener keys' values before switching on, including those the row did not set, so
        // switching off can be checked against all of them.
        const Settings previous = current(session, all);

        QCOMPARE(session.ask(QStringLiteral("SetSystemProxy 1")), QStringLiteral("success"));
        QCOMPARE(current(session, all), all);
        const QString record = readFile(recordPath(env));
        QVERIFY(record.startsWith(QLatin1String("desktop gnome\n")));
        // Switching on again keeps the record of what the user had.
        QCOMPARE(session.ask(QStringLiteral("SetSystemProxy 1")), QStringLiteral("success"));
        QCOMPARE(readFile(recordPath(env)), record);

        QCOMPARE(session.ask(QStringLiteral("SetSystemProxy 0")), QStringLiteral("success"));
        QCOMPARE(current(session, all), previous);
        QCOMPARE(current(session, before), before);
        QVERIFY(!QFile::exists(recordPath(env)));
        // Every disconnect switches off again: a proxy that is not ours stays.
        QCOMPARE(session.ask(QStringLiteral("SetSystemProxy 0")), QStringLiteral("success"));
        QCOMPARE(current(session, before), before);
    }

    void gnomeLeftoverProxyIsRestored_data() {
        QTest::addColumn<bool>("nextRun");
        QTest::addColumn<QString>("command");
        QTest::newRow("CleanProxy of the next run") << true << QStringLiteral("CleanProxy");
        QTest::newRow("StopSingBox") << false << QStringLiteral("StopSingBox");
    }

    void gnomeLeftoverProxyIsRestored() {
        SKIP_WITHOUT_GNOME();
        QFETCH(bool, nextRun);
        QFETCH(QString, command);
        test::TestEnv env;
        const Settings before = {
            {QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'auto'")}};
        auto session = std::make_unique<GnomeSession>(env);
        applySettings(*session, before);
        QCOMPARE(session->ask(QStringLiteral("SetSystemProxy 1")), QStringLiteral("success"));
        if (nextRun) {
            // The run ends without switching off and its guard with it, as after a power cut;
            // the next one cleans up.
            QVERIFY(killGuard(env.workDir()));
            session = std::make_unique<GnomeSession>(env);
            // Still manual, proving nothing was undone when the guard died.
            QCOMPARE(current(*session, before).first().second, QStringLiteral("'manual'"));
        }
        QCOMPARE(session->ask(command), QStringLiteral("done"));
        QCOMPARE(current(*session, before), before);
        QVERIFY(!QFile::exists(recordPath(env)));
    }

    void gnomeListenerProxyWithoutRecordIsSwitchedOff() {
        SKIP_WITHOUT_GNOME();
        test::TestEnv env;
        GnomeSession session(env);
        // Values equal to the listener's with no record: switching off sets mode to none, as no
        // earlier mode is known.
        applySettings(session, listenerSettings()); // left by a run whose record was lost
        QCOMPARE(session.ask(QStringLiteral("SetSystemProxy 0")), QStringLiteral("success"));
        QCOMPARE(session.get(QStringLiteral("org.gnome.system.proxy mode")),
                 QStringLiteral("'none'"));
    }

    void kdeProxyIsSetAndRestored() {
        // Both tools are needed: one reads kioslaverc for the record, the other writes it.
        for (const char* tool : {"kreadconfig5", "kwriteconfig5"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("needs KDE's %1").arg(QString::fromLatin1(tool))));
        }
        test::TestEnv env;
        // Selects the KDE path in the library; init clears it again for the next case.
        qputenv("XDG_CURRENT_DESKTOP", "KDE");
        const QString kioslaverc = env.home() + QStringLiteral("/.config/kioslaverc");
        const QByteArray before = "[Proxy Settings]\nProxy Config Script=http://wpad.corp.test/"
                                  "wpad.dat\nProxyType=2\n";
        {
            // Scoped so the file is closed and flushed before the library reads it.
            QFile file(kioslaverc);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(before);
        }
        QCOMPARE(Dll::setSystemProxy(QStringLiteral("1")), QStringLiteral("success"));
        const QString on = readFile(kioslaverc);
        // KDE stores host and port separated by a space; the ProxyType line changes from 2 to 1
        // while the proxy is on.
        for (const char* line :
             {"ProxyType=1\n", "httpProxy=http://127.0.0.1 12678\n",
              "httpsProxy=http://127.0.0.1 12678\n", "socksProxy=socks://127.0.0.1 12678\n"})
            QVERIFY2(on.contains(QLatin1String(line)), qPrintable(on));
        QCOMPARE(Dll::setSystemProxy(QStringLiteral("0")), QStringLiteral("success"));
        const QString off = readFile(kioslaverc);
        QVERIFY2(off.contains(QLatin1String("ProxyType=2\n")), qPrintable(off));
        QVERIFY2(off.contains(QLatin1String("Proxy Config Script=http://wpad.corp.test/wpad.dat")),
                 qPrintable(off));
        // Switching off restores the type and the script and leaves no listener port anywhere in
        // the file.
        QVERIFY2(!off.contains(QLatin1String("12678")), qPrintable(off));
        QVERIFY(!QFile::exists(recordPath(env)));
    }
};

QTEST_GUILESS_MAIN(TestNativeProxy)
#include "test_native_proxy.moc"
