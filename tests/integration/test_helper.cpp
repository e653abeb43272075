// The privileged helper as users meet it, in a network namespace made for the test: members of
// its group get a tunnel (the real engine on a TUN interface, the library's routes) that ends
// with their disconnect, with their connection, with a kill of their client and with a restart
// of the helper; everyone else, and every malformed request, gets a clear error and leaves
// nothing behind. The engine starts only on the documents the client writes, composed by the
// helper: what else a member sends is refused and changes nothing of the system.
#include "engine/engine_document.h"
#include "engine/engine_in_use.h"
#include "helper_bed.h"
#include "linux/firewall_linux.h"
#include "linux/helper_policy.h"
#include "netns_bed.h"
#include "session_bus.h"
#include "test_env.h"
#include "tunnel_documents.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using orvik::test::HelperBed;
using orvik::test::NetnsBed;

namespace {

const QString kProbe = QStringLiteral(ORVIK_TEST_BIN_DIR "/helper_probe");
const QString kNativeProbe = QStringLiteral(ORVIK_TEST_BIN_DIR "/native_probe");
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

// The same tunnel with the engine routing by itself (the hidden-DNS form): its policy rules, its
// routing table and the IPv6 "unreachable" rule of a tunnel without IPv6.
QByteArray routingDocument() {
    return QByteArray(kTunDocument)
        .replace("\"auto_route\":false,\"strict_route\":false",
                 "\"auto_route\":true,\"strict_route\":true");
}

// The policy rules of both families there, one "family: rule" line each, sorted.
QStringList rulesIn(const QString& ns) {
    QStringList found;
    for (const char* family : {"-4", "-6"}) {
        const NetnsBed::Result shown =
            NetnsBed::ip(ns, {QString::fromLatin1(family), QStringLiteral("rule")});
        for (const QByteArray& line : shown.output.split('\n'))
            if (!line.trimmed().isEmpty())
                found << QLatin1String(family) + QStringLiteral(": ") +
                             QString::fromUtf8(line.trimmed())
                                 .replace(QLatin1Char('\t'), QLatin1Char(' '));
    }
    found.sort();
    return found;
}

// The rules of the engine's range (the helper's) there.
QStringList engineRulesIn(const QString& ns) {
    QStringList found;
    for (const QString& rule : rulesIn(ns)) {
        // "-4: 9079: from all ..."
        const uint priority = rule.mid(4).section(QLatin1Char(':'), 0, 0).toUInt();
        if (priority >= orvikvpn::policy::kRuleFirst && priority <= orvikvpn::policy::kRuleLast)
            found << rule;
    }
    return found;
}

// The routes of the engine's table (the helper's) there, both families.
QStringList engineTableIn(const QString& ns) {
    QStringList found;
    for (const char* family : {"-4", "-6"}) {
        const NetnsBed::Result shown = NetnsBed::ip(
            ns, {QString::fromLatin1(family), QStringLiteral("route"), QStringLiteral("show"),
                 QStringLiteral("table"), QString::number(orvikvpn::policy::kRouteTable)});
        for (const QByteArray& line : shown.output.split('\n'))
            if (!line.trimmed().isEmpty())
                found << QString::fromUtf8(line.trimmed());
    }
    return found;
}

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
        post(command);
        return take();
    }
    // A command whose answer is taken later.
    void post(const QString& command) { process_.write(command.toUtf8() + '\n'); }
    // Whether the answer to a posted command has come (without waiting for it).
    bool answered() {
        process_.waitForReadyRead(0);
        return process_.canReadLine();
    }
    QString take() {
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
// no engine, no rule of the engine's range, no route of its table.
bool nothingLeft(const QString& ns, const QList<qint64>& known) {
    return NetnsBed::libraryRoutes(ns).isEmpty() &&
           NetnsBed::linkIndex(ns, QStringLiteral("OrvikVPN")) == -1 &&
           enginesIn(ns, known).isEmpty() && engineRulesIn(ns).isEmpty() &&
           engineTableIn(ns).isEmpty();
}

QString leftovers(const QString& ns, const QList<qint64>& known) {
    QStringList found = NetnsBed::libraryRoutes(ns);
    if (NetnsBed::linkIndex(ns, QStringLiteral("OrvikVPN")) != -1)
        found << QStringLiteral("interface OrvikVPN");
    for (int pid : enginesIn(ns, known))
        found << QStringLiteral("engine %1").arg(pid);
    found << engineRulesIn(ns) << engineTableIn(ns);
    return found.join(QStringLiteral(", "));
}

// The document the engine was started on (its descriptor 3, as root reads it).
nlohmann::json engineDocumentOf(int pid) {
    QFile file(QStringLiteral("/proc/%1/fd/3").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return nlohmann::json();
    return nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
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

// The machine's shared memory (in-memory files among it), in kB.
qint64 sharedMemoryKb() {
    QFile info(QStringLiteral("/proc/meminfo"));
    if (!info.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : info.readAll().split('\n')) {
        if (line.startsWith("Shmem:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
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
        QTest::newRow("server route by a name")
            << "member"
            << "raw {\"request\":\"server-route\",\"address\":\"vpn.example.com\"}"
            << "takes an IP address, not a name";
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
    // needs no asking, keep things as they were. Installing an update is an action of its own
    // (administrators'), asked besides. A process that has ended by the time polkit answers is
    // not the one polkit was asked about: it is refused whatever the answer. The authority is a
    // stand-in on a private bus (no polkitd runs without a system bus and logind); pkcheck,
    // polkit's own client, asks it.
    void askersThroughFakePolkitAuthority_data() {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("answers");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("actions");
        const QString interface = QStringLiteral("raw {\"request\":\"interface\"}");
        const QString served = QStringLiteral("Error: no VPN tunnel has been started");
        const QString refused = QStringLiteral("may not use the Orvik VPN helper");
        const QStringList connect{QStringLiteral("vpn.orvik.helper.connect")};
        QTest::newRow("outsider, authorized") << "outsider"
                                              << "yes" << interface << served << connect;
        QTest::newRow("outsider, not authorized") << "outsider"
                                                  << "no" << interface << refused << connect;
        QTest::newRow("outsider, only with a password")
            << "outsider"
            << "challenge" << interface << refused << connect;
        QTest::newRow("member, authority not asked")
            << "member"
            << "no" << interface << served << QStringList();
        QTest::newRow("outsider may connect, installing is administrators'")
            << "outsider"
            << "vpn.orvik.helper.connect=yes,*=no"
            << "file lib_win/config.json {\"request\":\"install\"}"
            << "may not install updates"
            << QStringList{connect.first(), QStringLiteral("vpn.orvik.helper.install")};
        const QString lockdown = QStringLiteral("raw {\"request\":\"lockdown\",\"on\":false}");
        const QStringList lockdownActions{connect.first(),
                                          QStringLiteral("vpn.orvik.helper.lockdown")};
        QTest::newRow("outsider may connect, lockdown is administrators'")
            << "outsider"
            << "vpn.orvik.helper.connect=yes,*=no" << lockdown << "may not change lockdown"
            << lockdownActions;
        QTest::newRow("outsider allowed lockdown")
            << "outsider"
            << "yes" << lockdown << "success" << lockdownActions;
        QTest::newRow("member changes lockdown unasked")
            << "member"
            << "no" << lockdown << "success" << QStringList();
        QTest::newRow("outsider's process ended before polkit's yes")
            << "outsider"
            << "late" << QStringLiteral("gone {\"request\":\"interface\"}") << refused << connect;
    }

    void askersThroughFakePolkitAuthority() {
        SKIP_WITHOUT_HELPER_BED();
        if (QStandardPaths::findExecutable(QStringLiteral("pkcheck")).isEmpty())
            QSKIP("pkcheck (package polkitd) is not installed");
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon is not installed");
        QFETCH(QString, who);
        QFETCH(QString, answers);
        QFETCH(QString, command);
        QFETCH(QString, expected);
        QFETCH(QStringList, actions);
        orvik::test::TestEnv env;
        orvik::test::SessionBus bus(env);
        QVERIFY2(bus.ok(), qPrintable(bus.error()));
        const QString record = env.home() + QStringLiteral("/authority-questions");
        QProcess authority;
        authority.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        authority.start(kFakeAuthority, {bus.address(), answers, record});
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
        const QString reply = probe.ask(command);
        QVERIFY2(resultOf(reply).contains(expected), qPrintable(reply));
        // The process asked about: the probe, or the child that connected for it and ended.
        const bool gone = command.startsWith(QLatin1String("gone"));
        const qint64 asker =
            gone ? reply.section(QLatin1Char(' '), 0, 0).toLongLong() : probe.pid();
        if (gone)
            QVERIFY2(helper.helperLog().contains(
                         QLatin1String("its process ended while polkit was asked")),
                     qPrintable(helper.helperLog()));

        QFile questions(record);
        const QString asked = questions.open(QIODevice::ReadOnly)
                                  ? QString::fromUtf8(questions.readAll())
                                  : QString();
        if (actions.isEmpty()) {
            QVERIFY2(asked.isEmpty(), qPrintable(asked));
            return;
        }
        // The start time polkit was told: the probe's (still running), or that of the child,
        // gone by now (polkit compares it itself).
        QString startTime;
        if (!gone) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(asker));
            QVERIFY(stat.open(QIODevice::ReadOnly));
            const QString statLine = QString::fromLatin1(stat.readAll());
            startTime = statLine.mid(statLine.lastIndexOf(QLatin1Char(')')) + 2)
                            .split(QLatin1Char(' '))
                            .value(19);
        } else {
            startTime =
                asked.section(QLatin1String("start-time="), 1, 1).section(QLatin1Char(' '), 0, 0);
            QVERIFY2(startTime.toULongLong() > 0, qPrintable(asked));
        }
        QString wanted;
        for (const QString& action : actions)
            wanted += QStringLiteral("unix-process pid=%1 start-time=%2 uid=%3 action=%4\n")
                          .arg(asker)
                          .arg(startTime)
                          .arg(user.uid)
                          .arg(action);
        QCOMPARE(asked, wanted);
    }

    // No user holds up the others. Each row is an attack on the helper's loop; while it goes on,
    // a member's request and root's stop get their answers, and the attacker gets a clear
    // refusal. What each took is printed.
    void noUserHoldsUpTheOthers_data() {
        QTest::addColumn<QString>("attack");
        QTest::newRow("outsider opens 64 connections and sends nothing") << "hold";
        QTest::newRow("half a request, then nothing") << "half";
        QTest::newRow("install of a 2 GiB sparse file") << "sparse";
        QTest::newRow("server route by a name") << "name";
        QTest::newRow("polkit never answers three outsiders (fake authority)") << "polkit";
    }

    void noUserHoldsUpTheOthers() {
        SKIP_WITHOUT_HELPER_BED();
        QFETCH(QString, attack);
        const bool polkit = attack == QLatin1String("polkit");
        const bool waits = polkit || attack == QLatin1String("half");
        if (polkit && (QStandardPaths::findExecutable(QStringLiteral("pkcheck")).isEmpty() ||
                       QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()))
            QSKIP("pkcheck (package polkitd) and dbus-daemon are needed");
        orvik::test::TestEnv env;
        orvik::test::SessionBus bus(env);
        QVERIFY2(bus.ok(), qPrintable(bus.error()));
        // A polkit that never answers, for the polkit row; the others have none.
        const QString questions = env.home() + QStringLiteral("/questions");
        QProcess authority;
        const auto stopAuthority = qScopeGuard([&authority] {
            if (authority.state() != QProcess::NotRunning) {
                authority.kill();
                authority.waitForFinished(5000);
            }
        });
        QStringList helperEnvironment;
        if (polkit) {
            authority.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            authority.start(kFakeAuthority, {bus.address(), QStringLiteral("never"), questions});
            QVERIFY(authority.waitForStarted(10000));
            QVERIFY2(QTest::qWaitFor([&] { return authority.canReadLine(); }, 10000),
                     "the stand-in authority did not come up");
            helperEnvironment << QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + bus.address();
        }
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        HelperBed helper(bed.client(), helperEnvironment);
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const QString folder = userFolder(env, helper.member(), kTunDocument);
        const QString outsiderFolder = userFolder(env, helper.outsider(), kTunDocument);

        // The attack begins.
        std::vector<std::unique_ptr<Probe>> attackers;
        const auto attacker = [&](const HelperBed::User& user, const QString& where,
                                  const QString& command) {
            attackers.push_back(std::make_unique<Probe>(helper, user, where));
            attackers.back()->post(command);
            return attackers.back().get();
        };
        QElapsedTimer attackTime;
        attackTime.start();
        const qint64 sharedBefore = sharedMemoryKb();
        QString attackAnswer;
        if (attack == QLatin1String("hold")) {
            attackAnswer =
                attacker(helper.outsider(), outsiderFolder, QStringLiteral("hold 64"))->take();
            QVERIFY2(attackAnswer.startsWith(QLatin1String("4 kept, 60 refused")),
                     qPrintable(attackAnswer));
            QVERIFY2(attackAnswer.contains(QLatin1String("waiting to be let in already")),
                     qPrintable(attackAnswer));
        } else if (attack == QLatin1String("half")) {
            attacker(helper.member(), folder,
                     QStringLiteral("late {\"request\":\"start\",\"document\":\"{\\\"inbou"));
        } else if (attack == QLatin1String("sparse")) {
            QFile sparse(folder + QStringLiteral("/update-big.run"));
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            QVERIFY(sparse.resize(qint64(2) << 30));
            sparse.close();
            HelperBed::giveTo(sparse.fileName(), helper.member());
            attackAnswer = attacker(helper.member(), folder,
                                    QStringLiteral("file update-big.run {\"request\":\"install\"}"))
                               ->take();
            QVERIFY2(resultOf(attackAnswer)
                         .contains(QLatin1String("the installer is larger than 268435456 bytes")),
                     qPrintable(attackAnswer));
        } else if (attack == QLatin1String("name")) {
            attackAnswer = attacker(helper.member(), folder,
                                    QStringLiteral("raw {\"request\":\"server-route\",\"address\":"
                                                   "\"vpn.example.invalid\"}"))
                               ->take();
            QVERIFY2(
                resultOf(attackAnswer).contains(QLatin1String("takes an IP address, not a name")),
                qPrintable(attackAnswer));
        } else {
            for (int i = 0; i < 3; ++i)
                attacker(helper.outsider(), outsiderFolder,
                         QStringLiteral("raw {\"request\":\"interface\"}"));
            // The three questions are under way.
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             QFile asked(questions);
                             return asked.open(QIODevice::ReadOnly) &&
                                    asked.readAll().count('\n') == 3;
                         },
                         10000),
                     "polkit was not asked three times");
        }
        const qint64 sharedAfter = sharedMemoryKb();
        const qint64 attackMs = attackTime.elapsed();

        // Meanwhile a member and root are served.
        const HelperBed::User root{QStringLiteral("root"), 0, 0};
        QElapsedTimer served;
        served.start();
        Probe member(helper, helper.member(), folder);
        QCOMPARE(resultOf(member.ask(QStringLiteral("raw {\"request\":\"interface\"}"))),
                 QStringLiteral("Error: no VPN tunnel has been started"));
        const qint64 memberMs = served.restart();
        Probe administrator(helper, root, folder);
        QCOMPARE(resultOf(administrator.ask(QStringLiteral("raw {\"request\":\"stop\"}"))),
                 QStringLiteral("success"));
        const qint64 rootMs = served.elapsed();
        // Before the waiting attackers have their answers.
        for (const auto& each : attackers) {
            if (waits)
                QVERIFY2(!each->answered(), "an attacker was answered before the others");
        }

        // The waiting attackers' end: refused in clear words once their time is up.
        if (attack == QLatin1String("half")) {
            attackAnswer = attackers.front()->take();
            QVERIFY2(attackAnswer.contains(QLatin1String("no whole request came within 10 s")),
                     qPrintable(attackAnswer));
        } else if (polkit) {
            for (const auto& each : attackers) {
                attackAnswer = each->take();
                QVERIFY2(attackAnswer.contains(QLatin1String("may not use the Orvik VPN helper")),
                         qPrintable(attackAnswer));
            }
            QVERIFY2(helper.helperLog().contains(QLatin1String("polkit did not answer within")),
                     qPrintable(helper.helperLog()));
        }
        qInfo("%s: the member waited %lld ms, root %lld ms; the attacker's answer after %lld ms: "
              "%s; shared memory %lld kB before, %lld kB after",
              qPrintable(attack), memberMs, rootMs, waits ? qint64(attackTime.elapsed()) : attackMs,
              qPrintable(resultOf(attackAnswer).left(160)), sharedBefore, sharedAfter);
    }

    // A member's tunnel, set up step by step as the library does it, and each way it ends: all
    // of its routes, its interface and its engine are gone after it, and with an engine that
    // routes by itself its policy rules (both families) and its routing table as well, also when
    // the engine could not tidy up (stopped, killed, its helper killed).
    void tunnelEnds_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("engineRoutes");
        QTest::newRow("stop request") << "stop" << false;
        QTest::newRow("end request (a restart)") << "end" << false;
        QTest::newRow("connection closed") << "close" << false;
        QTest::newRow("client killed") << "kill" << false;
        QTest::newRow("helper restarted") << "restart" << false;
        QTest::newRow("engine killed") << "engine" << false;
        QTest::newRow("engine routing: stop request") << "stop" << true;
        QTest::newRow("engine routing: engine stopped, connection closed") << "stopped" << true;
        QTest::newRow("engine routing: helper restarted") << "restart" << true;
        QTest::newRow("engine routing: engine killed") << "engine" << true;
    }

    void tunnelEnds() {
        SKIP_WITHOUT_HELPER_BED();
        QFETCH(QString, how);
        QFETCH(bool, engineRoutes);
        orvik::test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        HelperBed helper(bed.client());
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const QString ns = bed.client();
        const QStringList rulesBefore = rulesIn(ns);
        const QString folder =
            userFolder(env, helper.member(), engineRoutes ? routingDocument() : kTunDocument);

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

        // It runs on the helper's composition of the document: the helper's tunnel, table, rule
        // range and mark.
        const nlohmann::json document = engineDocumentOf(engines.first());
        QVERIFY2(document.is_object(), "the engine's document cannot be read");
        const nlohmann::json& tun = document["inbounds"][0];
        QCOMPARE(tun.value("interface_name", ""), std::string("OrvikVPN"));
        QCOMPARE(tun.value("iproute2_rule_index", 0u), orvikvpn::policy::kRuleFirst);
        QCOMPARE(tun.value("iproute2_table_index", 0u), orvikvpn::policy::kRouteTable);
        QCOMPARE(tun.value("auto_route", !engineRoutes), engineRoutes);
        QCOMPARE(document["route"].value("default_mark", 0u), orvikvpn::policy::kEngineMark);
        if (engineRoutes) {
            // The engine's own rules are there (IPv6 refused by one of them), in the helper's
            // range only, and its table routes into the tunnel.
            QVERIFY2(QTest::qWaitFor([&] { return !engineRulesIn(ns).isEmpty(); }, 10000),
                     qPrintable(rulesIn(ns).join('\n')));
            QVERIFY2(engineRulesIn(ns).join('\n').contains(QLatin1String("-6: ")) &&
                         engineRulesIn(ns).join('\n').contains(QLatin1String("unreachable")),
                     qPrintable(engineRulesIn(ns).join('\n')));
            QStringList added = rulesIn(ns);
            for (const QString& rule : rulesBefore)
                added.removeOne(rule);
            QCOMPARE(added, engineRulesIn(ns));
            QVERIFY2(!engineTableIn(ns).isEmpty(), "the engine's table is empty");
        }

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
        // The library, run by the member, asks for a server's route by address: it resolves a
        // name in its own process first (the helper takes no names).
        {
            QProcess library;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("ORVIK_VPN_HELPER_SOCKET"), helper.socketPath());
            library.setProcessEnvironment(environment);
            library.setWorkingDirectory(folder);
            const QStringList command = helper.as(helper.member()) + QStringList{kNativeProbe};
            library.start(command.first(), command.mid(1));
            QVERIFY(library.waitForStarted(10000));
            library.write("CreatePingRoute localhost\n");
            library.closeWriteChannel();
            QVERIFY(library.waitForFinished(30000));
            QCOMPARE(QString::fromUtf8(library.readAllStandardOutput()).trimmed(),
                     QStringLiteral("success"));
            QVERIFY2(helper.helperLog().contains(QLatin1String("127.0.0.1 is local")),
                     qPrintable(helper.helperLog()));
            QVERIFY2(!helper.helperLog().contains(QLatin1String("not a name")),
                     qPrintable(helper.helperLog()));
        }
        // Only the tunnel's own interface takes the traffic.
        QVERIFY(client->ask(QStringLiteral("raw {\"request\":\"redirect\",\"index\":\"1\"}"))
                    .contains(QLatin1String("is not the tunnel's")));

        QList<qint64> known{helper.helperPid(), client->pid()};
        QElapsedTimer ending;
        ending.start();
        if (how == QLatin1String("stop")) {
            QCOMPARE(resultOf(client->ask(QStringLiteral("raw {\"request\":\"stop\"}"))),
                     QStringLiteral("success"));
        } else if (how == QLatin1String("end")) {
            QCOMPARE(resultOf(client->ask(QStringLiteral("raw {\"request\":\"end\"}"))),
                     QStringLiteral("success"));
        } else if (how == QLatin1String("close")) {
            QCOMPARE(client->ask(QStringLiteral("close")), QStringLiteral("closed"));
        } else if (how == QLatin1String("kill")) {
            client->kill();
        } else if (how == QLatin1String("restart")) {
            QVERIFY2(helper.restart(), qPrintable(helper.error()));
            known << helper.helperPid();
        } else if (how == QLatin1String("stopped")) {
            // A stopped engine never handles a request to end: the helper kills it.
            ::kill(engines.first(), SIGSTOP);
            QCOMPARE(client->ask(QStringLiteral("close")), QStringLiteral("closed"));
        } else {
            ::kill(engines.first(), SIGKILL);
        }
        QVERIFY2(QTest::qWaitFor([&] { return nothingLeft(ns, known); }, 10000),
                 qPrintable(leftovers(ns, known)));
        qInfo("tunnel gone %lld ms after the %s", qint64(ending.elapsed()), qPrintable(how));
        QCOMPARE(rulesIn(ns), rulesBefore);
    }

    // What the engine could do to the system with the network capability beyond the client's
    // tunnel, asked for by a member: each is refused with the member it names, nothing of the
    // system changes (rules of both families, another user's TUN device) and nothing is left.
    void onlyTheClientsDocuments_data() {
        QTest::addColumn<QString>("pointer"); // where in the tunnel document
        QTest::addColumn<QString>("value");   // JSON put there
        QTest::addColumn<QString>("device");  // a persistent TUN device of the second member
        QTest::addColumn<QString>("expected");
        QTest::newRow("rule range over the system's rules")
            << "/inbounds/0/iproute2_rule_index"
            << "32760"
            << ""
            << "inbounds[0].iproute2_rule_index is not allowed";
        QTest::newRow("another user's TUN device") << "/inbounds/0/interface_name"
                                                   << "\"orvikother\""
                                                   << "orvikother"
                                                   << "inbounds[0].interface_name must be";
        QTest::newRow("the tunnel's name taken by another user's device")
            << ""
            << ""
            << "OrvikVPN"
            << "a network interface named OrvikVPN exists already";
        QTest::newRow("other users' traffic") << "/inbounds/0/include_uid"
                                              << "[0]"
                                              << ""
                                              << "inbounds[0].include_uid is not allowed";
        QTest::newRow("auto redirect") << "/inbounds/0/auto_redirect"
                                       << "true"
                                       << ""
                                       << "inbounds[0].auto_redirect is not allowed";
        QTest::newRow("bridge outbound") << "/outbounds/0"
                                         << R"({"type":"bridge","tag":"direct"})"
                                         << ""
                                         << "outbounds[0].type must be one of";
        QTest::newRow("mark on an outbound") << "/outbounds/0/routing_mark"
                                             << "1"
                                             << ""
                                             << "outbounds[0].routing_mark is not allowed";
        QTest::newRow("the engine's mark") << "/route/default_mark"
                                           << "1"
                                           << ""
                                           << "route.default_mark is not allowed";
    }

    void onlyTheClientsDocuments() {
        SKIP_WITHOUT_HELPER_BED();
        QFETCH(QString, pointer);
        QFETCH(QString, value);
        QFETCH(QString, device);
        QFETCH(QString, expected);
        orvik::test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        HelperBed helper(bed.client());
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const QString ns = bed.client();
        int deviceIndex = -1;
        if (!device.isEmpty()) {
            const NetnsBed::Result made = NetnsBed::ip(
                ns, {QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"), device,
                     QStringLiteral("mode"), QStringLiteral("tun"), QStringLiteral("user"),
                     QString::number(helper.secondMember().uid)});
            QVERIFY2(made.exitCode == 0, made.errors.constData());
            deviceIndex = NetnsBed::linkIndex(ns, device);
            QVERIFY(deviceIndex > 0);
        }
        const auto removeDevice = qScopeGuard([&] {
            if (!device.isEmpty())
                NetnsBed::ip(ns, {QStringLiteral("link"), QStringLiteral("delete"), device});
        });
        nlohmann::json document = nlohmann::json::parse(routingDocument().toStdString());
        if (!pointer.isEmpty())
            document[nlohmann::json::json_pointer(pointer.toStdString())] =
                nlohmann::json::parse(value.toStdString());
        const QString folder =
            userFolder(env, helper.member(), QByteArray::fromStdString(document.dump()));
        const QStringList rulesBefore = rulesIn(ns);

        Probe client(helper, helper.member(), folder);
        const QString answer = resultOf(client.ask(QStringLiteral("start lib_win/config.json")));
        QVERIFY2(answer.startsWith(QLatin1String("Error: ")), qPrintable(answer));
        QVERIFY2(answer.contains(expected), qPrintable(answer));
        QCOMPARE(rulesIn(ns), rulesBefore);
        const QList<qint64> known{helper.helperPid(), client.pid()};
        QVERIFY2(enginesIn(ns, known).isEmpty(), "an engine runs");
        if (!device.isEmpty()) {
            // The other user's device is as it was: still there, still theirs to open.
            QCOMPARE(NetnsBed::linkIndex(ns, device), deviceIndex);
            NetnsBed::ip(ns, {QStringLiteral("link"), QStringLiteral("delete"), device});
        }
        QVERIFY2(QTest::qWaitFor([&] { return nothingLeft(ns, known); }, 10000),
                 qPrintable(leftovers(ns, known)));
    }

    // Every tunnel document the generator writes, as the client hands it over for each engine
    // line it drives, starts the helper's engine of that line: its interface comes up, and a
    // stop leaves nothing. The 1.11 line runs where its build is (scripts/build-engine.sh
    // --compat), with a copy of the helper beside it as the package would install them.
    void generatorDocumentsStart_data() {
        QTest::addColumn<QString>("engine");
        QTest::newRow("pinned engine, translated") << QString();
        QTest::newRow("1.11, as written")
            << QStringLiteral(ORVIK_SOURCE_DIR "/.cache/engine-1.11/sing-box");
    }

    void generatorDocumentsStart() {
        SKIP_WITHOUT_HELPER_BED();
        QFETCH(QString, engine);
        orvik::test::TestEnv env;
        // An engine of another line sits in a root-owned folder with a copy of the helper.
        QTemporaryDir installed;
        QString program;
        if (!engine.isEmpty()) {
            if (!QFileInfo(engine).isExecutable())
                QSKIP(qPrintable(QStringLiteral("no sing-box 1.11 build at ") + engine));
            program = installed.path() + QStringLiteral("/orvik-vpn-helper");
            QVERIFY(QFile::copy(orvik::test::TestEnv::buildLibWin() +
                                    QStringLiteral("/orvik-vpn-helper"),
                                program));
            QVERIFY(QFile::copy(engine, installed.path() + QStringLiteral("/sing-box")));
            for (const QString& file : {program, installed.path() + QStringLiteral("/sing-box")})
                QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::ExeOther |
                                                QFileDevice::ReadOther);
            QFile::setPermissions(installed.path(),
                                  QFile::permissions(installed.path()) | QFileDevice::ExeOther);
        }
        QProcess versionRun;
        versionRun.start(engine.isEmpty()
                             ? orvik::test::TestEnv::buildLibWin() + QStringLiteral("/sing-box")
                             : engine,
                         {QStringLiteral("version")});
        QVERIFY(versionRun.waitForFinished(30000));
        const auto version =
            orvik::parseEngineVersion(versionRun.readAllStandardOutput().toStdString());
        QVERIFY(version);
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        HelperBed helper(bed.client(), {}, program);
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const QString ns = bed.client();
        const QStringList rulesBefore = rulesIn(ns);
        for (const QString& generated : orvik::test::tunnelDocuments()) {
            const QString sent = orvik::engineDocument(generated, *version).value();
            const QString folder = userFolder(env, helper.member(), sent.toUtf8());
            Probe client(helper, helper.member(), folder);
            const QString started = client.ask(QStringLiteral("start lib_win/config.json"));
            QVERIFY2(resultOf(started) == QLatin1String("success"),
                     qPrintable(started + QLatin1Char('\n') + sent));
            const QString index = waitForInterface(client);
            QVERIFY2(!index.contains(QLatin1String("Error")),
                     qPrintable(index + QLatin1Char('\n') + sent + QLatin1Char('\n') +
                                helper.helperLog().right(2000)));
            QCOMPARE(resultOf(client.ask(QStringLiteral("raw {\"request\":\"stop\"}"))),
                     QStringLiteral("success"));
            const QList<qint64> known{helper.helperPid(), client.pid()};
            QVERIFY2(QTest::qWaitFor([&] { return nothingLeft(ns, known); }, 10000),
                     qPrintable(leftovers(ns, known)));
            QCOMPARE(rulesIn(ns), rulesBefore);
        }
    }

    // The client's update step run by a member who is not root: the verified installer goes to
    // the helper as an open file, the helper checks it against its own publisher and against the
    // installed version (the build's, for a helper that no package installed) and runs it as
    // root with --silent. Signed by another publisher than the helper's, of an older or the same
    // version, or while another user's tunnel is up (an update would end it), it is refused.
    void updateThroughTheHelper_data() {
        QTest::addColumn<QString>("signer");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("othersTunnel");
        QTest::addColumn<QString>("expected");
        const QString installed = QStringLiteral(ORVIK_PROJECT_VERSION);
        QTest::newRow("newer, the helper's publisher") << "publisher"
                                                       << "99.0" << false << "0 --silent";
        QTest::newRow("another publisher") << "other"
                                           << "99.0" << false << "not signed by the publisher";
        QTest::newRow("older version")
            << "publisher"
            << "1.0" << false
            << QStringLiteral("its version 1.0 is not newer than the installed version ") +
                   installed;
        QTest::newRow("the same version")
            << "publisher" << installed << false
            << QStringLiteral("its version %1 is not newer than the installed version %1")
                   .arg(installed);
        QTest::newRow("another user's tunnel is up")
            << "publisher"
            << "99.0" << true << "another user's VPN tunnel is up on this machine";
    }

    void updateThroughTheHelper() {
        SKIP_WITHOUT_HELPER_BED();
        QFETCH(QString, signer);
        QFETCH(QString, version);
        QFETCH(bool, othersTunnel);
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
        file.write("#!/bin/sh\nversion='" + version.toUtf8() + "'\necho \"$(id -u) $*\" >'" +
                   noted.toUtf8() + "'\n");
        file.close();
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/update")));
        const QString installer = folder + QStringLiteral("/update/update.run");
        QVERIFY(runQuietly(kSign, {script, keys + '/' + signer + ".pem",
                                   keys + '/' + signer + ".key", installer}));
        QVERIFY(HelperBed::giveTo(folder, user));
        std::unique_ptr<Probe> other;
        if (othersTunnel) {
            const QString otherFolder = userFolder(env, helper.secondMember(), kTunDocument);
            other = std::make_unique<Probe>(helper, helper.secondMember(), otherFolder);
            QCOMPARE(resultOf(other->ask(QStringLiteral("start lib_win/config.json"))),
                     QStringLiteral("success"));
        }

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
        // Through the engine: a connection routed into the tunnel interface is taken by the
        // engine, which dials the server (its first outbound) with its mark.
        QVERIFY(QTest::qWaitFor(
            [&] { return NetnsBed::linkIndex(ns, QStringLiteral("OrvikVPN")) > 0; }, 20000));
        const NetnsBed::Result routed =
            NetnsBed::ip(ns, {QStringLiteral("route"), QStringLiteral("add"),
                              QString::fromLatin1(NetnsBed::kWeb4) + QStringLiteral("/32"),
                              QStringLiteral("dev"), QStringLiteral("OrvikVPN")});
        QVERIFY2(routed.exitCode == 0, routed.errors.constData());
        const auto [error, proxy] = connects(NetnsBed::kWeb4, 80, 10000);
        const auto closeProxy = qScopeGuard([proxy] { ::close(proxy); });
        QVERIFY2(error == 0, qPrintable(QString::number(error)));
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

    // {"request":"measure-ways"}: what is no IP address, port and tcp or udp, and more than
    // 4096 ways, are refused and change nothing; good ways go into the lockdown table up, are
    // kept in the state folder, and are in the table a helper started again puts up.
    void measureWaysRequest() {
        SKIP_WITHOUT_HELPER_BED();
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
        const QString folder = userFolder(env, helper.member(), kTunDocument);
        auto client = std::make_unique<Probe>(helper, helper.member(), folder);
        QCOMPARE(
            resultOf(client->ask(QStringLiteral("raw {\"request\":\"lockdown\",\"on\":true}"))),
            QStringLiteral("success"));
        const QString before = table();
        QVERIFY2(before.contains(QLatin1String("policy drop")), qPrintable(before));

        QString many;
        for (int i = 0; i <= 4096; ++i)
            many += QStringLiteral("%1{\"address\":\"10.251.%2.%3\",\"port\":443,"
                                   "\"protocol\":\"tcp\"}")
                        .arg(i ? QStringLiteral(",") : QString())
                        .arg(i / 250)
                        .arg(i % 250 + 1);
        const QStringList refused = {
            QStringLiteral("{\"address\":\"vless.orvik.test\",\"port\":443,\"protocol\":\"tcp\"}"),
            QStringLiteral("{\"address\":\"10.250.0.1/24\",\"port\":443,\"protocol\":\"tcp\"}"),
            QStringLiteral("{\"address\":\"10.250.0.1\",\"port\":0,\"protocol\":\"tcp\"}"),
            QStringLiteral("{\"address\":\"10.250.0.1\",\"port\":65536,\"protocol\":\"udp\"}"),
            QStringLiteral("{\"address\":\"10.250.0.1\",\"port\":443,\"protocol\":\"icmp\"}"),
            QStringLiteral("{\"address\":\"10.250.0.1\",\"port\":\"443\",\"protocol\":\"tcp\"}"),
            QStringLiteral("\"10.250.0.1:443\""),
            many,
        };
        for (const QString& ways : refused) {
            const QString answer = resultOf(client->ask(
                QStringLiteral("raw {\"request\":\"measure-ways\",\"ways\":[%1]}").arg(ways)));
            QVERIFY2(answer.startsWith(QLatin1String("Error")), qPrintable(ways.left(200)));
        }
        QVERIFY(
            resultOf(client->ask(QStringLiteral("raw {\"request\":\"measure-ways\",\"ways\":{}}")))
                .startsWith(QLatin1String("Error")));
        QCOMPARE(table(), before);
        QVERIFY(!QFile::exists(state + QStringLiteral("/measure")));

        const QString good =
            QStringLiteral("raw {\"request\":\"measure-ways\",\"ways\":["
                           "{\"address\":\"10.250.0.1\",\"port\":443,\"protocol\":\"tcp\"},"
                           "{\"address\":\"10.250.0.1\",\"port\":443,\"protocol\":\"tcp\"},"
                           "{\"address\":\"fd00:250:0::1\",\"port\":8388,\"protocol\":\"udp\"}]}");
        QCOMPARE(resultOf(client->ask(good)), QStringLiteral("success"));
        const QStringList rules = {
            QStringLiteral("\t\tip daddr 10.250.0.1 tcp dport 443 accept\n"),
            QStringLiteral("\t\tip6 daddr fd00:250::1 udp dport 8388 accept\n")};
        for (const QString& rule : rules)
            QVERIFY2(table().count(rule) == 1, qPrintable(table()));
        QFileInfo kept(state + QStringLiteral("/measure"));
        QVERIFY(kept.exists());
        QCOMPARE(kept.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions());

        // A helper started again, whose table is rebuilt (the user's stop with lockdown on puts
        // lockdown's table up anew): the ways come back from the state folder.
        client.reset();
        {
            NetnsBed::Inside inside(ns);
            QCOMPARE(orvikvpn::firewall::remove(), std::string("success"));
        }
        QVERIFY2(helper.restartWith({QStringLiteral("--state-dir"), state}),
                 qPrintable(helper.error()));
        client = std::make_unique<Probe>(helper, helper.member(), folder);
        QVERIFY2(table().contains(QLatin1String("policy drop")), qPrintable(table()));
        for (const QString& rule : rules)
            QVERIFY2(table().count(rule) == 1, qPrintable(table()));
        QCOMPARE(resultOf(client->ask(QStringLiteral("raw {\"request\":\"stop\"}"))),
                 QStringLiteral("success"));
        for (const QString& rule : rules)
            QVERIFY2(table().count(rule) == 1, qPrintable(table()));
        QCOMPARE(
            resultOf(client->ask(QStringLiteral("raw {\"request\":\"lockdown\",\"on\":false}"))),
            QStringLiteral("success"));
        QCOMPARE(table(), QString());
    }
};

QTEST_GUILESS_MAIN(TestHelper)
#include "test_helper.moc"
