// The client executable as a user starts it, in a private home and working directory.
#include "platform/installer.h"
#include "test_env.h"
#include "test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <csignal>

namespace {

using orvik::test::readFile;
using orvik::test::writeFile;

const QString kClient = QStringLiteral(ORVIK_CLIENT_BIN);

bool waitFor(const std::function<bool()>& condition, int ms = 15000) {
    return orvik::test::waitFor(condition, ms);
}

void startClient(QProcess& client, const orvik::test::TestEnv& env) {
    client.setWorkingDirectory(env.workDir());
    client.setEnvironment(env.childEnvironment());
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(kClient, {});
    QVERIFY(client.waitForStarted());
}

// The client has passed its start-up once its state asked the library to clean up.
bool clientUp(const orvik::test::TestEnv& env) {
    return waitFor([&] {
        return readFile(env.libWin() + QStringLiteral("/liborvikvpn.log")).contains("CleanProxy");
    });
}

void stop(QProcess& client) {
    client.kill();
    client.waitForFinished(5000);
}

char processState(qint64 pid) {
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close < 0 ? 0 : stat.at(close + 2);
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void secondStartLeavesTheRunningClientsFilesAndExits() {
        orvik::test::TestEnv env(false);
        QProcess first;
        startClient(first, env);
        QVERIFY(clientUp(env));
        QVERIFY(!readFile(env.documents() + QStringLiteral("/orvikvpn.log"))
                     .contains(orvik::platform::kInstallerFileName));

        const QString installer = env.workDir() + QStringLiteral("/update/") +
                                  QLatin1String(orvik::platform::kInstallerFileName);
        QVERIFY(QDir().mkpath(env.workDir() + QStringLiteral("/update")));
        writeFile(installer, "installer");
        writeFile(env.libWin() + QStringLiteral("/sing-box.log"), "engine lines\n");
        writeFile(env.libWin() + QStringLiteral("/liborvikvpn.log"), "library lines\n");
        QProcess second;
        startClient(second, env);
        QVERIFY(second.waitForFinished(15000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // The running client's files are its own: a second start empties and deletes nothing
        // (the installer may be the running client's update on its way).
        QVERIFY(QFile::exists(installer));
        QVERIFY(readFile(env.libWin() + QStringLiteral("/sing-box.log")).contains("engine lines"));
        QVERIFY(
            readFile(env.libWin() + QStringLiteral("/liborvikvpn.log")).contains("library lines"));
        QCOMPARE(first.state(), QProcess::Running);
        stop(first);
    }

    void failedTruncationsAreLoggedAndStartUpGoesOn() {
        orvik::test::TestEnv env(false);
        QFile::remove(env.libWin() + QStringLiteral("/liborvikvpn.so"));
        QFile::link(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_checkonly.so"),
                    env.libWin() + QStringLiteral("/liborvikvpn.so"));
        QProcess client;
        startClient(client, env);
        const QString log = env.documents() + QStringLiteral("/orvikvpn.log");
        QVERIFY(waitFor([&] { return readFile(log).count("Message: Truncate") == 2; }));
        const QByteArray text = readFile(log);
        QVERIFY(text.contains("Message: Truncate dll log error: "));
        QVERIFY(text.contains("Message: Truncate sing log error: "));
        QVERIFY(text.contains("TruncateSingLog"));
        QVERIFY(text.contains("..\r\n"));
        QTest::qWait(300);
        QCOMPARE(client.state(), QProcess::Running);
        stop(client);
    }

    void brokenSettingsFileIsKeptAndClientStartsEmpty() {
        orvik::test::TestEnv env(false);
        const QString folder = env.home() + QStringLiteral("/.local/share/OrvikVPN");
        QDir().mkpath(folder);
        writeFile(folder + QStringLiteral("/orvik_settings.json"), "{ not json");
        QProcess client;
        startClient(client, env);
        QVERIFY(clientUp(env));
        QVERIFY(waitFor([&] {
            return QDir(folder)
                       .entryList({QStringLiteral("orvik_settings.json.broken-*")})
                       .size() == 1;
        }));
        const auto kept = QDir(folder).entryList({QStringLiteral("orvik_settings.json.broken-*")});
        QCOMPARE(readFile(folder + QLatin1Char('/') + kept[0]), QByteArray("{ not json"));
        QTest::qWait(300);
        QCOMPARE(client.state(), QProcess::Running);
        stop(client);
    }

    void killedClientLeavesNoEngine() {
        orvik::test::TestEnv env(false);
        QProcess holder;
        holder.setWorkingDirectory(env.workDir());
        holder.setEnvironment(env.childEnvironment());
        holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        holder.start(QStringLiteral(ORVIK_TEST_BIN_DIR "/engine_holder"), {});
        QVERIFY(holder.waitForReadyRead(20000));
        const qint64 engine = holder.readLine().trimmed().toLongLong();
        QVERIFY(engine > 0);
        QCOMPARE(processState(engine) == 0, false); // running now
        ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
        QVERIFY(holder.waitForFinished(5000));
        // Gone, or a zombie waiting for the process that adopted it to collect it.
        QVERIFY2(waitFor(
                     [&] {
                         const char state = processState(engine);
                         return state == 0 || state == 'Z';
                     },
                     5000),
                 "the engine outlived the killed client");
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
