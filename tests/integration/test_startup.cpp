// The client executable as a user starts it, in a private home and working directory.
#include "platform/installer.h"
#include "test_env.h"
#include "test_util.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <sys/stat.h>

namespace {

using orvik::test::readFile;
using orvik::test::writeFile;

// The path is fixed at build time through ORVIK_CLIENT_BIN; every start through startClient runs
// it with no arguments.
const QString kClient = QStringLiteral(ORVIK_CLIENT_BIN);

// Forwards to the shared helper with a 15-second default, so call sites that pass only the
// condition share one limit; killedClientLeavesNoEngine passes its own 5000 ms.
bool waitFor(const std::function<bool()>& condition, int ms = 15000) {
    return orvik::test::waitFor(condition, ms);
}

// Only stderr is forwarded to the test's own output; stdout stays in the QProcess buffer. A failed
// QVERIFY here returns from this helper, not from the calling test.
void startClient(QProcess& client, const orvik::test::TestEnv& env) {
    client.setWorkingDirectory(env.workDir());
    client.setEnvironment(env.childEnvironment());
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(kClient, {});
    QVERIFY(client.waitForStarted());
}

// The client has passed its start-up once its state asked the library to clean up.
bool clientUp(const orvik::test::TestEnv& env) {
    // The log is read again on each check, so a line appended after the client started still
    // counts, and any line containing CleanProxy is enough.
    return waitFor([&] {
        return readFile(env.libWin() + QStringLiteral("/liborvikvpn.log")).contains("CleanProxy");
    });
}

// kill() sends SIGKILL, so the client runs none of its own shutdown code; this is teardown only,
// unlike the stop-signal test. The result of the 5-second wait is not checked.
void stop(QProcess& client) {
    client.kill();
    client.waitForFinished(5000);
}

// Every file below a folder, with its size and modification time (links not followed).
QStringList listing(const QString& folder) {
    // Directories are listed too, with their own size and time, so a file created and then deleted
    // inside a subfolder still changes the result through that subfolder's time. QDir::System also
    // lists broken links. A folder that is missing or empty gives an empty list.
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        entries << info.filePath() + QLatin1Char(' ') + QString::number(info.size()) +
                       QLatin1Char(' ') + QString::number(info.lastModified().toMSecsSinceEpoch());
    }
    // Sorting makes two listings comparable regardless of the order the iterator returned entries
    // in.
    entries.sort();
    return entries;
}

int modeOf(const QString& path) {
    struct stat info {};
    // lstat reports a link's own mode rather than its target's, and the 07777 mask keeps the
    // permission, setuid, setgid and sticky bits; a folder made with mode 0700 gives 448, which
    // compares equal to 0700. A path that cannot be stat'ed gives -1.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777)
                                                                    : -1;
}

char processState(qint64 pid) {
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name in /proc/<pid>/stat is in parentheses and may itself contain ')' or spaces,
    // so the last ')' is used; for "812 (sing-box) S 1 ..." the character two past it is 'S'. An
    // empty read has no ')' and gives 0, which the tests treat as the process being gone.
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
        // This is checked before the installer file is written below, so the first client's own
        // start-up must not have named it.
        QVERIFY(!readFile(env.documents() + QStringLiteral("/orvikvpn.log"))
                     .contains(orvik::platform::kInstallerFileName));

        // The installer and both logs are written only after the first client is up, so they exist
        // when the second start runs.
        const QString installer = env.workDir() + QStringLiteral("/update/") +
                                  QLatin1String(orvik::platform::kInstallerFileName);
        QVERIFY(QDir().mkpath(env.workDir() + QStringLiteral("/update")));
        writeFile(installer, "installer");
        writeFile(env.libWin() + QStringLiteral("/sing-box.log"), "engine lines\n");
        writeFile(env.libWin() + QStringLiteral("/liborvikvpn.log"), "library lines\n");
        QProcess second;
        startClient(second, env);
        // The second start must end by itself with a normal exit and code 0, within 15 seconds.
        QVERIFY(second.waitForFinished(15000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // The running client's files are its own: a second start empties and deletes nothing
        // (the installer may be the running client's update on its way).
        QVERIFY(QFile::exists(installer));
        QVERIFY(readFile(env.libWin() + QStringLiteral("/sing-box.log")).contains("engine lines"));
        QVERIFY(
            readFile(env.libWin() + QStringLiteral("/liborvikvpn.log")).contains("library lines"));
        // The first client still running shows that the second start did not stop it.
        QCOMPARE(first.state(), QProcess::Running);
        stop(first);
    }

    void failedTruncationsAreLoggedAndStartUpGoesOn() {
        orvik::test::TestEnv env(false);
        // The library is swapped for a link to the checkonly fake before the client starts, so the
        // client loads the fake.
        QFile::remove(env.libWin() + QStringLiteral("/liborvikvpn.so"));
        QFile::link(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_checkonly.so"),
                    env.libWin() + QStringLiteral("/liborvikvpn.so"));
        QProcess client;
        startClient(client, env);
        const QString log = env.documents() + QStringLiteral("/orvikvpn.log");
        // Waits for exactly two Truncate messages: the two checked below, one for the library log
        // and one for the engine log.
        QVERIFY(waitFor([&] { return readFile(log).count("Message: Truncate") == 2; }));
        const QByteArray text = readFile(log);
        QVERIFY(text.contains("Message: Truncate dll log error: "));
        QVERIFY(text.contains("Message: Truncate sing log error: "));
        QVERIFY(text.contains("TruncateSingLog"));
        QVERIFY(text.contains("..\r\n"));
        // The pause lets a failure that happens shortly after the truncation messages show up as a
        // stopped process in the check below.
        QTest::qWait(300);
        QCOMPARE(client.state(), QProcess::Running);
        stop(client);
    }

    void brokenSettingsFileIsKeptAndClientStartsEmpty() {
        orvik::test::TestEnv env(false);
        const QString folder = env.home() + QStringLiteral("/.local/share/OrvikVPN");
        QDir().mkpath(folder);
        // Text that is not valid JSON, written where the client looks for its settings before it
        // starts.
        writeFile(folder + QStringLiteral("/orvik_settings.json"), "{ not json");
        QProcess client;
        startClient(client, env);
        QVERIFY(clientUp(env));
        // Exactly one backup must appear; the text after broken- is not checked, only that the
        // name matches the pattern.
        QVERIFY(waitFor([&] {
            return QDir(folder)
                       .entryList({QStringLiteral("orvik_settings.json.broken-*")})
                       .size() == 1;
        }));
        const auto kept = QDir(folder).entryList({QStringLiteral("orvik_settings.json.broken-*")});
        // kept[0] exists because the wait above already required exactly one match, and the backup
        // must hold the original bytes unchanged.
        QCOMPARE(readFile(folder + QLatin1Char('/') + kept[0]), QByteArray("{ not json"));
        QTest::qWait(300);
        QCOMPARE(client.state(), QProcess::Running);
        stop(client);
    }

    // Logout, shutdown and a kill ask with a signal; the client ends as its Quit does: the
    // connection undone first, then a normal end. A connection document a killed run left (it
    // holds the server's credentials) is gone once the client is up.
    void stopSignalsEndTheClientAsQuitDoes_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void stopSignalsEndTheClientAsQuitDoes() {
        QFETCH(int, signal);
        orvik::test::TestEnv env(false);
        // Written before start to stand for a document that a killed run left behind; the check
        // after start-up requires it to be gone.
        writeFile(env.libWin() + QStringLiteral("/config.json"), "{\"left\":\"by a killed run\"}");
        QProcess client;
        startClient(client, env);
        QVERIFY(clientUp(env));
        QVERIFY(!QFile::exists(env.libWin() + QStringLiteral("/config.json")));
        ::kill(static_cast<pid_t>(client.processId()), signal);
        QVERIFY(client.waitForFinished(10000));
        // QProcess reports a process ended by an unhandled signal as CrashExit, so NormalExit with
        // code 0 means the client handled the signal and exited by itself.
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        // The library log must show the system proxy being switched off before the process ended.
        QVERIFY(readFile(env.libWin() + QStringLiteral("/liborvikvpn.log"))
                    .contains("SetSystemProxy 0"));
    }

    // Started from a folder of the user's (as a menu launcher or a terminal starts it), the
    // client and the tool find the engine and the library beside their executable and keep
    // their files in the user's state folder; the start folder and the folder of the engine
    // stay as they were.
    void startedElsewhereKeepsItsFilesInTheUserFolder_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("xdgStateHome");
        const QStringList none;
        const QStringList list{QStringLiteral("list")};
        // The first two rows run the client with no arguments; the last two run the tool with
        // list, which exits by itself.
        QTest::newRow("window, XDG_STATE_HOME") << kClient << none << true;
        QTest::newRow("window, default folder") << kClient << none << false;
        QTest::newRow("tool, XDG_STATE_HOME") << QStringLiteral(ORVIK_CLI_BIN) << list << true;
        QTest::newRow("tool, default folder") << QStringLiteral(ORVIK_CLI_BIN) << list << false;
    }

    void startedElsewhereKeepsItsFilesInTheUserFolder() {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(bool, xdgStateHome);
        orvik::test::TestEnv env(false);
        const QString startFolder = env.home() + QStringLiteral("/somewhere");
        QVERIFY(QDir().mkpath(startFolder));
        // The engine folder is listed before the run so that any file the program adds or changes
        // there makes the later comparison fail.
        const QString engineFolder = orvik::test::TestEnv::buildLibWin();
        const QStringList engineFolderBefore = listing(engineFolder);
        // Must match where the program puts its state: $XDG_STATE_HOME/orvik-vpn when that
        // variable is set, ~/.local/state/orvik-vpn otherwise.
        const QString stateFolder = xdgStateHome
                                        ? env.home() + QStringLiteral("/state/orvik-vpn")
                                        : env.home() + QStringLiteral("/.local/state/orvik-vpn");

        QStringList environment = env.childEnvironment();
        // Any inherited XDG_STATE_HOME is dropped so the default-folder rows really run without
        // it.
        environment.removeIf([](const QString& entry) {
            return entry.startsWith(QLatin1String("XDG_STATE_HOME="));
        });
        if (xdgStateHome)
            environment << QStringLiteral("XDG_STATE_HOME=") + env.home() +
                               QStringLiteral("/state");
        QProcess process;
        process.setWorkingDirectory(startFolder);
        process.setEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
        QVERIFY(process.waitForStarted());
        // An empty argument list means the client, which keeps running, so start-up is detected by
        // CleanProxy in the state folder's log; the tool is instead waited on until it exits.
        if (arguments.isEmpty()) {
            QVERIFY2(waitFor([&] {
                         return readFile(stateFolder + QStringLiteral("/lib_win/liborvikvpn.log"))
                             .contains("CleanProxy");
                     }),
                     "the client did not come up in its state folder");
            QCOMPARE(process.state(), QProcess::Running);
            stop(process);
        } else {
            QVERIFY(process.waitForFinished(30000));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
        }

        // The start folder was created empty, so any entry here is a file the program left in its
        // working directory.
        QCOMPARE(listing(startFolder), QStringList());
        QCOMPARE(listing(engineFolder), engineFolderBefore);
        QCOMPARE(modeOf(stateFolder), 0700);
        QCOMPARE(modeOf(stateFolder + QStringLiteral("/lib_win")), 0700);
        // Both must be links, and canonicalFilePath resolves links on both sides, so the check
        // still holds when the engine folder path itself goes through a link.
        for (const char* name : {"liborvikvpn.so", "sing-box"}) {
            const QFileInfo link(stateFolder + QStringLiteral("/lib_win/") + QLatin1String(name));
            QVERIFY2(link.isSymLink(), name);
            QCOMPARE(link.canonicalFilePath(),
                     QFileInfo(engineFolder + QLatin1Char('/') + QLatin1String(name))
                         .canonicalFilePath());
        }
    }

    // A state folder that is not the user's own (a link planted in its place) is not used.
    void plantedStateFolderIsRefused() {
        orvik::test::TestEnv env(false);
        const QString elsewhere = env.home() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(env.home() + QStringLiteral("/state")));
        // orvik-vpn under XDG_STATE_HOME is a link to another folder instead of a folder of its
        // own.
        QVERIFY(QFile::link(elsewhere, env.home() + QStringLiteral("/state/orvik-vpn")));
        QStringList environment = env.childEnvironment();
        environment << QStringLiteral("XDG_STATE_HOME=") + env.home() + QStringLiteral("/state");
        QProcess tool;
        tool.setWorkingDirectory(env.home());
        tool.setEnvironment(environment);
        // No channel mode is set here, so stderr is captured and can be searched below.
        tool.start(QStringLiteral(ORVIK_CLI_BIN), {QStringLiteral("list")});
        QVERIFY(tool.waitForFinished(30000));
        // Exit code 1 with the reason on stderr, and nothing written into the link's target.
        QCOMPARE(tool.exitCode(), 1);
        QVERIFY2(tool.readAllStandardError().contains("cannot start"), "no reason given");
        QCOMPARE(listing(elsewhere), QStringList());
    }

    void killedClientLeavesNoEngine() {
        orvik::test::TestEnv env(false);
        QProcess holder;
        holder.setWorkingDirectory(env.workDir());
        holder.setEnvironment(env.childEnvironment());
        holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The helper prints the engine's process id as its first line of output.
        holder.start(QStringLiteral(ORVIK_TEST_BIN_DIR "/engine_holder"), {});
        QVERIFY(holder.waitForReadyRead(20000));
        const qint64 engine = holder.readLine().trimmed().toLongLong();
        QVERIFY(engine > 0);
        // A nonzero state only means /proc still has an entry for the id, so the engine has been
        // started.
        QCOMPARE(processState(engine) == 0, false); // running now
        ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
        QVERIFY(holder.waitForFinished(5000));
        // Gone, or a zombie waiting for the process that adopted it to collect it.
        QVERIFY2(waitFor(
                     [&] {
                         // A zombie has already finished and waits only to be collected, so it
                         // counts as gone.
                         const char state = processState(engine);
                         return state == 0 || state == 'Z';
                     },
                     5000),
                 "the engine outlived the killed client");
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
