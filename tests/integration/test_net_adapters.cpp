// Stale tunnel devices. The Windows method runs "PowerShell.exe" from PATH; here a stand-in
// script of that name records its arguments and answers as each case needs. On Linux the
// kernel removes the engine's tunnel with the engine's process, which the last case shows
// with the real engine in a network namespace of its own.
#include "engine/engine_in_use.h"
#include "engine/get_config.h"
#include "engine/net_adapters.h"
#include "engine/sing_box_process.h"
#include "ground/log.h"
#include "keys/vless_static.h"
#include "test_env.h"
#include "test_util.h"
#include "vpn_test_servers.h"

#include <QCoroTask>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>

using namespace orvik;

namespace {

using orvik::test::readFile;
using orvik::test::writeFile;

// The command texts as Windows must receive them, each the one argument of PowerShell.exe.
const QString kCount = QStringLiteral(
    R"ps((Get-PnpDevice | Where-Object { $_.Name -match "sing-tun Tunnel" -and $_.Status -eq "Unknown"}).Count)ps");
const QString kDelete = QStringLiteral(
    R"ps(foreach ($dev in (Get-PnpDevice | Where-Object { $_.Name -match "sing-tun Tunnel" -and $_.Status -eq "Unknown" })) { Start-Process pnputil -ArgumentList "/remove-device", "$($dev.InstanceId)" -NoNewWindow -Wait})ps");

// Records its arguments (count, then each one NUL-terminated) and its process id, then acts
// as the file "mode" says.
const QByteArray kStandIn = R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "$#" > "$dir/argc"
for a in "$@"; do printf '%s\0' "$a"; done > "$dir/argv"
echo $$ > "$dir/pid"
case "$(cat "$dir/mode")" in
  answer) cat "$dir/out"; cat "$dir/err" >&2 ;;
  hang) exec sleep 60 ;;
  slow) sleep 1; echo done > "$dir/finished" ;;
esac
)sh";

// Returns the whole current log file. The tests take its size before a call and look only at what
// was appended after it.
QString logText() {
    return QString::fromUtf8(readFile(Log::currentFile()));
}

} // namespace

class TestNetAdapters : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> env_;
    QTemporaryDir bin_;
    QByteArray oldPath_;

    QString standIn(const QString& name) const { return bin_.path() + QLatin1Char('/') + name; }

    // The argv file holds each argument followed by a NUL byte, so splitting leaves an empty piece
    // after the last one. For example, "a\0b\0" splits into a, b and "", and dropping the last
    // piece gives a and b.
    QStringList recordedArguments() const {
        QStringList arguments;
        for (const QByteArray& part : readFile(standIn(QStringLiteral("argv"))).split('\0'))
            arguments << QString::fromUtf8(part);
        arguments.removeLast(); // after the last terminator
        return arguments;
    }

private slots:
    // Written once and made owner-executable so a PATH lookup finds it. The Linux default method
    // is asserted before any test changes it.
    void initTestCase() {
        env_ = std::make_unique<test::TestEnv>();
        Log::reset();
        Log::initFile();
        writeFile(standIn(QStringLiteral("PowerShell.exe")), kStandIn);
        QFile::setPermissions(standIn(QStringLiteral("PowerShell.exe")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner);
        oldPath_ = qgetenv("PATH");
        qputenv("PATH", bin_.path().toUtf8() + ':' + oldPath_);
        QCOMPARE(NetAdapters::method(), NetAdapters::Method::none); // the Linux default
    }

    void cleanupTestCase() {
        qputenv("PATH", oldPath_);
        NetAdapters::setMethod(NetAdapters::Method::none);
    }

    void init() {
        NetAdapters::setMethod(NetAdapters::Method::powerShell);
        for (const char* name : {"argc", "argv", "pid", "finished", "out", "err"})
            QFile::remove(standIn(QString::fromLatin1(name)));
    }

    void standInPowerShellCount_data() {
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("logged");
        QTest::newRow("three") << QByteArray("3\r\n") << QByteArray() << 3 << QString();
        QTest::newRow("none, white space around")
            << QByteArray("  0 \n") << QByteArray() << 0 << QString();
        QTest::newRow("not a number")
            << QByteArray("Get-PnpDevice : not recognized\r\n") << QByteArray("failure text") << 0
            << "Received quantity unknown adapters process error: failure text";
        QTest::newRow("no output") << QByteArray() << QByteArray() << 0
                                   << "Received quantity unknown adapters process error: ";
    }

    void standInPowerShellCount() {
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        QFETCH(int, expected);
        QFETCH(QString, logged);
        writeFile(standIn(QStringLiteral("mode")), "answer");
        writeFile(standIn(QStringLiteral("out")), out);
        writeFile(standIn(QStringLiteral("err")), err);
        const qsizetype logBefore = logText().size();
        QCOMPARE(QCoro::waitFor(NetAdapters::getQuantityUnknowns()), expected);
        // "1" shows the whole command reached PowerShell.exe as a single argument, not split on
        // its spaces.
        QCOMPARE(readFile(standIn(QStringLiteral("argc"))), QByteArray("1\n"));
        QCOMPARE(recordedArguments(), QStringList{kCount});
        const QString newLog = logText().mid(logBefore);
        if (logged.isEmpty())
            QVERIFY2(newLog.isEmpty(), qPrintable(newLog));
        else
            QVERIFY2(newLog.contains(logged), qPrintable(newLog));
    }

    void standInPowerShellDeleteWaitsForTheRemoval() {
        writeFile(standIn(QStringLiteral("mode")), "slow");
        QCoro::waitFor(NetAdapters::deleteUnknowns());
        QVERIFY(QFile::exists(standIn(QStringLiteral("finished"))));
        QCOMPARE(readFile(standIn(QStringLiteral("argc"))), QByteArray("1\n"));
        QCOMPARE(recordedArguments(), QStringList{kDelete});
    }

    // A count that does not end within 5 seconds gives 0 after its log line; the hanging
    // process is ended rather than left behind.
    void standInPowerShellHangingCountTimesOut() {
        writeFile(standIn(QStringLiteral("mode")), "hang");
        // The hang mode uses exec, so sleep keeps the shell's pid ($$) that the pid file records.
        QCOMPARE(QCoro::waitFor(NetAdapters::getQuantityUnknowns()), 0);
        QVERIFY(logText().endsWith(
            QLatin1String("It takes too long to get the number of unknown adapters!.\r\n")));
        const pid_t pid = readFile(standIn(QStringLiteral("pid"))).trimmed().toInt();
        QVERIFY(pid > 0);
        // Signal 0 only tests whether the process exists. ESRCH means it is gone and was reaped,
        // so it was not left running or as a zombie.
        QVERIFY(::kill(pid, 0) == -1 && errno == ESRCH);
    }

    void powerShellMissing() {
        QTemporaryDir empty;
        // PATH names only an empty directory, so PowerShell.exe cannot start. Each call must then
        // log its own error line, and the count must be 0.
        qputenv("PATH", empty.path().toUtf8());
        QCOMPARE(QCoro::waitFor(NetAdapters::getQuantityUnknowns()), 0);
        QVERIFY2(logText().contains(QLatin1String("Received quantity unknown adapters error: ")),
                 qPrintable(logText()));
        QCoro::waitFor(NetAdapters::deleteUnknowns());
        QVERIFY(logText().contains(QLatin1String("Delete unknown adapters error: ")));
        qputenv("PATH", bin_.path().toUtf8() + ':' + oldPath_);
    }

    void linuxHasNothingToDo() {
        NetAdapters::setMethod(NetAdapters::Method::none);
        writeFile(standIn(QStringLiteral("mode")), "answer");
        writeFile(standIn(QStringLiteral("out")), "5\n");
        QCOMPARE(QCoro::waitFor(NetAdapters::getQuantityUnknowns()), 0);
        QCoro::waitFor(NetAdapters::deleteUnknowns());
        QVERIFY(!QFile::exists(standIn(QStringLiteral("argc")))); // nothing was run
    }

    // Why Linux has nothing to remove: the engine's tunnel "OrvikVPN" is not persistent, and
    // it is gone as soon as the engine is killed. Runs in a network namespace of its own.
    void kernelRemovesEngineTunnelWithItsProcess_data() {
        QTest::addColumn<bool>("dnsHidden");
        QTest::newRow("plain DNS") << false;
        QTest::newRow("hidden DNS") << true;
    }

    void kernelRemovesEngineTunnelWithItsProcess() {
        QFETCH(bool, dnsHidden);
        QProcess probe;
        // A trial unshare tells whether this host can make a network namespace. If it cannot, the
        // case is skipped instead of failing.
        probe.start(QStringLiteral("unshare"), {"--net", "--", "true"});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
            QSKIP("cannot make a network namespace here (needs root and unshare)");

        VlessStatic location(QStringLiteral("vless://..."));
        // The server is a closed local port. The script only looks at the OrvikVPN link, never at
        // a connection through it.
        location.server = QStringLiteral("127.0.0.1");
        location.serverPort = test::VpnTestServers::closedPort();
        location.uuid = QStringLiteral("0b7f2a8e-1c3d-4e5f-9a6b-7c8d9e0f1a2b");
        location.serverName = QStringLiteral("reality.test");
        location.publicKey = QStringLiteral("By3VRsR5N_vaMBY_p6V2GXonkqcBYoiNwJaY3Y6kElI");
        location.shortId = QStringLiteral("0123abcd");
        location.fingerprint = QStringLiteral("chrome");
        // The engine's real configuration for the row's DNS mode, written where the script's "run
        // -c lib_win/config.json" reads it.
        writeFile(QStringLiteral("lib_win/config.json"),
                  EngineInUse::prepare(GetConfig::vless(location, dnsHidden, std::nullopt))
                      .value()
                      .toUtf8());
        // The script brings loopback up, starts the engine in the background, and waits up to 10 s
        // for OrvikVPN. It prints the link's details, or exits 2 with the engine's errors. Then it
        // kills the engine with SIGKILL, so no cleanup code can run, waits up to 5 s, and prints
        // "gone" or "still there".
        const QString script = QStringLiteral(R"sh(
ip link set lo up
%1 run -c lib_win/config.json 2>engine.err &
engine=$!
i=0
while [ $i -lt 100 ] && ! ip link show OrvikVPN >/dev/null 2>&1; do sleep 0.1; i=$((i+1)); done
ip -d link show OrvikVPN || { echo "never created"; cat engine.err; exit 2; }
kill -9 $engine
wait $engine
i=0
while [ $i -lt 50 ] && ip link show OrvikVPN >/dev/null 2>&1; do sleep 0.1; i=$((i+1)); done
ip link show OrvikVPN >/dev/null 2>&1 && echo "still there" || echo "gone"
)sh")
                                   .arg(SingBoxProcess::executablePath());
        // Standard error is merged into the output, so any failure message shows the engine's
        // complaints along with the script's lines.
        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStringLiteral("unshare"), {"--net", "--", "sh", "-c", script});
        QVERIFY(run.waitForFinished(60000));
        const QString output = QString::fromUtf8(run.readAll());
        QVERIFY2(run.exitCode() == 0, qPrintable(output));
        // "persist off" in ip -d's TUN details means the device is not persistent. The kernel
        // deletes such a device once the file descriptors of the process holding it are closed, as
        // they are when it dies.
        QVERIFY2(output.contains(QLatin1String("persist off")), qPrintable(output));
        QVERIFY2(output.trimmed().endsWith(QLatin1String("gone")), qPrintable(output));
    }
};

// Runs on a QCoreApplication. QCoro::waitFor and QProcess need an event loop, but no GUI.
QTEST_GUILESS_MAIN(TestNetAdapters)
#include "test_net_adapters.moc"
