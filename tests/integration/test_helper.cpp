// The privileged helper as users meet it, in a network namespace made for the test: members of
// its group get a tunnel (the real engine on a TUN interface, the library's routes) that ends
// with their disconnect, with their connection, with a kill of their client and with a restart
// of the helper; everyone else, and every malformed request, gets a clear error and leaves
// nothing behind.
#include "helper_bed.h"
#include "linux/firewall_linux.h"
#include "netns_bed.h"
#include "session_bus.h"
#include "test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using orvik::test::HelperBed;
using orvik::test::NetnsBed;

namespace {

const QString kProbe = QStringLiteral(ORVIK_TEST_BIN_DIR "/helper_probe");
const QString kFakeAuthority = QStringLiteral(ORVIK_TEST_BIN_DIR "/fake_polkit_authority");
const QString kUpdateProbe = QStringLiteral(ORVIK_TEST_BIN_DIR "/update_probe");
const QString kSign = QStringLiteral(ORVIK_SOURCE_DIR "/scripts/sign-installer.sh");

bool runQuietly(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// The tunnel document the client writes in vpn mode, reduced to its interface.
const QByteArray kTunDocument =
    "{\"log\":{\"level\":\"info\",\"output\":\"lib_win/sing-box.log\"},"
    "\"inbounds\":[{\"type\":\"tun\",\"tag\":\"all-in\",\"interface_name\":\"OrvikVPN\","
    "\"address\":[\"172.17.0.1/30\"],\"mtu\":1500,\"stack\":\"system\",\"auto_route\":false,"
    "\"strict_route\":false}],\"outbounds\":[{\"type\":\"direct\",\"tag\":\"direct\"}]}";

// A helper_probe run by one user in the namespace.
class Probe {
public:
    Probe(const HelperBed& bed, const HelperBed::User& user, const QString& workDir) {
        const QStringList command = bed.as(user) + QStringList{kProbe, bed.socketPath()};
        process_.setWorkingDirectory(workDir);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(command.first(), command.mid(1));
        process_.waitForStarted(10000);
    }
    ~Probe() {
        if (process_.state() != QProcess::NotRunning) {
            process_.closeWriteChannel();
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
    }
    QString ask(const QString& command) {
        process_.write(command.toUtf8() + '\n');
        QElapsedTimer waited;
        waited.start();
        while (!process_.canReadLine() && waited.elapsed() < 60000 &&
               process_.state() == QProcess::Running)
            process_.waitForReadyRead(200);
        return process_.canReadLine() ? QString::fromUtf8(process_.readLine()).trimmed()
                                      : QStringLiteral("(probe gave no answer)");
    }
    qint64 pid() const { return process_.processId(); }
    void kill() {
        ::kill(pid_t(process_.processId()), SIGKILL);
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
};

// The engines in the namespace: every process there but the helper and the probes.
QList<int> enginesIn(const QString& ns, const QList<qint64>& known) {
    QList<int> engines;
    for (int pid : NetnsBed::pids(ns)) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (!known.contains(pid) && comm.open(QIODevice::ReadOnly) &&
            comm.readAll().trimmed() == "sing-box")
            engines << pid;
    }
    return engines;
}

// Nothing of a tunnel in the namespace: no route of the library's protocol, no TUN interface,
// no engine.
bool nothingLeft(const QString& ns, const QList<qint64>& known) {
    return NetnsBed::libraryRoutes(ns).isEmpty() &&
           NetnsBed::linkIndex(ns, QStringLiteral("OrvikVPN")) == -1 &&
           enginesIn(ns, known).isEmpty();
}

QString leftovers(const QString& ns, const QList<qint64>& known) {
    QStringList found = NetnsBed::libraryRoutes(ns);
    if (NetnsBed::linkIndex(ns, QStringLiteral("OrvikVPN")) != -1)
        found << QStringLiteral("interface OrvikVPN");
    for (int pid : enginesIn(ns, known))
        found << QStringLiteral("engine %1").arg(pid);
    return found.join(QStringLiteral(", "));
}

// A user's own working folder with lib_win/ and the tunnel document in it.
QString userFolder(const orvik::test::TestEnv& env, const HelperBed::User& user,
                   const QByteArray& document) {
    const QString folder = env.home() + QStringLiteral("/work-") + user.name;
    QDir().mkpath(folder + QStringLiteral("/lib_win"));
    QFile file(folder + QStringLiteral("/lib_win/config.json"));
    if (file.open(QIODevice::WriteOnly))
        file.write(document);
    file.close();
    // The folders above it must let the user through.
    for (QString up = folder; up != QDir::rootPath() && up.startsWith(QDir::tempPath() + '/');
         up = QFileInfo(up).path())
        QFile::setPermissions(up, QFile::permissions(up) | QFileDevice::ExeOther);
    HelperBed::giveTo(folder, user);
    return folder;
}

// Asks for the interface until the engine has opened it; its index or an error text.
QString waitForInterface(Probe& probe) {
    QString answer;
    for (int attempt = 0; attempt < 100; ++attempt) {
        answer = probe.ask(QStringLiteral("raw {\"request\":\"interface\"}"));
        if (!answer.contains(QLatin1String("Error")))
            break;
        QTest::qWait(200);
    }
    return answer;
}

QString resultOf(const QString& answer) {
    const qsizetype start = answer.indexOf(QLatin1String("\"result\":\""));
    if (start < 0)
        return answer;
    const qsizetype from = start + 10;
    return answer.mid(from, answer.indexOf(QLatin1Char('"'), from) - from);
}

} // namespace

class TestHelper : public QObject {
    Q_OBJECT
private slots:
    // Every request a client may send wrongly, and every user who may not ask: each gets its
    // error, the helper goes on serving, and nothing of a tunnel is made.
    void requestsAndRefusals_data() {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");
        const QString startAny = QStringLiteral("{\"request\":\"start\",\"document\":\"{}\"}");
        QTest::newRow("outsider starts") << "outsider"
                                         << "start lib_win/config.json"
                                         << "may not use the Orvik VPN helper";
        QTest::newRow("outsider stops") << "outsider"
                                        << "raw {\"request\":\"stop\"}"
                                        << "may not use the Orvik VPN helper";
        QTest::newRow("not JSON") << "member"
                                  << "raw hello"
                                  << "is not a JSON object";
        QTest::newRow("JSON, not an object") << "member"
                                             << "raw [1,2]"
                                             << "not a JSON object";
        QTest::newRow("nested too deep")
            << "member" << QStringLiteral("raw ") + QString(200, QLatin1Char('['))
            << "nested deeper";
        QTest::newRow("no request named") << "member"
                                          << "raw {\"document\":\"{}\"}"
                                          << "names no request";
        QTest::newRow("unknown request") << "member"
                                         << "raw {\"request\":\"run\",\"path\":\"/bin/sh\"}"
                                         << "unknown request";
        QTest::newRow("oversized request") << "member"
                                           << "big 1200000"
                                           << "larger than";
        QTest::newRow("document not JSON") << "member"
                                           << "start lib_win/not-json"
                                           << "document is not a JSON object";
        QTest::newRow("start without descriptors")
            << "member" << QStringLiteral("raw ") + startAny << "needs the working folder";
        QTest::newRow("descriptors of the wrong kind")
            << "member" << QStringLiteral("fds 2 ") + startAny << "is not a folder";
        QTest::newRow("too many descriptors")
            << "member" << QStringLiteral("fds 6 ") + startAny << "too many descriptors";
        QTest::newRow("redirect without a tunnel")
            << "member"
            << "raw {\"request\":\"redirect\",\"index\":\"1\"}"
            << "no VPN tunnel";
        QTest::newRow("server route without a tunnel")
            << "member"
            << "raw {\"request\":\"server-route\",\"address\":\"10.250.0.1\"}"
            << "no VPN tunnel";
        const QString installAny = QStringLiteral("{\"request\":\"install\"}");
        QTest::newRow("outsider installs") << "outsider" << QStringLiteral("fds 1 ") + installAny
                                           << "may not use the Orvik VPN helper";
        QTest::newRow("install by path")
            << "member"
            << "raw {\"request\":\"install\",\"path\":\"/tmp/update.run\"}"
            << "an open file, not a path";
        QTest::newRow("install of a device")
            << "member" << QStringLiteral("fds 1 ") + installAny << "is not a file";
        QTest::newRow("install with two descriptors")
            << "member" << QStringLiteral("fds 2 ") + installAny << "exactly one open file";
        QTest::newRow("half-way request") << "member"
                                          << "half {\"request\":\"start\",\"document\":\"{\\\"inbou"
                                          << "sent";
    }

    void requestsAndRefusals() {
        SKIP_WITHOUT_HELPER_BED();
        QFETCH(QString, who);
        QFETCH(QString, command);
        QFETCH(QString, expected);
        orvik::test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        HelperBed helper(bed.client());
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const HelperBed::User& user =
            who == QLatin1String("member") ? helper.member() : helper.outsider();
        const QString folder = userFolder(env, user, kTunDocument);
        QFile notJson(folder + QStringLiteral("/lib_win/not-json"));
        QVERIFY(notJson.open(QIODevice::WriteOnly));
        notJson.write("{\"inbounds\": [ this is not JSON");
        notJson.close();
        HelperBed::giveTo(folder, user);

        Probe probe(helper, user, folder);
        const QString answer = probe.ask(command);
        QVERIFY2(answer.contains(expected), qPrintable(answer));
        if (expected != QLatin1String("sent"))
            QVERIFY2(resultOf(answer).startsWith(QLatin1String("Error")), qPrintable(answer));

        // The helper still serves: a member's next question gets its ordinary answer.
        Probe member(helper, helper.member(), folder);
        QCOMPARE(resultOf(member.ask(QStringLiteral("raw {\"request\":\"interface\"}"))),
                 QStringLiteral("Error: no VPN tunnel has been started"));
        const QList<qint64> known{helper.helperPid(), probe.pid(), member.pid()};
        QVERIFY2(nothingLeft(bed.client(), known), qPrintable(leftovers(bed.client(), known)));
    }

    // Users outside the group are let in where polkit's authority says yes for the helper's
    // action, asked about the very process that connected; its other answers, and a member who
    // needs no asking, keep things as they were. The authority is a stand-in on a private bus
    // (no polkitd runs without a system bus and logind); pkcheck, polkit's own client, asks it.
    void askersThroughFakePolkitAuthority_data() {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("served");
        QTest::addColumn<bool>("asked");
        QTest::newRow("outsider, authorized") << "outsider"
                                              << "yes" << true << true;
        QTest::newRow("outsider, not authorized") << "outsider"
                                                  << "no" << false << true;
        QTest::newRow("outsider, only with a password") << "outsider"
                                                        << "challenge" << false << true;
        QTest::newRow("member, authority not asked") << "member"
                                                     << "no" << true << false;
    }

    void askersThroughFakePolkitAuthority() {
        SKIP_WITHOUT_HELPER_BED();
        if (QStandardPaths::findExecutable(QStringLiteral("pkcheck")).isEmpty())
            QSKIP("pkcheck (package polkitd) is not installed");
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon is not installed");
        QFETCH(QString, who);
        QFETCH(QString, answer);
        QFETCH(bool, served);
        QFETCH(bool, asked);
        orvik::test::TestEnv env;
        orvik::test::SessionBus bus(env);
        QVERIFY2(bus.ok(), qPrintable(bus.error()));
        const QString record = env.home() + QStringLiteral("/authority-questions");
        QProcess authority;
        authority.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        authority.start(kFakeAuthority, {bus.address(), answer, record});
        QVERIFY(authority.waitForStarted(10000));
        const auto stopAuthority = qScopeGuard([&authority] {
            authority.kill();
            authority.waitForFinished(5000);
        });
        QVERIFY2(QTest::qWaitFor([&] { return authority.canReadLine(); }, 10000),
                 "the stand-in authority did not come up");
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        HelperBed helper(bed.client(),
                         {QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + bus.address()});
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const HelperBed::User& user =
            who == QLatin1String("member") ? helper.member() : helper.outsider();
        const QString folder = userFolder(env, user, kTunDocument);

        Probe probe(helper, user, folder);
        const QString reply =
            resultOf(probe.ask(QStringLiteral("raw {\"request\":\"interface\"}")));
        // Lockdown closes the whole machine: an outsider is asked about again (on the request's
        // own connection: for the helper, then for lockdown's own action, for which the policy
        // wants an administrator).
        if (served) {
            QCOMPARE(reply, QStringLiteral("Error: no VPN tunnel has been started"));
            QCOMPARE(
                resultOf(probe.ask(QStringLiteral("raw {\"request\":\"lockdown\",\"on\":false}"))),
                QStringLiteral("success"));
        } else
            QVERIFY2(reply.contains(QLatin1String("may not use the Orvik VPN helper")),
                     qPrintable(reply));

        QFile questions(record);
        const QString asked_ = questions.open(QIODevice::ReadOnly)
                                   ? QString::fromUtf8(questions.readAll())
                                   : QString();
        if (!asked) {
            QVERIFY2(asked_.isEmpty(), qPrintable(asked_));
            return;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(probe.pid()));
        QVERIFY(stat.open(QIODevice::ReadOnly));
        const QString statLine = QString::fromLatin1(stat.readAll());
        const QString startTime = statLine.mid(statLine.lastIndexOf(QLatin1Char(')')) + 2)
                                      .split(QLatin1Char(' '))
                                      .value(19);
        const QString subject = QStringLiteral("unix-process pid=%1 start-time=%2 uid=%3 ")
                                    .arg(probe.pid())
                                    .arg(startTime)
                                    .arg(user.uid);
        QCOMPARE(asked_,
                 subject + QStringLiteral("action=vpn.orvik.helper.connect\n") +
                     (served ? subject + QStringLiteral("action=vpn.orvik.helper.connect\n") +
                                   subject + QStringLiteral("action=vpn.orvik.helper.lockdown\n")
                             : QString()));
    }

    // A member's tunnel, set up step by step as the library does it, and each way it ends: all
    // of its routes, its interface and its engine are gone after it.
    void tunnelEnds_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("stop request") << "stop";
        QTest::newRow("connection closed") << "close";
        QTest::newRow("client killed") << "kill";
        QTest::newRow("helper restarted") << "restart";
        QTest::newRow("engine killed") << "engine";
    }

    void tunnelEnds() {
        SKIP_WITHOUT_HELPER_BED();
        QFETCH(QString, how);
        orvik::test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        HelperBed helper(bed.client());
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const QString ns = bed.client();
        const QString folder = userFolder(env, helper.member(), kTunDocument);

        auto client = std::make_unique<Probe>(helper, helper.member(), folder);
        const QString started = client->ask(QStringLiteral("start lib_win/config.json"));
        QCOMPARE(resultOf(started), QStringLiteral("success"));
        const QString index = waitForInterface(*client);
        QVERIFY2(!index.contains(QLatin1String("Error")), qPrintable(index));
        QCOMPARE(resultOf(index),
                 QString::number(NetnsBed::linkIndex(ns, QStringLiteral("OrvikVPN"))));

        // The engine runs as the member, with the network capability alone, in the member's
        // folder, and writes its log there.
        const QList<int> engines = enginesIn(ns, {helper.helperPid(), client->pid()});
        QCOMPARE(engines.size(), 1);
        const QString status = QString::fromUtf8([&] {
            QFile file(QStringLiteral("/proc/%1/status").arg(engines.first()));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }());
        QVERIFY2(status.contains(QStringLiteral("Uid:\t%1\t%1\t%1").arg(helper.member().uid)),
                 qPrintable(status));
        QVERIFY2(status.contains(QLatin1String("CapEff:\t0000000000001000")), qPrintable(status));
        QVERIFY2(status.contains(QLatin1String("CapBnd:\t0000000000001000")), qPrintable(status));
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(engines.first())).canonicalFilePath(),
                 QFileInfo(folder).canonicalFilePath());
        QVERIFY(QTest::qWaitFor([&] {
            return QFileInfo(folder + QStringLiteral("/lib_win/sing-box.log")).size() > 0;
        }));
        QCOMPARE(QFileInfo(folder + QStringLiteral("/lib_win/sing-box.log")).ownerId(),
                 uint(helper.member().uid));

        // Another member may neither take over nor end it, nor start one of their own.
        {
            const QString other = userFolder(env, helper.secondMember(), kTunDocument);
            Probe second(helper, helper.secondMember(), other);
            for (const char* request :
                 {"raw {\"request\":\"stop\"}", "raw {\"request\":\"engine\"}",
                  "raw {\"request\":\"redirect\",\"index\":\"1\"}", "start lib_win/config.json"})
                QVERIFY2(
                    second.ask(QLatin1String(request)).contains(QLatin1String("another user's")),
                    request);
        }

        QCOMPARE(resultOf(client->ask(QStringLiteral("raw {\"request\":\"redirect\",\"index\":\"") +
                                      resultOf(index) + QStringLiteral("\"}"))),
                 QStringLiteral("success"));
        QCOMPARE(resultOf(client->ask(QStringLiteral(
                     "raw {\"request\":\"server-route\",\"address\":\"10.250.0.1\"}"))),
                 QStringLiteral("success"));
        QStringList routes{QStringLiteral("0.0.0.0/1 dev OrvikVPN"),
                           QStringLiteral("10.250.0.1 via 10.200.0.2 dev veth-c"),
                           QStringLiteral("128.0.0.0/1 dev OrvikVPN"),
                           QStringLiteral("unreachable ::/1"),
                           QStringLiteral("unreachable 8000::/1")};
        routes.sort();
        QCOMPARE(NetnsBed::libraryRoutes(ns), routes);
        // Only the tunnel's own interface takes the traffic.
        QVERIFY(client->ask(QStringLiteral("raw {\"request\":\"redirect\",\"index\":\"1\"}"))
                    .contains(QLatin1String("is not the tunnel's")));

        QList<qint64> known{helper.helperPid(), client->pid()};
        QElapsedTimer ending;
        ending.start();
        if (how == QLatin1String("stop")) {
            QCOMPARE(resultOf(client->ask(QStringLiteral("raw {\"request\":\"stop\"}"))),
                     QStringLiteral("success"));
        } else if (how == QLatin1String("close")) {
            QCOMPARE(client->ask(QStringLiteral("close")), QStringLiteral("closed"));
        } else if (how == QLatin1String("kill")) {
            client->kill();
        } else if (how == QLatin1String("restart")) {
            QVERIFY2(helper.restart(), qPrintable(helper.error()));
            known << helper.helperPid();
        } else {
            ::kill(engines.first(), SIGKILL);
        }
        QVERIFY2(QTest::qWaitFor([&] { return nothingLeft(ns, known); }, 10000),
                 qPrintable(leftovers(ns, known)));
        qInfo("tunnel gone %lld ms after the %s", qint64(ending.elapsed()), qPrintable(how));
    }

    // The client's update step run by a member who is not root: the verified installer goes to
    // the helper as an open file, the helper checks it against its own publisher and runs it as
    // root with --silent. Signed by another publisher than the helper's, it is refused there.
    void updateThroughTheHelper_data() {
        QTest::addColumn<QString>("signer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("the helper's publisher") << "publisher"
                                                << "0 --silent";
        QTest::newRow("another publisher") << "other"
                                           << "not signed by the publisher";
    }

    void updateThroughTheHelper() {
        SKIP_WITHOUT_HELPER_BED();
        QFETCH(QString, signer);
        QFETCH(QString, expected);
        orvik::test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        HelperBed helper(bed.client());
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const HelperBed::User& user = helper.member();
        const QString folder = userFolder(env, user, kTunDocument);
        // Publishers in a folder of root's that the user may read.
        const QString keys = env.home() + QStringLiteral("/publishers");
        QVERIFY(QDir().mkpath(keys));
        QFile::setPermissions(keys, QFile::permissions(keys) | QFileDevice::ExeOther);
        for (const char* name : {"publisher", "other"})
            QVERIFY(runQuietly(QStringLiteral("openssl"),
                               {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                QStringLiteral("/CN=") + name, "-keyout",
                                keys + '/' + name + ".key", "-out", keys + '/' + name + ".pem"}));
        for (const char* name : {"publisher.pem", "other.pem"})
            QFile::setPermissions(keys + '/' + name,
                                  QFile::permissions(keys + '/' + name) | QFileDevice::ReadOther);
        QVERIFY2(helper.restartWith({QStringLiteral("--publisher"), keys + "/publisher.pem"}),
                 qPrintable(helper.error()));

        // An installer that notes who ran it and how, where its user cannot write.
        const QString noted = keys + QStringLiteral("/ran");
        const QString script = keys + QStringLiteral("/script");
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho \"$(id -u) $*\" >'" + noted.toUtf8() + "'\n");
        file.close();
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/update")));
        const QString installer = folder + QStringLiteral("/update/update.run");
        QVERIFY(runQuietly(kSign, {script, keys + '/' + signer + ".pem",
                                   keys + '/' + signer + ".key", installer}));
        QVERIFY(HelperBed::giveTo(folder, user));

        // The user's client trusts the signer; the helper trusts only its own publisher.
        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVIK_VPN_HELPER_SOCKET"), helper.socketPath());
        client.setProcessEnvironment(environment);
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.setWorkingDirectory(folder);
        const QStringList command =
            helper.as(user) + QStringList{kUpdateProbe, keys + '/' + signer + ".pem"};
        client.start(command.first(), command.mid(1));
        QVERIFY(client.waitForFinished(120000));
        const QString output = QString::fromUtf8(client.readAll());
        QVERIFY2(output.contains(QLatin1String("done")), qPrintable(output));
        QFile ran(noted);
        if (expected.startsWith(QLatin1Char('0'))) {
            QVERIFY2(ran.open(QIODevice::ReadOnly), qPrintable(output + helper.helperLog()));
            QCOMPARE(QString::fromUtf8(ran.readAll().trimmed()), expected);
        } else {
            QVERIFY2(output.contains(expected), qPrintable(output));
            QVERIFY2(!ran.exists(), "a refused installer ran");
        }
    }

    // A start that asks to fail closed puts the firewall table up before the engine starts: the
    // document's server for the engine's mark, which the engine is given. The table stays when
    // the engine dies, when the client's connection closes or is killed and when the helper
    // restarts; the user's stop takes it away, or leaves the lockdown table (no server) when
    // lockdown is on. The status read tells which.
    void firewallStaysUntilStop_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("lockdown");
        QTest::newRow("stop request") << "stop" << false;
        QTest::newRow("stop request, lockdown on") << "stop" << true;
        QTest::newRow("connection closed") << "close" << false;
        QTest::newRow("client killed") << "kill" << false;
        QTest::newRow("helper restarted") << "restart" << false;
        QTest::newRow("engine killed, lockdown on") << "engine" << true;
    }

    void firewallStaysUntilStop() {
        SKIP_WITHOUT_HELPER_BED();
        QFETCH(QString, how);
        QFETCH(bool, lockdown);
        orvik::test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        HelperBed helper(bed.client());
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const QString state = env.home() + QStringLiteral("/state");
        QVERIFY(QDir().mkpath(state));
        QVERIFY2(helper.restartWith({QStringLiteral("--state-dir"), state}),
                 qPrintable(helper.error()));
        const QString ns = bed.client();
        const auto table = [&ns] {
            NetnsBed::Inside inside(ns);
            return QString::fromStdString(orvikvpn::firewall::listing());
        };
        const QString serverRule =
            QStringLiteral("meta mark 0x4f52564b ip daddr 10.250.0.1 tcp dport 8388 accept");
        QByteArray document = kTunDocument;
        document.replace("\"outbounds\":[{\"type\":\"direct\",\"tag\":\"direct\"}]",
                         "\"outbounds\":[{\"type\":\"direct\",\"tag\":\"direct\"},"
                         "{\"type\":\"shadowsocks\",\"tag\":\"proxy\",\"server\":\"10.250.0.1\","
                         "\"server_port\":8388,\"method\":\"aes-128-gcm\","
                         "\"password\":\"AAAAAAAAAAAAAAAAAAAAAA==\"}]");
        const QString folder = userFolder(env, helper.member(), document);

        auto client = std::make_unique<Probe>(helper, helper.member(), folder);
        if (lockdown)
            QCOMPARE(resultOf(client->ask(QStringLiteral(
                         "raw {\"request\":\"lockdown\",\"on\":true,\"allowLan\":false}"))),
                     QStringLiteral("success"));
        QCOMPARE(resultOf(client->ask(QStringLiteral("start-closed lib_win/config.json"))),
                 QStringLiteral("success"));
        QVERIFY2(table().contains(serverRule), qPrintable(table()));
        QVERIFY2(table().contains(QLatin1String("udp dport 8388 accept")), qPrintable(table()));
        QCOMPARE(table().contains(QLatin1String("ip saddr 10.200.0.0/30 accept")), !lockdown);
        QCOMPARE(client->ask(QStringLiteral("raw {\"request\":\"firewall\"}")),
                 QStringLiteral("{\"allowLan\":%1,\"lockdown\":%2,\"result\":\"success\","
                                "\"table\":true,\"tunnel\":true}")
                     .arg(lockdown ? "false" : "true", lockdown ? "true" : "false"));
        // The engine runs on the document with its mark in it.
        const QList<int> engines = enginesIn(ns, {helper.helperPid(), client->pid()});
        QCOMPARE(engines.size(), 1);
        QFile given(QStringLiteral("/proc/%1/fd/3").arg(engines.first()));
        QVERIFY(given.open(QIODevice::ReadOnly));
        QVERIFY(given.readAll().contains("\"default_mark\":1330796107"));

        QList<qint64> known{helper.helperPid(), client->pid()};
        if (how == QLatin1String("stop")) {
            QCOMPARE(resultOf(client->ask(QStringLiteral("raw {\"request\":\"stop\"}"))),
                     QStringLiteral("success"));
        } else if (how == QLatin1String("close")) {
            QCOMPARE(client->ask(QStringLiteral("close")), QStringLiteral("closed"));
        } else if (how == QLatin1String("kill")) {
            client->kill();
        } else if (how == QLatin1String("restart")) {
            QVERIFY2(helper.restart(), qPrintable(helper.error()));
            known << helper.helperPid();
        } else {
            ::kill(engines.first(), SIGKILL);
        }
        QVERIFY2(QTest::qWaitFor([&] { return nothingLeft(ns, known); }, 10000),
                 qPrintable(leftovers(ns, known)));
        if (how == QLatin1String("stop")) {
            // Gone, or the lockdown table: closed, and no server.
            QCOMPARE(table().isEmpty(), !lockdown);
            QVERIFY2(!table().contains(QLatin1String("meta mark")), qPrintable(table()));
            return;
        }
        // The tunnel's table outlives the engine and the client.
        QVERIFY2(table().contains(serverRule), qPrintable(table()));
        Probe later(helper, helper.member(), folder);
        QCOMPARE(resultOf(later.ask(QStringLiteral("raw {\"request\":\"stop\"}"))),
                 QStringLiteral("success"));
        QCOMPARE(table().isEmpty(), !lockdown);
        if (lockdown) {
            QCOMPARE(
                resultOf(later.ask(QStringLiteral("raw {\"request\":\"lockdown\",\"on\":false}"))),
                QStringLiteral("success"));
            QVERIFY2(table().isEmpty(), qPrintable(table()));
        }
    }

    // The engine's own way to its server passes the table (its sockets carry the mark the helper
    // gave it), and only that way: a program of the user's reaches neither the server's port
    // nor anything else outside. The engine takes a connection on its local proxy inbound and
    // dials the server for it; the server's listener sees it arrive.
    void engineReachesItsServerThroughTheTable() {
        SKIP_WITHOUT_HELPER_BED();
        orvik::test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        HelperBed helper(bed.client());
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        QVERIFY2(helper.restartWith({QStringLiteral("--state-dir"), env.home()}),
                 qPrintable(helper.error()));
        const QString ns = bed.client();
        // The server's port, listened on in the server host.
        int listener = -1;
        {
            NetnsBed::Inside inside(bed.server());
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(8388);
            inet_pton(AF_INET, NetnsBed::kServer4, &address.sin_addr);
            QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
            QVERIFY(::listen(listener, 8) == 0);
        }
        const auto closeListener = qScopeGuard([listener] { ::close(listener); });
        QByteArray document = kTunDocument;
        document.replace("\"strict_route\":false}]",
                         "\"strict_route\":false},{\"type\":\"mixed\",\"tag\":\"local\","
                         "\"listen\":\"127.0.0.1\",\"listen_port\":20808}]");
        document.replace("\"outbounds\":[{\"type\":\"direct\",\"tag\":\"direct\"}]",
                         "\"outbounds\":[{\"type\":\"shadowsocks\",\"tag\":\"proxy\","
                         "\"server\":\"10.250.0.1\",\"server_port\":8388,"
                         "\"method\":\"aes-128-gcm\",\"password\":\"AAAAAAAAAAAAAAAAAAAAAA==\"},"
                         "{\"type\":\"direct\",\"tag\":\"direct\"}]");
        const QString folder = userFolder(env, helper.member(), document);
        Probe client(helper, helper.member(), folder);
        QCOMPARE(resultOf(client.ask(QStringLiteral("start-closed lib_win/config.json"))),
                 QStringLiteral("success"));

        // A TCP connect from the client host: true when it was taken.
        const auto connects = [&ns](const char* address, uint16_t port, int timeoutMs) {
            NetnsBed::Inside inside(ns);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(port);
            inet_pton(AF_INET, address, &target.sin_addr);
            ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
            pollfd waiting{fd, POLLOUT, 0};
            int error = -1;
            socklen_t size = sizeof error;
            if (::poll(&waiting, 1, timeoutMs) == 1)
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            return std::pair<int, int>(error, fd);
        };
        const auto accepted = [listener](int timeoutMs) {
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, timeoutMs) != 1)
                return false;
            const int taken = ::accept(listener, nullptr, nullptr);
            if (taken >= 0)
                ::close(taken);
            return taken >= 0;
        };

        // A program of the user's: refused at once, and nothing arrives at the server.
        {
            const auto [error, fd] = connects(NetnsBed::kServer4, 8388, 3000);
            ::close(fd);
            QVERIFY2(error == ECONNREFUSED, qPrintable(QString::number(error)));
            QVERIFY(!accepted(500));
        }
        // Through the engine: its proxy inbound takes the connection, it dials the server.
        int proxy = -1;
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto [error, fd] = connects("127.0.0.1", 20808, 1000);
                if (error == 0)
                    proxy = fd;
                else
                    ::close(fd);
                return error == 0;
            },
            20000));
        const auto closeProxy = qScopeGuard([&proxy] { ::close(proxy); });
        const QByteArray connect = "CONNECT 10.251.0.1:80 HTTP/1.1\r\nHost: 10.251.0.1:80\r\n\r\n";
        QCOMPARE(::send(proxy, connect.constData(), size_t(connect.size()), MSG_NOSIGNAL),
                 ssize_t(connect.size()));
        QVERIFY2(accepted(10000), qPrintable(helper.helperLog()));
    }

    // A thousand starts and stops in a row leave the helper serving and nothing behind.
    void manyStartsAndStops() {
        SKIP_WITHOUT_HELPER_BED();
        orvik::test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        HelperBed helper(bed.client());
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const QString folder = userFolder(env, helper.member(), kTunDocument);
        Probe client(helper, helper.member(), folder);
        for (int round = 0; round < 1000; ++round) {
            const QString started = client.ask(QStringLiteral("start lib_win/config.json"));
            QVERIFY2(resultOf(started) == QLatin1String("success"),
                     qPrintable(QStringLiteral("round %1: %2\n%3")
                                    .arg(round)
                                    .arg(started, helper.helperLog().right(2000))));
            const QString stopped = client.ask(QStringLiteral("raw {\"request\":\"stop\"}"));
            QVERIFY2(resultOf(stopped) == QLatin1String("success"),
                     qPrintable(QStringLiteral("round %1: %2\n%3")
                                    .arg(round)
                                    .arg(stopped, helper.helperLog().right(2000))));
        }
        const QList<qint64> known{helper.helperPid(), client.pid()};
        QVERIFY2(QTest::qWaitFor([&] { return nothingLeft(bed.client(), known); }, 10000),
                 qPrintable(leftovers(bed.client(), known)));
    }
};

QTEST_GUILESS_MAIN(TestHelper)
#include "test_helper.moc"
