// orvik-vpn-cli connecting for real, run as a user runs it: real VPN servers (the pinned
// engine), a real HTTPS subscription server, an IP-echo server, the real native library.
// vpn mode runs the tool on the client host of a network-namespace test bed with every server
// on the server host; proxy mode runs on loopback (in a namespace of its own where one can be
// made, so that port 12678 and everything else there is the test's alone) under a private
// D-Bus session whose GNOME proxy settings the tool switches.
#include "engine/get_config.h"
#include "ground/log.h"
#include "helper_bed.h"
#include "http_test_server.h"
#include "netns_skip.h"
#include "session_bus.h"
#include "states/app_state.h"
#include "store/preferences.h"
#include "system_bus.h"
#include "test_ca.h"
#include "test_env.h"
#include "uplink_capture.h"
#include "vpn_test_servers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

using namespace orvik;
using test::NetnsBed;

namespace {

constexpr quint16 kProxyPort = 12678;
const QString kSubscriptionPath = QStringLiteral("/sub/Zq7WmK2p9?token=t0p5ecret");

QString readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// One run of the tool. Its output is gathered while the test's event loop keeps its servers
// answering; prefix puts it into a namespace.
class Cli {
public:
    Cli(QStringList prefix, QStringList environment, QString workDir)
        : prefix_(std::move(prefix)), environment_(std::move(environment)),
          workDir_(std::move(workDir)) {}
    ~Cli() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    void start(const QStringList& arguments) {
        QStringList command = prefix_ + QStringList{QStringLiteral(ORVIK_CLI_BIN)} + arguments;
        process_.setWorkingDirectory(workDir_);
        process_.setEnvironment(environment_);
        process_.setStandardInputFile(QProcess::nullDevice());
        process_.start(command.takeFirst(), command);
        process_.waitForStarted(10000);
    }

    // Waits for the end (at most timeoutMs; then the tool is killed and false given back).
    bool finish(int timeoutMs = 60000) {
        const bool ended = QTest::qWaitFor(
            [&] {
                collect();
                return process_.state() == QProcess::NotRunning;
            },
            timeoutMs);
        if (!ended) {
            process_.kill();
            process_.waitForFinished(5000);
        }
        collect();
        return ended;
    }

    // Runs the tool to its end; its exit code (-1 when it did not end by itself).
    int run(const QStringList& arguments, int timeoutMs = 60000) {
        start(arguments);
        return finish(timeoutMs) && process_.exitStatus() == QProcess::NormalExit
                   ? process_.exitCode()
                   : -1;
    }

    // Waits until the tool has written this line; false when it ended or the time ran out.
    bool waitForLine(const QString& line, int timeoutMs = 60000) {
        [[maybe_unused]] const bool settled = QTest::qWaitFor(
            [&] {
                collect();
                return lines().contains(line) || process_.state() == QProcess::NotRunning;
            },
            timeoutMs);
        collect();
        return lines().contains(line);
    }

    void signal(int number = SIGINT) { ::kill(pid_t(process_.processId()), number); }
    // The lines written so far (what has arrived is read first).
    QStringList linesNow() {
        collect();
        return lines();
    }
    int exitCode() const {
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    QString output() const { return out_; }
    QString errors() const { return err_; }
    QStringList lines() const { return out_.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    QString report() const { return QStringLiteral("output:\n%1\nerrors:\n%2").arg(out_, err_); }

private:
    void collect() {
        out_ += QString::fromUtf8(process_.readAllStandardOutput());
        err_ += QString::fromUtf8(process_.readAllStandardError());
    }

    QStringList prefix_;
    QStringList environment_;
    QString workDir_;
    QProcess process_;
    QString out_;
    QString err_;
};

// GET /ip of the echo server from a namespace (empty: this host), directly or through the
// client's proxy listener: the body, or "(no answer: ...)".
QString echoFrom(const QString& ns, const QString& echoHost, quint16 echoPort, bool throughProxy) {
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    {
        // The socket is made (and stays) in the namespace.
        NetnsBed::Inside inside(ns);
        if (!inside.ok())
            return QStringLiteral("(no answer: ") + inside.error() + QLatin1Char(')');
        socket.connectToHost(throughProxy ? QHostAddress(QHostAddress::LocalHost)
                                          : QHostAddress(echoHost),
                             throughProxy ? kProxyPort : echoPort);
    }
    [[maybe_unused]] const bool settled =
        QTest::qWaitFor([&] { return socket.state() != QAbstractSocket::ConnectingState; }, 10000);
    if (socket.state() != QAbstractSocket::ConnectedState)
        return QStringLiteral("(no answer: ") + socket.errorString() + QLatin1Char(')');
    const QByteArray target = QStringLiteral("%1:%2").arg(echoHost).arg(echoPort).toUtf8();
    socket.write("GET " + (throughProxy ? "http://" + target + "/ip" : QByteArray("/ip")) +
                 " HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    [[maybe_unused]] const bool closed = QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        15000);
    answer += socket.readAll();
    const qsizetype bodyStart = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/1.1 200") || bodyStart < 0)
        return QStringLiteral("(no answer: ") + QString::fromUtf8(answer) + QLatin1Char(')');
    return QString::fromUtf8(answer.mid(bodyStart + 4));
}

// What `nft list table inet orvik` prints in the namespace (empty without the table).
QString orvikTable(const QString& ns) {
    QProcess nft;
    QStringList command = NetnsBed::inside(ns) << QStringLiteral("nft") << QStringLiteral("list")
                                               << QStringLiteral("table") << QStringLiteral("inet")
                                               << QStringLiteral("orvik");
    nft.start(command.takeFirst(), command);
    nft.waitForFinished(10000);
    return nft.exitCode() == 0 ? QString::fromUtf8(nft.readAllStandardOutput()) : QString();
}

// Probes from the namespace (as root, whose sockets carry no mark): a UDP datagram and a TCP
// connect to address, port 9. The packets of both seen leaving through the uplink veth-c (-1
// when the capture cannot be made).
int probesSeen(const QString& ns, const char* address) {
    constexpr uint16_t kPort = 9;
    test::Capture uplink(ns, "veth-c");
    if (!uplink.ok())
        return -1;
    uplink.clear();
    int seen = 0;
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        {
            NetnsBed::Inside inside(ns);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPort);
            inet_pton(AF_INET, address, &to.sin_addr);
            const int probe = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (type == SOCK_DGRAM)
                ::sendto(probe, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            else
                ::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            QTest::qWait(300);
            ::close(probe);
        }
        seen += uplink.count(address, type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP, kPort);
    }
    return seen;
}

// After the tool's end through the helper. Ctrl-C is the user's disconnect: the table is
// gone. A killed tool leaves it: nothing leaves outside the tunnel, `status` says so, and
// `disconnect` opens the way. Then lockdown closes the disconnected machine (the LAN passes
// when allowed) until it is turned off.
void failClosedUntilDisconnect(const QString& client, const QStringList& inClient,
                               const QStringList& environment, const QString& workDir,
                               bool killed) {
    const char* web4 = NetnsBed::kWeb4;
    const char* lan4 = NetnsBed::kGateway4;
    if (killed) {
        QVERIFY2(orvikTable(client).contains(QLatin1String("meta mark")),
                 qPrintable(orvikTable(client)));
        QCOMPARE(probesSeen(client, web4), 0);
        Cli status(inClient, environment, workDir);
        QVERIFY2(status.run({QStringLiteral("status")}) == 0, qPrintable(status.report()));
        QVERIFY2(status.lines().contains(QStringLiteral("firewall: closed")) &&
                     status.output().contains(QLatin1String("kill switch kept the network "
                                                            "closed")),
                 qPrintable(status.report()));
        Cli json(inClient, environment, workDir);
        QVERIFY2(json.run({QStringLiteral("status"), QStringLiteral("--json")}) == 0,
                 qPrintable(json.report()));
        const QJsonObject said = QJsonDocument::fromJson(json.output().toUtf8()).object();
        QCOMPARE(said.value(QStringLiteral("firewall")).toString(), QStringLiteral("closed"));
        QCOMPARE(said.value(QStringLiteral("connection")).toBool(true), false);
        QVERIFY(said.contains(QStringLiteral("message")));

        Cli disconnect(inClient, environment, workDir);
        QVERIFY2(disconnect.run({QStringLiteral("disconnect")}) == 0,
                 qPrintable(disconnect.report()));
    }
    QCOMPARE(orvikTable(client), QString());
    QVERIFY(probesSeen(client, web4) >= 2);
    Cli open(inClient, environment, workDir);
    QVERIFY2(open.run({QStringLiteral("status")}) == 0, qPrintable(open.report()));
    QVERIFY2(open.lines().contains(QStringLiteral("firewall: open")), qPrintable(open.report()));
    if (!killed)
        return;

    // Lockdown while disconnected: (rows) LAN allowed or blocked.
    for (const bool allowLan : {true, false}) {
        Cli on(inClient, environment, workDir);
        QStringList arguments = {QStringLiteral("lockdown"), QStringLiteral("on")};
        if (allowLan)
            arguments << QStringLiteral("--allow-lan");
        QVERIFY2(on.run(arguments) == 0, qPrintable(on.report()));
        QVERIFY2(orvikTable(client).contains(QLatin1String("policy drop")),
                 qPrintable(orvikTable(client)));
        QCOMPARE(probesSeen(client, web4), 0);
        QCOMPARE(probesSeen(client, lan4) >= 2, allowLan);
    }
    Cli off(inClient, environment, workDir);
    QVERIFY2(off.run({QStringLiteral("lockdown"), QStringLiteral("off")}) == 0,
             qPrintable(off.report()));
    QCOMPARE(orvikTable(client), QString());
    QVERIFY(probesSeen(client, web4) >= 2);
}

// Engines the client started from this working directory (tunnel or measurement) that still
// run; the test's own servers run the engine by its full path and are not counted.
QList<int> clientEngines(const QString& workDir) {
    QList<int> found;
    const QString wanted = QFileInfo(workDir).canonicalFilePath();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number)
            continue;
        const QString base = QStringLiteral("/proc/") + entry;
        if (!readFile(base + QStringLiteral("/cmdline"))
                 .startsWith(QLatin1String("lib_win/sing-box")))
            continue;
        if (QFileInfo(base + QStringLiteral("/cwd")).canonicalFilePath() != wanted)
            continue;
        const QString stat = readFile(base + QStringLiteral("/stat"));
        const qsizetype close = stat.lastIndexOf(QLatin1Char(')'));
        if (close > 0 && stat.mid(close + 2, 1) != QLatin1String("Z"))
            found << pid;
    }
    return found;
}

QString commandLines(const QList<int>& pids) {
    QString text;
    for (int pid : pids)
        text +=
            QString::number(pid) + QLatin1Char(' ') +
            readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).replace(QChar(0), QChar(' ')) +
            QLatin1Char('\n');
    return text;
}

// Waits for the client's engines to be gone: the library's guard ends what is left of an
// ended tool just after it.
bool noEnginesLeft(const QString& workDir) {
    return QTest::qWaitFor([&] { return clientEngines(workDir).isEmpty(); }, 5000);
}

// The policy rules of the helper's range (9079 to 9089) there, both families.
QStringList helperRules(const QString& ns) {
    QStringList found;
    for (const QString& family : {QStringLiteral("-4"), QStringLiteral("-6")}) {
        const QStringList rules =
            QString::fromUtf8(
                NetnsBed::ip(ns, {family, QStringLiteral("rule"), QStringLiteral("show")}).output)
                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString& rule : rules) {
            const int priority = rule.section(QLatin1Char(':'), 0, 0).trimmed().toInt();
            if (priority >= 9079 && priority <= 9089)
                found << family + QLatin1Char(' ') + rule.simplified();
        }
    }
    return found;
}

bool portTaken(quint16 port) {
    QTcpServer probe;
    return !probe.listen(QHostAddress::LocalHost, port);
}

// The tool's environment: its configuration (the echo host as the IP-echo service, a test
// HTTPS server as the delay-test target, the test authority trusted) and the authority for its
// engines, which take an https test address only (an http one becomes the engine's built-in
// address on the internet).
QStringList toolEnvironment(QStringList environment, const test::TestEnv& env,
                            const QString& echoHostPort, const QString& testUrl,
                            const test::TestCa& ca) {
    const QString path = env.home() + QStringLiteral("/orvik-config.json");
    QJsonObject config;
    config[QStringLiteral("ipEchoHost")] = echoHostPort;
    config[QStringLiteral("pingTestUrl")] = testUrl;
    config[QStringLiteral("extraCaCertificates")] = QJsonArray{ca.caCertificatePath()};
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(QJsonDocument(config).toJson());
    return environment << QStringLiteral("ORVIK_CONFIG=") + path
                       << QStringLiteral("SSL_CERT_FILE=") + ca.caCertificatePath();
}

void serveEcho(test::HttpTestServer& echo) {
    echo.setHandler([](const test::HttpRequest& request) {
        test::HttpResponse response;
        if (request.target == "/ip")
            response.body = request.peerAddress.toUtf8();
        return response;
    });
}

// The subscription, and the delay-test target at "/".
void serveSubscription(test::HttpTestServer& server, QByteArray body) {
    server.setHandler([body](const test::HttpRequest& request) {
        test::HttpResponse response;
        if (request.target == kSubscriptionPath.toUtf8())
            response.body = body;
        else if (request.target != "/")
            response.status = 404;
        return response;
    });
}

QByteArray subscriptionOf(const QList<test::VlessServer>& locations) {
    QStringList links;
    for (const test::VlessServer& location : locations)
        links << location.link();
    return links.join(QLatin1Char('\n')).toUtf8().toBase64();
}

QJsonValue parseJson(const QString& line) {
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// How a connection ends: a signal to the tool (a disconnect), a kill of the tunnel's engine (the
// tool starts it again, then is ended by a signal), or a kill of the tool itself (the library's
// guard undoes what it left).
enum class Ending { signal, engineKilled, toolKilled };

} // namespace

class TestCliConnect : public QObject {
    Q_OBJECT
private slots:
    // As root the tool sets the tunnel up itself; as a normal user who is a member of the
    // helper's group, the privileged helper does it, and ends it with the tool, even when the
    // tool is killed.
    void vpnModeInNamespace_data() {
        QTest::addColumn<bool>("vless");
        QTest::addColumn<int>("stopSignal");
        QTest::addColumn<int>("ending");
        QTest::addColumn<bool>("throughHelper"); // as a normal user, through the helper
        QTest::newRow("VLESS subscription, Ctrl-C")
            << true << int(SIGINT) << int(Ending::signal) << false;
        QTest::newRow("static Outline key, SIGTERM")
            << false << int(SIGTERM) << int(Ending::signal) << false;
        QTest::newRow("VLESS subscription, engine killed")
            << true << int(SIGKILL) << int(Ending::engineKilled) << false;
        QTest::newRow("static Outline key, tool killed")
            << false << int(SIGKILL) << int(Ending::toolKilled) << false;
        QTest::newRow("VLESS subscription, helper, Ctrl-C")
            << true << int(SIGINT) << int(Ending::signal) << true;
        QTest::newRow("static Outline key, helper, kill -9")
            << false << int(SIGKILL) << int(Ending::signal) << true;
    }

    void vpnModeInNamespace() {
        SKIP_WITHOUT_NAMESPACES();
        QFETCH(bool, vless);
        QFETCH(int, stopSignal);
        QFETCH(int, ending);
        QFETCH(bool, throughHelper);
        if (throughHelper)
            SKIP_WITHOUT_HELPER_BED();
        test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        const QString client = bed.client();
        std::unique_ptr<test::HelperBed> helper;
        if (throughHelper) {
            helper = std::make_unique<test::HelperBed>(client);
            QVERIFY2(helper->ok(), qPrintable(helper->error()));
        }
        // What runs in the client host besides the tunnel: the helper.
        const auto othersThanHelper = [&] {
            QList<int> pids = NetnsBed::pids(client);
            if (helper)
                pids.removeAll(int(helper->helperPid()));
            return pids;
        };
        const QString server4 = QString::fromLatin1(NetnsBed::kServer4);
        const QString web4 = QString::fromLatin1(NetnsBed::kWeb4);
        test::TestCa ca({QString::fromLatin1(NetnsBed::kServerName)});
        QVERIFY2(ca.ok(), qPrintable(ca.error()));

        // The server host: the VPN servers, whose forwarded traffic leaves from the server's
        // address, their subscription, and a web host that echoes its callers.
        test::HttpTestServer echo;
        test::HttpTestServer subscriptions(&ca);
        test::VpnTestServers servers(server4);
        servers.setSourceAddress(server4);
        const test::VlessServer location = servers.addVless(QStringLiteral("Germany 1"));
        const test::ShadowsocksServer outline = servers.addShadowsocks();
        {
            NetnsBed::Inside inside(bed.server());
            QVERIFY2(inside.ok(), qPrintable(inside.error()));
            QVERIFY(echo.listen(web4));
            QVERIFY(subscriptions.listen(server4));
            QVERIFY2(servers.start(), qPrintable(servers.error()));
        }
        serveEcho(echo);
        serveSubscription(subscriptions, servers.subscriptionBody());
        const QString access = vless ? QStringLiteral("https://%1:%2%3")
                                           .arg(QString::fromLatin1(NetnsBed::kServerName))
                                           .arg(subscriptions.port())
                                           .arg(kSubscriptionPath)
                                     : outline.key();

        const QString echoHost = QStringLiteral("%1:%2").arg(web4).arg(echo.port());
        QStringList environment = toolEnvironment(
            env.childEnvironment(), env, echoHost,
            subscriptions.baseUrl(QString::fromLatin1(NetnsBed::kServerName)) + QLatin1Char('/'),
            ca);
        QStringList inClient = NetnsBed::inside(client);
        if (helper) {
            // The member's own copy of the test authority, and the whole tree the member's.
            const QString caCopy = env.home() + QStringLiteral("/test-ca.pem");
            QVERIFY(QFile::copy(ca.caCertificatePath(), caCopy));
            QFile config(env.home() + QStringLiteral("/orvik-config.json"));
            QVERIFY(config.open(QIODevice::ReadOnly));
            QByteArray text = config.readAll();
            config.close();
            text.replace(ca.caCertificatePath().toUtf8(), caCopy.toUtf8());
            QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
            config.write(text);
            config.close();
            environment.replaceInStrings(ca.caCertificatePath(), caCopy);
            environment << helper->socketVariable();
            const QString tree = QFileInfo(env.home()).path();
            QVERIFY(test::HelperBed::giveTo(tree, helper->member()));
            QFile::setPermissions(tree, QFile::permissions(tree) | QFileDevice::ExeOther);
            inClient = helper->as(helper->member());
        }
        // Before the tunnel the web host sees the client's own address.
        QCOMPARE(echoFrom(client, web4, echo.port(), false), QStringLiteral("10.200.0.1"));

        Cli add(inClient, environment, env.workDir());
        QVERIFY2(add.run({QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("Home"),
                          access}) == 0,
                 qPrintable(add.report()));

        Cli connect(inClient, environment, env.workDir());
        connect.start({QStringLiteral("connect"), QStringLiteral("Home"), QStringLiteral("--mode"),
                       QStringLiteral("vpn"), QStringLiteral("--yes")});
        QVERIFY2(connect.waitForLine(QStringLiteral("connected")),
                 qPrintable(connect.report() + QStringLiteral("\nlog:\n") +
                            readFile(env.documents() + QStringLiteral("/orvikvpn.log")) +
                            QStringLiteral("\nengine log:\n") +
                            readFile(env.libWin() + QStringLiteral("/sing-box.log"))));
        QCOMPARE(connect.lines().first(), QStringLiteral("processing"));

        // Through the helper the firewall table closes everything outside the tunnel but the
        // server's way, for the engine's mark.
        if (helper) {
            const QString table = orvikTable(client);
            QVERIFY2(table.contains(QStringLiteral("meta mark 0x4f52564b ip daddr ") + server4),
                     qPrintable(table));
        }

        // Traffic of the whole client host goes into the tunnel; a VLESS server keeps its own
        // route around it. The tunnel carries IPv4 only, so IPv6 is refused while it stands.
        QVERIFY(NetnsBed::linkIndex(client, QStringLiteral("OrvikVPN")) > 0);
        QStringList routes = {
            QStringLiteral("0.0.0.0/1 dev OrvikVPN"), QStringLiteral("128.0.0.0/1 dev OrvikVPN"),
            QStringLiteral("unreachable ::/1"), QStringLiteral("unreachable 8000::/1")};
        if (vless)
            routes << server4 + QStringLiteral(" via 10.200.0.2 dev veth-c");
        routes.sort();
        QCOMPARE(NetnsBed::libraryRoutes(client), routes);
        bool checkedThroughServer = false;
        for (const test::HttpRequest& request : echo.requests())
            checkedThroughServer = checkedThroughServer || request.peerAddress == server4;
        QVERIFY(checkedThroughServer);
        QCOMPARE(echoFrom(client, web4, echo.port(), false), server4);

        const auto tunnelGone = [&] {
            return NetnsBed::linkIndex(client, QStringLiteral("OrvikVPN")) == -1 &&
                   NetnsBed::libraryRoutes(client).isEmpty();
        };
        QElapsedTimer ended;
        ended.start();
        if (Ending(ending) == Ending::signal) {
            connect.signal(stopSignal);
            QVERIFY2(connect.finish(20000), qPrintable(connect.report()));
            if (stopSignal != SIGKILL) {
                QCOMPARE(connect.exitCode(), 0);
                QCOMPARE(connect.lines().last(), QStringLiteral("disconnected"));
            }
        } else if (Ending(ending) == Ending::engineKilled) {
            const QList<int> engines = clientEngines(env.workDir());
            QCOMPARE(engines.size(), 1);
            const qsizetype linesBefore = connect.lines().size();
            QElapsedTimer sinceDeath;
            sinceDeath.start();
            ::kill(pid_t(engines.first()), SIGKILL);
            // The tool starts the same document again at once: connected again within 10 s,
            // the routes as they were (the server's own route among them), traffic through the
            // server; never disconnected meanwhile.
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             const QStringList after = connect.linesNow().mid(linesBefore);
                             return after.size() >= 2 && after.last() == QLatin1String("connected");
                         },
                         10000),
                     qPrintable(connect.report() + NetnsBed::libraryRoutes(client).join(' ')));
            qInfo("connected again %lld ms after the engine's death", qint64(sinceDeath.elapsed()));
            QCOMPARE(connect.lines().mid(linesBefore),
                     (QStringList{QStringLiteral("processing"), QStringLiteral("connected")}));
            QVERIFY2(connect.errors().contains(QLatin1String("reconnecting: the engine ended")),
                     qPrintable(connect.report()));
            QCOMPARE(NetnsBed::libraryRoutes(client), routes);
            QCOMPARE(echoFrom(client, web4, echo.port(), false), server4);
            QCOMPARE(clientEngines(env.workDir()).size(), 1);
            connect.signal(SIGINT);
            QVERIFY2(connect.finish(20000), qPrintable(connect.report()));
            QCOMPARE(connect.exitCode(), 0);
            QCOMPARE(connect.lines().last(), QStringLiteral("disconnected"));
        } else {
            connect.signal(SIGKILL);
            QVERIFY(connect.finish(5000));
            // The guard undoes the tunnel the tool left: routes (the IPv6 refusal among them),
            // the interface with its engine, and the document with the server's credentials.
            QVERIFY2(QTest::qWaitFor(tunnelGone, 2000),
                     qPrintable(NetnsBed::libraryRoutes(client).join(' ')));
            QVERIFY(!QFile::exists(env.libWin() + QStringLiteral("/config.json")));
        }
        // Nothing of the tunnel is left: no engine, no interface, no route. (The library's
        // guard process ends just after the tool.)
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return othersThanHelper().isEmpty() &&
                                NetnsBed::libraryRoutes(client).isEmpty() &&
                                NetnsBed::linkIndex(client, QStringLiteral("OrvikVPN")) == -1;
                     },
                     5000),
                 qPrintable(commandLines(othersThanHelper())));
        qInfo("tunnel gone %lld ms after the end", qint64(ended.elapsed()));
        if (helper)
            failClosedUntilDisconnect(client, inClient, environment, env.workDir(),
                                      stopSignal == SIGKILL);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(NetnsBed::linkIndex(client, QStringLiteral("OrvikVPN")), -1);
        QCOMPARE(NetnsBed::libraryRoutes(client), QStringList());
        QCOMPARE(echoFrom(client, web4, echo.port(), false), QStringLiteral("10.200.0.1"));

        // And no credential reached the log.
        const QString log = readFile(env.documents() + QStringLiteral("/orvikvpn.log"));
        QVERIFY(log.contains(QLatin1String("Start connection")));
        for (const QString& secret : {QStringLiteral("Zq7WmK2p9"), QStringLiteral("t0p5ecret"),
                                      location.uuid, outline.password})
            QVERIFY2(!log.contains(secret), qPrintable(secret));
    }

    // A vpn-mode connection through the helper that heals itself: the engine killed, the
    // server's host dropping the tunnel's packets for a while, the client's link down for 5 s,
    // the machine moved to another network (the default route on a second veth), a wake from
    // sleep (logind's stand-in on a private system bus) while the path is dead; and what ends
    // it: a disconnect during a reconnect, the engine dying again and again (given up), each of
    // which leaves nothing of the tunnel.
    void vpnModeHealsThroughTheHelper_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("engine killed") << "kill";
        QTest::newRow("server drops the tunnel") << "drop";
        QTest::newRow("link down 5 s") << "link";
        QTest::newRow("default route moved to a second veth") << "move";
        QTest::newRow("woke from sleep, the path dead") << "sleep";
        QTest::newRow("disconnect during a reconnect") << "disconnect";
        QTest::newRow("engine dies again and again") << "deaths";
    }
    void vpnModeHealsThroughTheHelper() {
        SKIP_WITHOUT_NAMESPACES();
        SKIP_WITHOUT_HELPER_BED();
        QFETCH(QString, fault);
        test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        const QString client = bed.client();
        test::HelperBed helper(client);
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const auto othersThanHelper = [&] {
            QList<int> pids = NetnsBed::pids(client);
            pids.removeAll(int(helper.helperPid()));
            return pids;
        };
        const QString server4 = QString::fromLatin1(NetnsBed::kServer4);
        const QString web4 = QString::fromLatin1(NetnsBed::kWeb4);
        test::TestCa ca({QString::fromLatin1(NetnsBed::kServerName)});
        QVERIFY2(ca.ok(), qPrintable(ca.error()));
        test::HttpTestServer echo;
        test::HttpTestServer subscriptions(&ca);
        test::VpnTestServers servers(server4);
        servers.setSourceAddress(server4);
        servers.addVless(QStringLiteral("Germany 1"));
        {
            NetnsBed::Inside inside(bed.server());
            QVERIFY2(inside.ok(), qPrintable(inside.error()));
            QVERIFY(echo.listen(web4));
            QVERIFY(subscriptions.listen(server4));
            QVERIFY2(servers.start(), qPrintable(servers.error()));
        }
        serveEcho(echo);
        serveSubscription(subscriptions, servers.subscriptionBody());
        const QString access = QStringLiteral("https://%1:%2%3")
                                   .arg(QString::fromLatin1(NetnsBed::kServerName))
                                   .arg(subscriptions.port())
                                   .arg(kSubscriptionPath);
        QStringList environment = toolEnvironment(
            env.childEnvironment(), env, QStringLiteral("%1:%2").arg(web4).arg(echo.port()),
            subscriptions.baseUrl(QString::fromLatin1(NetnsBed::kServerName)) + QLatin1Char('/'),
            ca);
        // The network the machine moves to is there from the start (its link coming up is no
        // part of the move).
        if (fault == QLatin1String("move"))
            QVERIFY2(bed.addSecondPath(), qPrintable(bed.error()));
        // A system bus of the test's own with logind's stand-in on it, for the tool alone.
        std::unique_ptr<test::SystemBus> systemBus;
        std::unique_ptr<test::LogindStandIn> logind;
        if (fault == QLatin1String("sleep")) {
            systemBus = std::make_unique<test::SystemBus>();
            QVERIFY2(systemBus->ok(), qPrintable(systemBus->error()));
            logind = std::make_unique<test::LogindStandIn>(systemBus->address());
            QVERIFY2(logind->ok(), qPrintable(logind->error()));
            environment << QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + systemBus->address();
        }
        // Checks every second, so that a path that fails is noticed in seconds; after a wake
        // every 3 s as usual, so that a check at once is told apart from three failed ones.
        const QString caCopy = env.home() + QStringLiteral("/test-ca.pem");
        QVERIFY(QFile::copy(ca.caCertificatePath(), caCopy));
        {
            QFile config(env.home() + QStringLiteral("/orvik-config.json"));
            QVERIFY(config.open(QIODevice::ReadOnly));
            QJsonObject values = QJsonDocument::fromJson(config.readAll()).object();
            config.close();
            values[QStringLiteral("checkIntervalMs")] =
                fault == QLatin1String("sleep") ? 3000 : 1000;
            values[QStringLiteral("extraCaCertificates")] = QJsonArray{caCopy};
            QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
            config.write(QJsonDocument(values).toJson());
        }
        environment.replaceInStrings(ca.caCertificatePath(), caCopy);
        environment << helper.socketVariable();
        const QString tree = QFileInfo(env.home()).path();
        QVERIFY(test::HelperBed::giveTo(tree, helper.member()));
        QFile::setPermissions(tree, QFile::permissions(tree) | QFileDevice::ExeOther);
        const QStringList inClient = helper.as(helper.member());

        Cli add(inClient, environment, env.workDir());
        QVERIFY2(add.run({QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("Home"),
                          access}) == 0,
                 qPrintable(add.report()));
        Cli connect(inClient, environment, env.workDir());
        connect.start({QStringLiteral("connect"), QStringLiteral("Home"), QStringLiteral("--mode"),
                       QStringLiteral("vpn"), QStringLiteral("--yes")});
        QVERIFY2(connect.waitForLine(QStringLiteral("connected")),
                 qPrintable(connect.report() + QStringLiteral("\nlog:\n") +
                            readFile(env.documents() + QStringLiteral("/orvikvpn.log"))));
        QStringList routes = NetnsBed::libraryRoutes(client);
        QVERIFY2(routes.contains(server4 + QStringLiteral(" via 10.200.0.2 dev veth-c")),
                 qPrintable(routes.join(' ')));
        const auto report = [&] {
            return connect.report() + QStringLiteral("\nroutes: ") +
                   NetnsBed::libraryRoutes(client).join(QStringLiteral(", ")) +
                   QStringLiteral("\nlog:\n") +
                   readFile(env.documents() + QStringLiteral("/orvikvpn.log")).right(4000);
        };
        const auto engine = [&] {
            const QList<int> pids = othersThanHelper();
            for (const int pid : pids)
                if (readFile(QStringLiteral("/proc/%1/cmdline").arg(pid))
                        .contains(QLatin1String("sing-box")))
                    return pid;
            return 0;
        };
        const auto connectedAgainWithin = [&](qsizetype linesBefore, int ms) {
            return QTest::qWaitFor(
                [&] {
                    const QStringList after = connect.linesNow().mid(linesBefore);
                    return after.size() >= 2 && after.last() == QLatin1String("connected");
                },
                ms);
        };
        const qsizetype linesBefore = connect.lines().size();
        QElapsedTimer sinceFault;
        sinceFault.start();
        if (fault == QLatin1String("kill")) {
            QVERIFY(engine() > 0);
            ::kill(pid_t(engine()), SIGKILL);
            QVERIFY2(connectedAgainWithin(linesBefore, 10000), qPrintable(report()));
            qInfo("connected again %lld ms after the engine's death", qint64(sinceFault.elapsed()));
        } else if (fault == QLatin1String("drop")) {
            // Nothing the server's host sends reaches the client: the engine lives, the path
            // is dead. Never connected meanwhile.
            const QStringList blackhole = {QStringLiteral("route"), QStringLiteral("add"),
                                           QStringLiteral("blackhole"),
                                           QStringLiteral("10.200.0.1/32")};
            QCOMPARE(NetnsBed::ip(bed.server(), blackhole).exitCode, 0);
            // Checks fail (each within its time limit of three intervals), the third in a row
            // restarts the engine.
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             connect.linesNow();
                             return connect.errors().contains(QLatin1String(
                                 "reconnecting: the connection check failed 3 times in a row"));
                         },
                         20000),
                     qPrintable(report()));
            QTest::qWait(2000);
            const QStringList during = connect.linesNow().mid(linesBefore);
            QVERIFY2(!during.isEmpty() && !during.contains(QStringLiteral("connected")),
                     qPrintable(report()));
            QVERIFY2(sinceFault.elapsed() > 10000, qPrintable(report()));
            QStringList restore = blackhole;
            restore[1] = QStringLiteral("del");
            QCOMPARE(NetnsBed::ip(bed.server(), restore).exitCode, 0);
            const qsizetype linesRestored = connect.lines().size() - 1;
            sinceFault.restart();
            QVERIFY2(connectedAgainWithin(linesRestored, 20000), qPrintable(report()));
            qInfo("connected again %lld ms after the server answered",
                  qint64(sinceFault.elapsed()));
        } else if (fault == QLatin1String("link")) {
            const auto link = [&](const char* state) {
                return NetnsBed::ip(client, {QStringLiteral("link"), QStringLiteral("set"),
                                             QStringLiteral("veth-c"), QString::fromLatin1(state)})
                    .exitCode;
            };
            QCOMPARE(link("down"), 0);
            QTest::qWait(5000);
            QCOMPARE(link("up"), 0);
            // The network's own default routes come back with it (as a network manager would
            // put them back).
            NetnsBed::ip(client, {QStringLiteral("route"), QStringLiteral("replace"),
                                  QStringLiteral("default"), QStringLiteral("via"),
                                  QString::fromLatin1(NetnsBed::kGateway4)});
            NetnsBed::ip(client, {QStringLiteral("-6"), QStringLiteral("route"),
                                  QStringLiteral("replace"), QStringLiteral("default"),
                                  QStringLiteral("via"), QString::fromLatin1(NetnsBed::kGateway6)});
            sinceFault.restart();
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             return connect.linesNow().last() == QLatin1String("connected") &&
                                    NetnsBed::libraryRoutes(client).contains(
                                        server4 + QStringLiteral(" via 10.200.0.2 dev veth-c"));
                         },
                         10000),
                     qPrintable(report()));
            qInfo("connected again %lld ms after the link came back", qint64(sinceFault.elapsed()));
        } else if (fault == QLatin1String("move")) {
            // The machine moves to the second network: the default routes go to its gateway
            // and the first network's link goes away, in one burst, as a network manager does.
            const QString newRoute = server4 + QStringLiteral(" via ") +
                                     QString::fromLatin1(NetnsBed::kSecondGateway4) +
                                     QStringLiteral(" dev veth-c2");
            QVERIFY2(bed.batch(client, {QStringLiteral("route replace default via ") +
                                            QString::fromLatin1(NetnsBed::kSecondGateway4),
                                        QStringLiteral("route replace default via ") +
                                            QString::fromLatin1(NetnsBed::kSecondGateway6),
                                        QStringLiteral("link set veth-c down")}),
                     qPrintable(bed.error()));
            // The real watch in the client's namespace notices it: connected again (after a
            // restart, or at once when the server's route follows the new gateway first and
            // the check passes) with the server's own route through the new gateway and the
            // traffic through the server.
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             return connect.linesNow().last() == QLatin1String("connected") &&
                                    NetnsBed::libraryRoutes(client).contains(newRoute) &&
                                    echoFrom(client, web4, echo.port(), false) == server4;
                         },
                         10000),
                     qPrintable(report()));
            qInfo("connected again %lld ms after the move", qint64(sinceFault.elapsed()));
            QVERIFY2(!connect.linesNow().contains(QStringLiteral("disconnected")),
                     qPrintable(report()));
            QVERIFY2(!NetnsBed::libraryRoutes(client).contains(
                         server4 + QStringLiteral(" via 10.200.0.2 dev veth-c")),
                     qPrintable(report()));
        } else if (fault == QLatin1String("sleep")) {
            // The tool listens to the stand-in: no "Network watch: " complaint in its log.
            const QString logPath = env.documents() + QStringLiteral("/orvikvpn.log");
            QVERIFY2(!readFile(logPath).contains(QLatin1String("Network watch: ")),
                     qPrintable(report()));
            // While the machine "sleeps" the server's host starts dropping what it sends to
            // the client; the wake brings a check at once, not three failed 3-second checks.
            const QStringList blackhole = {QStringLiteral("route"), QStringLiteral("add"),
                                           QStringLiteral("blackhole"),
                                           QStringLiteral("10.200.0.1/32")};
            QVERIFY(logind->prepareForSleep(true));
            QCOMPARE(NetnsBed::ip(bed.server(), blackhole).exitCode, 0);
            QVERIFY(logind->prepareForSleep(false));
            QElapsedTimer sinceWake;
            sinceWake.start();
            const QString checkedAtOnce =
                QStringLiteral("The connection is checked at once: the machine woke from sleep");
            QVERIFY2(
                QTest::qWaitFor([&] { return readFile(logPath).contains(checkedAtOnce); }, 2000),
                qPrintable(report()));
            qInfo("checked %lld ms after the wake", qint64(sinceWake.elapsed()));
            // That check fails within its time limit (three intervals) and restarts the engine
            // for the wake's sake.
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             connect.linesNow();
                             return connect.errors().contains(QLatin1String(
                                 "reconnecting: the machine woke from sleep, and the connection "
                                 "check failed"));
                         },
                         15000),
                     qPrintable(report()));
            qInfo("restarted %lld ms after the wake", qint64(sinceWake.elapsed()));
            QVERIFY2(!connect.errors().contains(QLatin1String("failed 3 times in a row")),
                     qPrintable(report()));
            QStringList restore = blackhole;
            restore[1] = QStringLiteral("del");
            QCOMPARE(NetnsBed::ip(bed.server(), restore).exitCode, 0);
            const qsizetype linesRestored = connect.lines().size() - 1;
            sinceFault.restart();
            QVERIFY2(connectedAgainWithin(linesRestored, 20000), qPrintable(report()));
            qInfo("connected again %lld ms after the server answered",
                  qint64(sinceFault.elapsed()));
        } else if (fault == QLatin1String("deaths")) {
            const QStringList rules = helperRules(client);
            QVERIFY2(!rules.isEmpty(), "the engine's rules of the helper's range are missing");
            qInfo("the helper's rules while connected: %s",
                  qPrintable(rules.join(QStringLiteral("; "))));
            // Deaths again and again (up to 8 kills, one every 2 s): given up after the third
            // within a minute: the engine's error said, exit code 1, nothing of the tunnel left.
            int kills = 0;
            for (; kills < 8 && connect.linesNow().last() != QLatin1String("disconnected");
                 ++kills) {
                if (const int pid = engine())
                    ::kill(pid_t(pid), SIGKILL);
                QTest::qWait(2000);
            }
            QVERIFY2(connect.finish(20000), qPrintable(report()));
            qInfo("given up %lld ms after the first death, after %d kills",
                  qint64(sinceFault.elapsed()), kills);
            QVERIFY2(connect.exitCode() == 1, qPrintable(report()));
            QVERIFY2(kills >= 2 && kills <= 4, qPrintable(QString::number(kills) + report()));
            QCOMPARE(connect.lines().last(), QStringLiteral("disconnected"));
            QVERIFY2(connect.errors().contains(QLatin1String("Sing box error: ")),
                     qPrintable(report()));
            QVERIFY2(readFile(env.documents() + QStringLiteral("/orvikvpn.log"))
                         .contains(QLatin1String("Reconnecting given up: ")),
                     qPrintable(report()));
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             return othersThanHelper().isEmpty() &&
                                    NetnsBed::libraryRoutes(client).isEmpty() &&
                                    helperRules(client).isEmpty() &&
                                    NetnsBed::linkIndex(client, QStringLiteral("OrvikVPN")) == -1;
                         },
                         5000),
                     qPrintable(commandLines(othersThanHelper()) +
                                helperRules(client).join(QLatin1Char('\n')) + report()));
            // Given up, the tunnel's firewall table keeps the network closed until the user's
            // disconnect, and the tool says how to open it.
            QVERIFY2(connect.errors().contains(QLatin1String("orvik-vpn-cli disconnect opens it")),
                     qPrintable(report()));
            QVERIFY2(orvikTable(client).contains(QLatin1String("meta mark")),
                     qPrintable(orvikTable(client)));
            QVERIFY(
                echoFrom(client, web4, echo.port(), false).startsWith(QLatin1String("(no answer")));
            Cli disconnect(inClient, environment, env.workDir());
            QVERIFY2(disconnect.run({QStringLiteral("disconnect")}) == 0,
                     qPrintable(disconnect.report()));
            QCOMPARE(orvikTable(client), QString());
            QCOMPARE(echoFrom(client, web4, echo.port(), false), QStringLiteral("10.200.0.1"));
            return;
        } else {
            // Killed, and its restart's engine killed too before it is through: the next
            // restart waits a second, and the disconnect comes in it.
            const int first = engine();
            ::kill(pid_t(first), SIGKILL);
            QVERIFY2(QTest::qWaitFor([&] { return engine() > 0 && engine() != first; }, 5000),
                     qPrintable(report()));
            ::kill(pid_t(engine()), SIGKILL);
            QTest::qWait(300);
            QCOMPARE(connect.linesNow().last(), QStringLiteral("processing"));
            connect.signal(SIGINT);
            QVERIFY2(connect.finish(20000), qPrintable(report()));
            QVERIFY2(connect.exitCode() == 0, qPrintable(report()));
            QCOMPARE(connect.lines().last(), QStringLiteral("disconnected"));
            QTest::qWait(1500); // past the restart's pause: nothing starts
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             return othersThanHelper().isEmpty() &&
                                    NetnsBed::libraryRoutes(client).isEmpty() &&
                                    NetnsBed::linkIndex(client, QStringLiteral("OrvikVPN")) == -1;
                         },
                         5000),
                     qPrintable(commandLines(othersThanHelper()) + report()));
            return;
        }
        if (fault != QLatin1String("move"))
            QVERIFY2(connect.errors().contains(QLatin1String("reconnecting: ")),
                     qPrintable(report()));
        // A watch without a system bus says so once in the log, and only once; with the
        // stand-in's bus it says nothing.
        const qsizetype watchLines = readFile(env.documents() + QStringLiteral("/orvikvpn.log"))
                                         .count(QLatin1String("Network watch: "));
        if (systemBus)
            QCOMPARE(watchLines, 0);
        else if (!QFile::exists(QStringLiteral("/run/dbus/system_bus_socket")) &&
                 !environment.join(QLatin1Char('\n')).contains(QLatin1String("DBUS_SYSTEM_BUS")))
            QCOMPARE(watchLines, 1);
        QVERIFY2(!connect.errors().contains(QLatin1String("Sing box error: ")),
                 qPrintable(report()));
        QCOMPARE(echoFrom(client, web4, echo.port(), false), server4);
        connect.signal(SIGINT);
        QVERIFY2(connect.finish(20000), qPrintable(report()));
        QCOMPARE(connect.exitCode(), 0);
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return othersThanHelper().isEmpty() &&
                                NetnsBed::libraryRoutes(client).isEmpty() &&
                                NetnsBed::linkIndex(client, QStringLiteral("OrvikVPN")) == -1;
                     },
                     5000),
                 qPrintable(commandLines(othersThanHelper())));
    }

    // A normal user without the helper: the connect ends at once with an error that says what
    // to do, in plain words (no engine output, no terminal colour codes), and nothing of a
    // tunnel is made.
    void vpnModeWithoutRightsSaysWhatToDo() {
        SKIP_WITHOUT_HELPER_BED();
        test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        test::HelperBed helper(bed.client());
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        test::VpnTestServers servers(QString::fromLatin1(NetnsBed::kServer4));
        const test::ShadowsocksServer outline = servers.addShadowsocks();
        const QString tree = QFileInfo(env.home()).path();
        QVERIFY(test::HelperBed::giveTo(tree, helper.member()));
        QFile::setPermissions(tree, QFile::permissions(tree) | QFileDevice::ExeOther);
        const QStringList environment = env.childEnvironment()
                                        << QStringLiteral("ORVIK_VPN_HELPER_SOCKET=") + env.home() +
                                               QStringLiteral("/none.sock");
        const QStringList asMember = helper.as(helper.member());

        Cli add(asMember, environment, env.workDir());
        QVERIFY2(add.run({QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("Home"),
                          outline.key()}) == 0,
                 qPrintable(add.report()));
        Cli connect(asMember, environment, env.workDir());
        QCOMPARE(
            connect.run({QStringLiteral("connect"), QStringLiteral("Home"),
                         QStringLiteral("--mode"), QStringLiteral("vpn"), QStringLiteral("--yes")}),
            1);
        QVERIFY2(connect.errors().contains(QLatin1String("Install the orvik-vpn package")) &&
                     connect.errors().contains(QLatin1String("System proxy mode")),
                 qPrintable(connect.report()));
        QVERIFY2(!connect.errors().contains(QLatin1String("\\x1B")) &&
                     !connect.errors().contains(QChar(0x1b)),
                 qPrintable(connect.report()));
        QCOMPARE(connect.lines().last(), QStringLiteral("disconnected"));
        QCOMPARE(NetnsBed::libraryRoutes(bed.client()), QStringList());
        QCOMPARE(NetnsBed::linkIndex(bed.client(), QStringLiteral("OrvikVPN")), -1);
        QList<int> running = NetnsBed::pids(bed.client());
        running.removeAll(int(helper.helperPid()));
        QVERIFY2(running.isEmpty(), qPrintable(commandLines(running)));
    }

    // What the tool refuses: it says why, on standard error, ends with a non-zero code and
    // leaves the stored keys as they were.
    void refusalsKeepTheKeys_data() {
        QTest::addColumn<QStringList>("arguments"); // {subscription} is the served address
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        QTest::newRow("invalid key")
            << QStringList{QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("Bad"),
                           QStringLiteral("vless://x@y:1")}
            << 1 << QStringLiteral("the key is not valid");
        QTest::newRow("subscription gone")
            << QStringList{QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("Gone"),
                           QStringLiteral("{subscription}/gone")}
            << 1 << QStringLiteral("the key is not valid");
        QTest::newRow("remove unknown key")
            << QStringList{QStringLiteral("remove"), QStringLiteral("Nope")} << 1
            << QStringLiteral("no key \"Nope\"");
        QTest::newRow("connect unknown key")
            << QStringList{QStringLiteral("connect"), QStringLiteral("3"), QStringLiteral("--yes")}
            << 1 << QStringLiteral("no key \"3\"");
        QTest::newRow("unknown location")
            << QStringList{QStringLiteral("connect"),    QStringLiteral("Kept"),
                           QStringLiteral("--location"), QStringLiteral("Mars"),
                           QStringLiteral("--mode"),     QStringLiteral("proxy"),
                           QStringLiteral("--yes")}
            << 1 << QStringLiteral("the key has no location \"Mars\"");
        QTest::newRow("subscription unpaid")
            << QStringList{QStringLiteral("locations"), QStringLiteral("Kept"),
                           QStringLiteral("--unpaid")}
            << 1 << QStringLiteral("the key's server answered 402");
        // "--without-public-key" (the test's) serves the location without its "pbk" from then on.
        QTest::newRow("config of a location lacking a connection parameter")
            << QStringList{QStringLiteral("config"),
                           QStringLiteral("Kept"),
                           QStringLiteral("--location"),
                           QStringLiteral("Germany 1"),
                           QStringLiteral("--mode"),
                           QStringLiteral("proxy"),
                           QStringLiteral("--without-public-key")}
            << 1 << QStringLiteral("Vless key \"Kept\" error: connection parameters are missing.");
        QTest::newRow("unknown mode")
            << QStringList{QStringLiteral("connect"), QStringLiteral("Kept"),
                           QStringLiteral("--mode"), QStringLiteral("tor")}
            << 2 << QStringLiteral("--mode takes vpn or proxy");
        QTest::newRow("unknown command") << QStringList{QStringLiteral("frobnicate")} << 2
                                         << QStringLiteral("unknown command \"frobnicate\"");
        // "--stand-in-engine=V" (the test's) puts a stand-in in the engine's place that only
        // names version V: an engine of such a line cannot be had here.
        QTest::newRow("stand-in engine too old")
            << QStringList{QStringLiteral("config"),   QStringLiteral("Kept"),
                           QStringLiteral("--mode"),   QStringLiteral("proxy"),
                           QStringLiteral("--engine"), QStringLiteral("--stand-in-engine=1.10.7")}
            << 1 << QStringLiteral("The engine sing-box 1.10.7 is too old");
        QTest::newRow("stand-in engine of a newer line")
            << QStringList{QStringLiteral("config"),   QStringLiteral("Kept"),
                           QStringLiteral("--mode"),   QStringLiteral("vpn"),
                           QStringLiteral("--engine"), QStringLiteral("--stand-in-engine=1.15.0")}
            << 1 << QStringLiteral("The engine sing-box 1.15.0 is of a newer line");
    }

    void refusalsKeepTheKeys() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        test::TestEnv env;
        test::TestCa ca;
        QVERIFY2(ca.ok(), qPrintable(ca.error()));
        // A subscription of one location nobody serves; "--unpaid" (the test's, not the
        // tool's) has its server answer 402 from then on.
        const bool unpaid = arguments.removeAll(QStringLiteral("--unpaid")) > 0;
        const test::VlessServer location =
            test::unservedVless(QStringLiteral("Germany 1"), test::VpnTestServers::closedPort());
        test::HttpTestServer subscriptions(&ca);
        QVERIFY(subscriptions.listen());
        serveSubscription(subscriptions, subscriptionOf({location}));
        const QString access = subscriptions.baseUrl() + kSubscriptionPath;
        const QStringList environment =
            toolEnvironment(env.childEnvironment(), env, QStringLiteral("127.0.0.1:9"),
                            subscriptions.baseUrl() + QLatin1Char('/'), ca);

        Cli add({}, environment, env.workDir());
        QVERIFY2(add.run({QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("Kept"),
                          access}) == 0,
                 qPrintable(add.report()));
        Cli before({}, environment, env.workDir());
        QCOMPARE(before.run({QStringLiteral("list"), QStringLiteral("--json")}), 0);
        if (arguments.removeAll(QStringLiteral("--without-public-key")) > 0) {
            QString link = location.link();
            link.remove(QRegularExpression(QStringLiteral("&pbk=[^&#]*")));
            serveSubscription(subscriptions, link.toUtf8().toBase64());
        }
        if (unpaid) {
            subscriptions.setHandler([](const test::HttpRequest&) {
                test::HttpResponse response;
                response.status = 402;
                response.body = "subscription expired";
                return response;
            });
        }

        for (const QString& argument : QStringList(arguments)) {
            if (!argument.startsWith(QLatin1String("--stand-in-engine=")))
                continue;
            arguments.removeAll(argument);
            const QString engine = env.libWin() + QStringLiteral("/sing-box");
            QFile::remove(engine);
            QFile standIn(engine);
            QVERIFY(standIn.open(QIODevice::WriteOnly));
            standIn.write("#!/bin/sh\necho 'sing-box version " +
                          argument.section(QLatin1Char('='), 1).toUtf8() + "'\n");
            standIn.close();
            standIn.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        arguments.replaceInStrings(QStringLiteral("{subscription}"),
                                   subscriptions.baseUrl() + kSubscriptionPath);
        Cli refused({}, environment, env.workDir());
        QCOMPARE(refused.run(arguments), exitCode);
        QVERIFY2(refused.errors().contains(says), qPrintable(refused.report()));
        QVERIFY2(refused.output().isEmpty(), qPrintable(refused.report()));
        Cli after({}, environment, env.workDir());
        QCOMPARE(after.run({QStringLiteral("list"), QStringLiteral("--json")}), 0);
        QCOMPARE(after.output(), before.output());
        QVERIFY2(noEnginesLeft(env.workDir()),
                 qPrintable(commandLines(clientEngines(env.workDir()))));
    }

    // A store that cannot be used, or had to be set aside, is said by every command, which
    // then ends with 1 instead of waiting or listing nothing as if all were well.
    void storeProblemsAreSaid_data() {
        QTest::addColumn<QByteArray>("file"); // empty: a folder where the file belongs
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        const QStringList list = {QStringLiteral("list")};
        const QStringList locations = {QStringLiteral("locations"), QStringLiteral("1")};
        const QStringList add = {
            QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("K"),
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz@1.2.3.4:443")};
        QTest::newRow("cannot be read, list") << QByteArray() << list << "cannot be read";
        QTest::newRow("cannot be read, locations") << QByteArray() << locations << "cannot be read";
        QTest::newRow("cannot be read, add") << QByteArray() << add << "cannot be read";
        QTest::newRow("not JSON, list") << QByteArray("{ not json") << list << "kept as";
    }
    void storeProblemsAreSaid() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        test::TestEnv env;
        const QString folder = env.home() + QStringLiteral("/.local/share/OrvikVPN");
        const QString path = folder + QStringLiteral("/orvik_settings.json");
        if (file.isEmpty()) {
            QVERIFY(QDir().mkpath(path));
        } else {
            QVERIFY(QDir().mkpath(folder));
            QFile settings(path);
            QVERIFY(settings.open(QIODevice::WriteOnly));
            settings.write(file);
        }
        Cli tool({}, env.childEnvironment(), env.workDir());
        QCOMPARE(tool.run(arguments, 30000), 1);
        QVERIFY2(tool.errors().contains(says), qPrintable(tool.report()));
        QVERIFY2(tool.output().isEmpty(), qPrintable(tool.report()));
        if (file.isEmpty()) {
            QVERIFY(QFileInfo(path).isDir());
        } else {
            // Said once; the new, empty store is then simply empty.
            Cli again({}, env.childEnvironment(), env.workDir());
            QCOMPARE(again.run({QStringLiteral("list")}), 0);
            QCOMPARE(again.errors(), QString());
        }
    }

    // Titles come from the user and from subscriptions: whatever they hold reaches the terminal
    // as visible text, never as a control sequence, and never as a format string.
    void titlesAreShownHarmlessly() {
        test::TestEnv env;
        test::TestCa ca;
        QVERIFY2(ca.ok(), qPrintable(ca.error()));
        const test::VlessServer location = test::unservedVless(
            QStringLiteral("Evil\x1b[2J\x07\u202e"), test::VpnTestServers::closedPort());
        test::HttpTestServer subscriptions(&ca);
        QVERIFY(subscriptions.listen());
        serveSubscription(subscriptions, subscriptionOf({location}));
        const QStringList environment =
            toolEnvironment(env.childEnvironment(), env, QStringLiteral("127.0.0.1:9"),
                            subscriptions.baseUrl() + QLatin1Char('/'), ca);
        const QString title = QStringLiteral("\x1b]0;owned\x07\x1b[2J%1%2%3");

        Cli add({}, environment, env.workDir());
        QCOMPARE(add.run({QStringLiteral("add"), QStringLiteral("--yes"), title,
                          subscriptions.baseUrl() + kSubscriptionPath}),
                 0);
        QCOMPARE(add.lines(), QStringList{QStringLiteral(
                                  "Added \"\\x1B]0;owned\\x07\\x1B[2J%1%2%3\" as key 1.")});
        Cli list({}, environment, env.workDir());
        QCOMPARE(list.run({QStringLiteral("list")}), 0);
        QCOMPARE(list.lines(),
                 QStringList{QStringLiteral("1. \\x1B]0;owned\\x07\\x1B[2J%1%2%3 (vless)")});
        Cli listJson({}, environment, env.workDir());
        QCOMPARE(listJson.run({QStringLiteral("list"), QStringLiteral("--json")}), 0);
        QVERIFY(!listJson.output().contains(QChar(0x1b)));
        QCOMPARE(parseJson(listJson.output())[0][QStringLiteral("title")].toString(), title);
        Cli locations({}, environment, env.workDir());
        QCOMPARE(locations.run({QStringLiteral("locations"), QStringLiteral("1")}), 0);
        QVERIFY2(locations.output().startsWith(QLatin1String("Evil\\x1B[2J\\x07\\u202E") +
                                               QLatin1Char('\t')),
                 qPrintable(locations.report()));
        for (const Cli* run : {&add, &list, &listJson, &locations})
            for (const QChar c : run->output() + run->errors())
                QVERIFY2(c == QLatin1Char('\n') || c == QLatin1Char('\t') ||
                             (c.unicode() >= 0x20 && c.unicode() != 0x7f &&
                              (c.unicode() < 0x80 || c.unicode() > 0x9f) && c.unicode() != 0x202e),
                         qPrintable(QString::number(c.unicode(), 16)));
    }

    // "config" prints the document's bytes exactly as a connect writes them: characters
    // outside ASCII as UTF-8 (not escaped again), nothing added. The static key's password
    // is UTF-8 and reaches the document as the same characters.
    void configPrintsTheDocumentsBytes() {
        test::TestEnv env;
        const QString password = QStringLiteral("pässwörd-Дания");
        const QString access =
            QStringLiteral("ss://") +
            QString::fromLatin1(("chacha20-ietf-poly1305:" + password.toUtf8()).toBase64()) +
            QStringLiteral("@10.0.0.7:8388/?outline=1");
        Cli add({}, env.childEnvironment(), env.workDir());
        QVERIFY2(add.run({QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("Ü"),
                          access}) == 0,
                 qPrintable(add.report()));
        VpnKey key(access, QStringLiteral("Ü"));
        key.outlineParams = VpnKey::getOutlineStaticConnectionParams(access);
        QVERIFY(key.outlineParams);
        QCOMPARE(key.outlineParams->password, password);
        const Result<QString> expected = GetConfig::outlineProxy(key);
        QVERIFY(expected.ok());

        Cli config({}, env.childEnvironment(), env.workDir());
        QVERIFY2(config.run({QStringLiteral("config"), QStringLiteral("Ü"),
                             QStringLiteral("--mode"), QStringLiteral("proxy")}) == 0,
                 qPrintable(config.report()));
        QCOMPARE(config.output().toUtf8(), expected.value().toUtf8());
        QVERIFY(config.output().toUtf8().contains(password.toUtf8()));
        QVERIFY(!config.output().contains(QLatin1String("\\u")));
        const QJsonObject document = parseJson(config.output()).toObject();
        QJsonObject outbound;
        for (const QJsonValue& entry : document[QStringLiteral("outbounds")].toArray())
            if (entry[QStringLiteral("type")].toString() == QLatin1String("shadowsocks"))
                outbound = entry.toObject();
        QCOMPARE(outbound[QStringLiteral("password")].toString(), password);
    }

    // A dynamic Outline key's server is asked before a document or an address is shown, as
    // a connect asks it.
    void dynamicOutlineKeyParameters() {
        test::TestEnv env;
        test::TestCa ca;
        QVERIFY2(ca.ok(), qPrintable(ca.error()));
        test::HttpTestServer server(&ca);
        QVERIFY(server.listen());
        server.setHandler([](const test::HttpRequest& request) {
            test::HttpResponse response;
            if (request.target == "/conf/k7")
                response.body = "method: chacha20-ietf-poly1305\npassword: dyn-s3cret\n"
                                "server: 10.0.0.7\nserver_port: 8388\n";
            else
                response.status = 404;
            return response;
        });
        const QStringList environment =
            toolEnvironment(env.childEnvironment(), env, QStringLiteral("127.0.0.1:9"),
                            server.baseUrl() + QLatin1Char('/'), ca);
        const QString access =
            QStringLiteral("ssconf://127.0.0.1:%1/conf/k7#Dyn").arg(server.port());
        Cli add({}, environment, env.workDir());
        QVERIFY2(add.run({QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("Dyn"),
                          access}) == 0,
                 qPrintable(add.report()));

        for (const QString& mode : {QStringLiteral("vpn"), QStringLiteral("proxy")}) {
            Cli config({}, environment, env.workDir());
            QVERIFY2(config.run({QStringLiteral("config"), QStringLiteral("Dyn"),
                                 QStringLiteral("--mode"), mode}) == 0,
                     qPrintable(config.report()));
            const QJsonObject document = parseJson(config.output()).toObject();
            QJsonObject outbound;
            for (const QJsonValue& entry : document[QStringLiteral("outbounds")].toArray())
                if (entry[QStringLiteral("type")].toString() == QLatin1String("shadowsocks"))
                    outbound = entry.toObject();
            QCOMPARE(outbound[QStringLiteral("server")].toString(), QStringLiteral("10.0.0.7"));
            QCOMPARE(outbound[QStringLiteral("server_port")].toInt(), 8388);
            QCOMPARE(outbound[QStringLiteral("password")].toString(), QStringLiteral("dyn-s3cret"));
        }
        Cli locations({}, environment, env.workDir());
        QCOMPARE(locations.run({QStringLiteral("locations"), QStringLiteral("Dyn")}), 0);
        QCOMPARE(locations.lines(), QStringList{QStringLiteral("Dyn\t\t10.0.0.7:8388")});
    }

    // Commands that change the store at the same time each apply their own change to what the
    // others stored: every key added is there.
    void concurrentAddsKeepEveryKey() {
        test::TestEnv env;
        constexpr int kTogether = 8;
        int stored = 0;
        for (int round = 1; round <= 3; ++round) {
            std::vector<std::unique_ptr<Cli>> tools;
            for (int i = 0; i < kTogether; ++i) {
                tools.push_back(
                    std::make_unique<Cli>(QStringList(), env.childEnvironment(), env.workDir()));
                tools.back()->start(
                    {QStringLiteral("add"), QStringLiteral("--yes"),
                     QStringLiteral("K%1-%2").arg(round).arg(i),
                     QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz@10.0.0.%1:443")
                         .arg(i + 1)});
            }
            QSet<QString> indexes;
            for (const auto& tool : tools) {
                QVERIFY2(tool->finish() && tool->exitCode() == 0, qPrintable(tool->report()));
                indexes << tool->lines().value(0).section(QStringLiteral(" as key "), 1);
            }
            stored += kTogether;
            // Every command was told a place of its own.
            QCOMPARE(indexes.size(), kTogether);
            Cli list({}, env.childEnvironment(), env.workDir());
            QCOMPARE(list.run({QStringLiteral("list")}), 0);
            QCOMPARE(list.lines().size(), stored);
            for (int i = 0; i < kTogether; ++i)
                QVERIFY2(list.output().contains(QStringLiteral(". K%1-%2 (").arg(round).arg(i)),
                         qPrintable(list.output()));
        }
    }

    // The window's state and the tool add keys at the same time: both are stored, and the
    // window shows the tool's key without a restart.
    void windowAndToolAddTogether() {
        const QString name = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName(QStringLiteral("OrvikVPN"));
        auto restore = qScopeGuard([&] { QCoreApplication::setApplicationName(name); });
        test::TestEnv env;
        Preferences::writeVpnKeys({std::make_shared<VpnKey>(
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz@10.0.1.1:443"),
            QStringLiteral("First"))});
        Preferences::reset();
        // Beside a tool; it owns no tunnel.
        AppState state(nullptr, false);
        QSignalSpy loaded(&state, &AppState::loaded);
        QVERIFY(loaded.wait(5000));
        QCOMPARE(state.keys().size(), 1);
        const auto first = state.keys()[0];

        Cli tool({}, env.childEnvironment(), env.workDir());
        tool.start({QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("Tool"),
                    QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz@10.0.1.2:443")});
        // The window writes while the tool runs, and again after it has written.
        state.keys().append(std::make_shared<VpnKey>(
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz@10.0.1.3:443"),
            QStringLiteral("Window")));
        state.updateVpnKeys();
        QVERIFY2(tool.finish() && tool.exitCode() == 0, qPrintable(tool.report()));
        state.keys().append(std::make_shared<VpnKey>(
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz@10.0.1.4:443"),
            QStringLiteral("Window 2")));
        state.updateVpnKeys();

        auto titles = [](const VpnKeyList& keys) {
            QStringList result;
            for (const auto& key : keys)
                result << key->title;
            result.sort();
            return result;
        };
        const QStringList all = {QStringLiteral("First"), QStringLiteral("Tool"),
                                 QStringLiteral("Window"), QStringLiteral("Window 2")};
        QVERIFY2(QTest::qWaitFor([&] { return titles(state.keys()) == all; }, 5000),
                 qPrintable(titles(state.keys()).join(QLatin1Char(','))));
        // The keys the window had are the same objects (a connected key stays connected).
        QCOMPARE(state.keys()[0], first);
        Cli list({}, env.childEnvironment(), env.workDir());
        QCOMPARE(list.run({QStringLiteral("list")}), 0);
        QCOMPARE(list.lines().size(), 4);
        Preferences::reset();
        QCOMPARE(titles(Preferences::readVpnKeys()), all);

        // A key the tool removes goes from the window too.
        Cli remove({}, env.childEnvironment(), env.workDir());
        QCOMPARE(remove.run({QStringLiteral("remove"), QStringLiteral("Tool")}), 0);
        QVERIFY(QTest::qWaitFor([&] { return state.keys().size() == 3; }, 5000));
        QVERIFY(!titles(state.keys()).contains(QStringLiteral("Tool")));
    }

    // The tool adds a key while the window writes, round after round, and the window writes
    // twice more right after the tool's write (before it has looked at the store again): every
    // key of either stays, once.
    void windowAndToolRaceOverRounds() {
        const QString name = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName(QStringLiteral("OrvikVPN"));
        auto restore = qScopeGuard([&] { QCoreApplication::setApplicationName(name); });
        test::TestEnv env;
        AppState state(nullptr, false);
        QSignalSpy loaded(&state, &AppState::loaded);
        QVERIFY(loaded.wait(5000));
        const QString access =
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz@10.0.2.%1:443");
        QStringList expected;
        for (int round = 0; round < 6; ++round) {
            Cli tool({}, env.childEnvironment(), env.workDir());
            tool.start({QStringLiteral("add"), QStringLiteral("--yes"),
                        QStringLiteral("Tool %1").arg(round), access.arg(100 + round)});
            state.keys().append(std::make_shared<VpnKey>(access.arg(round),
                                                         QStringLiteral("Window %1").arg(round)));
            state.updateVpnKeys();
            QVERIFY2(tool.finish() && tool.exitCode() == 0, qPrintable(tool.report()));
            state.updateVpnKeys();
            state.keys().last()->sni = QStringLiteral("sni%1.test").arg(round);
            state.updateVpnKeys();
            expected << QStringLiteral("Tool %1").arg(round)
                     << QStringLiteral("Window %1").arg(round);

            Cli list({}, env.childEnvironment(), env.workDir());
            QCOMPARE(list.run({QStringLiteral("list")}), 0);
            QStringList stored;
            for (const QString& line : list.lines())
                stored << line.section(QStringLiteral(". "), 1).section(QStringLiteral(" ("), 0, 0);
            QStringList sorted = stored;
            sorted.sort();
            QStringList want = expected;
            want.sort();
            QVERIFY2(
                sorted == want,
                qPrintable(
                    QStringLiteral("round %1: %2").arg(round).arg(stored.join(QLatin1Char(',')))));
            // The window shows what is stored, in the stored order.
            QStringList shown;
            for (const auto& key : state.keys())
                shown << key->title;
            QCOMPARE(shown, stored);
        }
    }

    // The tool removes the key whose tunnel the window holds: the window ends the tunnel (no
    // tunnel runs without a card that shows it) and says so in its log.
    void toolRemovesTheConnectedKey() {
        const QString name = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName(QStringLiteral("OrvikVPN"));
        auto restore = qScopeGuard([&] { QCoreApplication::setApplicationName(name); });
        test::TestEnv env;
        const QString access =
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz@10.0.3.%1:443");
        Log::reset();
        Preferences::writeVpnKeys(
            {std::make_shared<VpnKey>(access.arg(1), QStringLiteral("Stays")),
             std::make_shared<VpnKey>(access.arg(2), QStringLiteral("Connected"))});
        Preferences::reset();
        AppState state(nullptr, false);
        QSignalSpy loaded(&state, &AppState::loaded);
        QVERIFY(loaded.wait(5000));
        QCOMPARE(state.keys().size(), 2);
        const auto connected = state.keys()[1];
        connected->status = ConnectStatus::connected;
        Cli remove({}, env.childEnvironment(), env.workDir());
        QCOMPARE(remove.run({QStringLiteral("remove"), QStringLiteral("Connected")}), 0);
        QVERIFY(QTest::qWaitFor([&] { return state.keys().size() == 1; }, 5000));
        QCOMPARE(state.keys()[0]->title, QStringLiteral("Stays"));
        QCOMPARE(connected->status, ConnectStatus::disconnected);
        QVERIFY2(env.logText().contains("The connected key is no longer stored"),
                 env.logText().constData());
    }

    void proxyModeOnLoopback() {
        const QString gnome = test::SessionBus::gnomeUnavailable();
        if (!gnome.isEmpty())
            QSKIP(qPrintable(QStringLiteral("needs GNOME's settings tools: ") + gnome));
        test::TestEnv env;
        std::unique_ptr<NetnsBed> bed;
        QString ns;
        if (NetnsBed::unavailableReason().isEmpty()) {
            bed = std::make_unique<NetnsBed>();
            QVERIFY2(bed->ok(), qPrintable(bed->error()));
            ns = bed->client();
        } else if (portTaken(kProxyPort)) {
            QSKIP("port 12678 is in use on this machine's loopback, and no network namespace "
                  "of the test's own can be made");
        }
        test::TestCa ca;
        QVERIFY2(ca.ok(), qPrintable(ca.error()));

        // The servers listen on 127.0.0.2 and forward from there, so the echo (on 127.0.0.1)
        // answers 127.0.0.2 only to traffic that went through them.
        const QString relay = QStringLiteral("127.0.0.2");
        test::HttpTestServer echo;
        test::HttpTestServer subscriptions(&ca);
        test::VpnTestServers servers(relay);
        servers.setSourceAddress(relay);
        QList<test::VlessServer> locations = {
            servers.addVless(QStringLiteral("Germany 1")),
            servers.addVless(QStringLiteral("Latvia 2"), QString(), QStringLiteral("other.test"))};
        {
            NetnsBed::Inside inside(ns);
            QVERIFY2(inside.ok(), qPrintable(inside.error()));
            QVERIFY(echo.listen());
            QVERIFY(subscriptions.listen());
            QVERIFY2(servers.start(), qPrintable(servers.error()));
            test::VlessServer dead = locations.first();
            dead.title = QStringLiteral("Dead 3");
            dead.port = test::VpnTestServers::closedPort();
            locations << dead;
        }
        serveEcho(echo);
        serveSubscription(subscriptions, subscriptionOf(locations));
        const QString access = subscriptions.baseUrl() + kSubscriptionPath;

        test::SessionBus bus(env);
        QVERIFY2(bus.ok(), qPrintable(bus.error()));
        const QStringList mode = {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"),
                                  QStringLiteral("mode")};
        QCOMPARE(bus.gsettings(mode), QStringLiteral("'none'"));
        const QString echoHost = QStringLiteral("127.0.0.1:%1").arg(echo.port());
        const QStringList environment = toolEnvironment(
            bus.environment(), env, echoHost, subscriptions.baseUrl() + QLatin1Char('/'), ca);
        const QStringList prefix = ns.isEmpty() ? QStringList() : NetnsBed::inside(ns);
        const QString workDir = env.workDir();

        // Measurement documents a killed run left (user ids, the API secret) are removed by
        // the next run; one a measurement beside it has just written is left to its owner.
        const QString stale = env.libWin() + QStringLiteral("/pingconfigOld1.json");
        const QString fresh = env.libWin() + QStringLiteral("/pingconfigNew1.json");
        for (const QString& document : {stale, fresh}) {
            QFile file(document);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{}");
        }
        {
            QFile file(stale);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-300),
                                     QFileDevice::FileModificationTime));
        }
        Cli add(prefix, environment, workDir);
        QVERIFY2(add.run({QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("Sub"),
                          access}) == 0,
                 qPrintable(add.report()));
        QVERIFY(!QFile::exists(stale));
        QVERIFY(QFile::remove(fresh));
        Cli list(prefix, environment, workDir);
        QCOMPARE(list.run({QStringLiteral("list")}), 0);
        QCOMPARE(list.lines(), QStringList{QStringLiteral("1. Sub (vless)")});
        Cli listJson(prefix, environment, workDir);
        QCOMPARE(listJson.run({QStringLiteral("list"), QStringLiteral("--json")}), 0);
        QCOMPARE(
            parseJson(listJson.output()),
            QJsonValue(QJsonArray{QJsonObject{{QStringLiteral("index"), 1},
                                              {QStringLiteral("title"), QStringLiteral("Sub")},
                                              {QStringLiteral("kind"), QStringLiteral("vless")}}}));

        // Every location with its measured delay; the dead one without an answer.
        Cli ping(prefix, environment, workDir);
        QVERIFY2(ping.run({QStringLiteral("locations"), QStringLiteral("Sub"),
                           QStringLiteral("--ping")}) == 0,
                 qPrintable(ping.report()));
        QCOMPARE(ping.lines().size(), 3);
        for (qsizetype i = 0; i < 3; ++i) {
            const QStringList columns = ping.lines()[i].split(QLatin1Char('\t'));
            QCOMPARE(columns.size(), 4);
            QCOMPARE(columns[0], locations[i].title);
            QCOMPARE(columns[2], QStringLiteral("%1:%2").arg(relay).arg(locations[i].port));
            if (i == 2) {
                QCOMPARE(columns[3], QStringLiteral("no answer"));
            } else {
                QVERIFY2(columns[3].endsWith(QLatin1String(" ms")), qPrintable(columns[3]));
                bool number = false;
                columns[3].chopped(3).toInt(&number);
                QVERIFY2(number, qPrintable(columns[3]));
            }
        }
        Cli pingJson(prefix, environment, workDir);
        QVERIFY2(pingJson.run({QStringLiteral("locations"), QStringLiteral("Sub"),
                               QStringLiteral("--ping"), QStringLiteral("--json")}) == 0,
                 qPrintable(pingJson.report()));
        const QJsonArray measured = parseJson(pingJson.output()).toArray();
        QCOMPARE(measured.size(), 3);
        for (qsizetype i = 0; i < 3; ++i) {
            const QJsonObject entry = measured[i].toObject();
            QCOMPARE(entry.value(QStringLiteral("title")).toString(), locations[i].title);
            QCOMPARE(entry.value(QStringLiteral("server")).toString(),
                     QStringLiteral("%1:%2").arg(relay).arg(locations[i].port));
            const int delay = entry.value(QStringLiteral("ping")).toInt(-1);
            QVERIFY2(i == 2 ? delay == 999999 : delay >= 0 && delay < 999999,
                     qPrintable(QString::number(delay)));
        }
        QVERIFY2(noEnginesLeft(workDir), qPrintable(commandLines(clientEngines(workDir))));

        // The document a connect would write, for a chosen location.
        Cli config(prefix, environment, workDir);
        const int configCode = config.run(
            {QStringLiteral("config"), QStringLiteral("Sub"), QStringLiteral("--mode"),
             QStringLiteral("proxy"), QStringLiteral("--location"), QStringLiteral("Latvia 2")});
        QVERIFY2(configCode == 0, qPrintable(config.report()));
        const QJsonObject document = parseJson(config.output()).toObject();
        const QJsonObject outbound = document[QStringLiteral("outbounds")][0].toObject();
        QCOMPARE(outbound[QStringLiteral("server")].toString(), relay);
        QCOMPARE(outbound[QStringLiteral("server_port")].toInt(), locations[1].port);
        QCOMPARE(document[QStringLiteral("inbounds")][0][QStringLiteral("listen_port")].toInt(),
                 int(kProxyPort));
        // The document as the engine in use is given it, in both modes: the same outbound, and
        // the engine's own check accepts it.
        for (const QString& documentMode : {QStringLiteral("proxy"), QStringLiteral("vpn")}) {
            Cli forEngine(prefix, environment, workDir);
            QVERIFY2(
                forEngine.run({QStringLiteral("config"), QStringLiteral("Sub"),
                               QStringLiteral("--mode"), documentMode, QStringLiteral("--location"),
                               QStringLiteral("Latvia 2"), QStringLiteral("--engine")}) == 0,
                qPrintable(forEngine.report()));
            const QJsonObject translated = parseJson(forEngine.output()).toObject();
            QCOMPARE(
                translated[QStringLiteral("outbounds")][0][QStringLiteral("server")].toString(),
                relay);
            const QString checked = env.libWin() + QStringLiteral("/engine-check.json");
            QFile file(checked);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(forEngine.output().toUtf8());
            file.close();
            QProcess check;
            check.setProcessChannelMode(QProcess::MergedChannels);
            check.start(env.libWin() + QStringLiteral("/sing-box"),
                        {QStringLiteral("check"), QStringLiteral("-c"), checked});
            QVERIFY(check.waitForFinished(30000));
            QVERIFY2(check.exitCode() == 0,
                     qPrintable(forEngine.output() + QString::fromUtf8(check.readAll())));
            QFile::remove(checked);
        }
        // The measurement the loading starts has no time to finish; its engine is not left behind.
        QVERIFY2(noEnginesLeft(workDir), qPrintable(commandLines(clientEngines(workDir))));

        // Another program holds the listener's port: the engine fails, the tool says so and
        // leaves nothing behind.
        {
            QTcpServer holder;
            {
                NetnsBed::Inside inside(ns);
                QVERIFY(holder.listen(QHostAddress::LocalHost, kProxyPort));
            }
            Cli failing(prefix, environment, workDir);
            QCOMPARE(failing.run({QStringLiteral("connect"), QStringLiteral("Sub"),
                                  QStringLiteral("--mode"), QStringLiteral("proxy"),
                                  QStringLiteral("--yes")}),
                     1);
            QVERIFY2(failing.errors().contains(QLatin1String("Sing box error: ")) &&
                         failing.errors().contains(QLatin1String("address already in use")),
                     qPrintable(failing.report()));
            QCOMPARE(failing.lines().last(), QStringLiteral("disconnected"));
            QVERIFY2(noEnginesLeft(workDir), qPrintable(commandLines(clientEngines(workDir))));
            QCOMPARE(bus.gsettings(mode), QStringLiteral("'none'"));
        }

        Cli connect(prefix, environment, workDir);
        connect.start({QStringLiteral("connect"), QStringLiteral("Sub"), QStringLiteral("--mode"),
                       QStringLiteral("proxy"), QStringLiteral("--auto"), QStringLiteral("--yes"),
                       QStringLiteral("--json")});
        const QString connected = QStringLiteral(R"({"status":"connected"})");
        QVERIFY2(connect.waitForLine(connected),
                 qPrintable(connect.report() + QStringLiteral("\nlog:\n") +
                            readFile(env.documents() + QStringLiteral("/orvikvpn.log"))));
        QCOMPARE(connect.lines().first(), QStringLiteral(R"({"status":"processing"})"));

        // The desktop's proxy points at the listener, which leads through the server.
        const QString group = QStringLiteral("org.gnome.system.proxy.http");
        QCOMPARE(bus.gsettings(mode), QStringLiteral("'manual'"));
        QCOMPARE(bus.gsettings({QStringLiteral("get"), group, QStringLiteral("host")}),
                 QStringLiteral("'127.0.0.1'"));
        QCOMPARE(bus.gsettings({QStringLiteral("get"), group, QStringLiteral("port")}),
                 QStringLiteral("12678"));
        QCOMPARE(echoFrom(ns, QStringLiteral("127.0.0.1"), echo.port(), true), relay);
        QCOMPARE(echoFrom(ns, QStringLiteral("127.0.0.1"), echo.port(), false),
                 QStringLiteral("127.0.0.1"));
        // Commands that do not connect run beside the connection and leave the system as
        // they found it.
        for (const QString& command : {QStringLiteral("locations"), QStringLiteral("config")}) {
            Cli beside(prefix, environment, workDir);
            QVERIFY2(beside.run({command, QStringLiteral("Sub")}) == 0,
                     qPrintable(beside.report()));
            QCOMPARE(bus.gsettings(mode), QStringLiteral("'manual'"));
        }
        QCOMPARE(echoFrom(ns, QStringLiteral("127.0.0.1"), echo.port(), true), relay);

        // What the client and its engines write is the user's alone.
        QStringList written = {env.libWin() + QStringLiteral("/config.json"),
                               env.libWin() + QStringLiteral("/liborvikvpn.log"),
                               env.documents() + QStringLiteral("/orvikvpn.log")};
        for (const QFileInfo& engineLog :
             QDir(env.libWin()).entryInfoList({QStringLiteral("*.log")}, QDir::Files))
            written << engineLog.filePath();
        written.removeDuplicates();
        QVERIFY2(written.size() >= 5, qPrintable(written.join(QLatin1Char(' '))));
        for (const QString& file : written) {
            QVERIFY2(QFile::exists(file), qPrintable(file));
            QVERIFY2(QFile::permissions(file) & QFileDevice::ReadOwner, qPrintable(file));
            QVERIFY2((QFile::permissions(file) &
                      (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                       QFileDevice::WriteOther)) == QFileDevice::Permissions(),
                     qPrintable(file));
        }

        // One client at a time.
        Cli second(prefix, environment, workDir);
        QCOMPARE(
            second.run({QStringLiteral("connect"), QStringLiteral("Sub"), QStringLiteral("--mode"),
                        QStringLiteral("proxy"), QStringLiteral("--yes")}),
            1);
        QVERIFY2(second.errors().contains(QLatin1String("already running")) &&
                     second.errors().contains(QLatin1String("another orvik-vpn-cli connect")),
                 qPrintable(second.report()));
        QCOMPARE(bus.gsettings(mode), QStringLiteral("'manual'"));

        connect.signal();
        QVERIFY2(connect.finish(20000), qPrintable(connect.report()));
        QCOMPARE(connect.exitCode(), 0);
        QCOMPARE(connect.lines().last(), QStringLiteral(R"({"status":"disconnected"})"));
        QVERIFY2(noEnginesLeft(workDir), qPrintable(commandLines(clientEngines(workDir))));
        QCOMPARE(bus.gsettings(mode), QStringLiteral("'none'"));
        QVERIFY(!QFile::exists(env.libWin() + QStringLiteral("/config.json")));
        QVERIFY(echoFrom(ns, QStringLiteral("127.0.0.1"), echo.port(), true)
                    .startsWith(QLatin1String("(no answer")));

        // The engine killed while connected: the tool starts the same document again at once
        // and is connected again within 10 s, through the server, saying why it reconnected;
        // it never shows disconnected meanwhile.
        const QStringList connectArguments = {QStringLiteral("connect"), QStringLiteral("Sub"),
                                              QStringLiteral("--mode"), QStringLiteral("proxy"),
                                              QStringLiteral("--yes")};
        Cli engineDies(prefix, environment, workDir);
        engineDies.start(connectArguments);
        QVERIFY2(engineDies.waitForLine(QStringLiteral("connected")),
                 qPrintable(engineDies.report()));
        QCOMPARE(clientEngines(workDir).size(), 1);
        const qsizetype linesBefore = engineDies.lines().size();
        QElapsedTimer sinceDeath;
        sinceDeath.start();
        ::kill(pid_t(clientEngines(workDir).first()), SIGKILL);
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QStringList after = engineDies.linesNow().mid(linesBefore);
                         return after.size() >= 2 && after.last() == QLatin1String("connected");
                     },
                     10000),
                 qPrintable(engineDies.report()));
        qInfo("connected again %lld ms after the engine's death", qint64(sinceDeath.elapsed()));
        QCOMPARE(engineDies.lines().mid(linesBefore),
                 (QStringList{QStringLiteral("processing"), QStringLiteral("connected")}));
        QVERIFY2(engineDies.errors().contains(QLatin1String("reconnecting: the engine ended")),
                 qPrintable(engineDies.report()));
        QVERIFY2(!engineDies.errors().contains(QLatin1String("Sing box error: ")),
                 qPrintable(engineDies.report()));
        QCOMPARE(clientEngines(workDir).size(), 1);
        QCOMPARE(bus.gsettings(mode), QStringLiteral("'manual'"));
        QCOMPARE(echoFrom(ns, QStringLiteral("127.0.0.1"), echo.port(), true), relay);

        // Deaths again and again (up to 8 kills, one every 2 s): given up after the third
        // within a minute, as a death was before: the engine's error said, the desktop's proxy
        // put back, the document gone, the tool ends with exit code 1.
        int kills = 0;
        for (; kills < 8 && engineDies.linesNow().last() != QLatin1String("disconnected");
             ++kills) {
            for (const int engine : clientEngines(workDir))
                ::kill(pid_t(engine), SIGKILL);
            QTest::qWait(2000);
        }
        QVERIFY2(engineDies.finish(20000), qPrintable(engineDies.report()));
        QCOMPARE(engineDies.exitCode(), 1);
        QVERIFY2(kills >= 2 && kills <= 4, qPrintable(QString::number(kills)));
        QCOMPARE(engineDies.lines().last(), QStringLiteral("disconnected"));
        QVERIFY2(engineDies.errors().contains(QLatin1String("Sing box error: ")),
                 qPrintable(engineDies.report()));
        QCOMPARE(bus.gsettings(mode), QStringLiteral("'none'"));
        QVERIFY(!QFile::exists(env.libWin() + QStringLiteral("/config.json")));
        QVERIFY2(noEnginesLeft(workDir), qPrintable(commandLines(clientEngines(workDir))));

        // The tool killed while connected: its guard puts the desktop's proxy back and removes
        // the document with the server's credentials.
        Cli killed(prefix, environment, workDir);
        killed.start(connectArguments);
        QVERIFY2(killed.waitForLine(QStringLiteral("connected")), qPrintable(killed.report()));
        QCOMPARE(bus.gsettings(mode), QStringLiteral("'manual'"));
        killed.signal(SIGKILL);
        QVERIFY(killed.finish(5000));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return bus.gsettings(mode) == QLatin1String("'none'") &&
                                !QFile::exists(env.libWin() + QStringLiteral("/config.json"));
                     },
                     2000),
                 qPrintable(bus.gsettings(mode)));
        QVERIFY2(noEnginesLeft(workDir), qPrintable(commandLines(clientEngines(workDir))));
    }

    // The location delay measurement through the helper's table, under lockdown while
    // disconnected and while connected (the location is on the connected server's own address,
    // whose route goes around the tunnel): the tool hands the helper the key's locations' ways,
    // the table lets exactly those through unmarked, and `locations --ping` measures the
    // location (its engine runs as the member and carries no mark). Everything else stays
    // closed.
    void measurementThroughTheHelpersTable_data() {
        QTest::addColumn<bool>("connected");
        QTest::newRow("lockdown, disconnected") << false;
        QTest::newRow("connected, the location on the server's address") << true;
    }

    void measurementThroughTheHelpersTable() {
        SKIP_WITHOUT_NAMESPACES();
        QFETCH(bool, connected);
        SKIP_WITHOUT_HELPER_BED();
        test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        const QString client = bed.client();
        test::HelperBed helper(client);
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const QString server4 = QString::fromLatin1(NetnsBed::kServer4);
        const QString web4 = QString::fromLatin1(NetnsBed::kWeb4);
        // The subscription is served on the LAN (the gateway's address), which lockdown lets
        // through when the LAN is allowed: the tool loads the key's locations before it measures.
        // The same server is the measurement's test address, which the location's server reaches
        // (its own address).
        const QString gateway4 = QString::fromLatin1(NetnsBed::kGateway4);
        test::TestCa ca({QString::fromLatin1(NetnsBed::kServerName), gateway4});
        QVERIFY2(ca.ok(), qPrintable(ca.error()));
        test::HttpTestServer echo;
        test::HttpTestServer subscriptions(&ca);
        test::VpnTestServers servers(server4);
        servers.setSourceAddress(server4);
        const test::VlessServer location = servers.addVless(QStringLiteral("Germany 1"));
        {
            NetnsBed::Inside inside(bed.server());
            QVERIFY2(inside.ok(), qPrintable(inside.error()));
            QVERIFY(echo.listen(web4));
            QVERIFY(subscriptions.listen(QStringLiteral("0.0.0.0")));
            QVERIFY2(servers.start(), qPrintable(servers.error()));
        }
        serveEcho(echo);
        serveSubscription(subscriptions, servers.subscriptionBody());
        const QString access = QStringLiteral("https://%1:%2%3")
                                   .arg(gateway4)
                                   .arg(subscriptions.port())
                                   .arg(kSubscriptionPath);
        const QString echoHost = QStringLiteral("%1:%2").arg(web4).arg(echo.port());
        QStringList environment =
            toolEnvironment(env.childEnvironment(), env, echoHost,
                            subscriptions.baseUrl(gateway4) + QLatin1Char('/'), ca);
        // The member's own copy of the test authority, and the whole tree the member's.
        const QString caCopy = env.home() + QStringLiteral("/test-ca.pem");
        QVERIFY(QFile::copy(ca.caCertificatePath(), caCopy));
        QFile config(env.home() + QStringLiteral("/orvik-config.json"));
        QVERIFY(config.open(QIODevice::ReadOnly));
        QByteArray text = config.readAll();
        config.close();
        text.replace(ca.caCertificatePath().toUtf8(), caCopy.toUtf8());
        QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(text);
        config.close();
        environment.replaceInStrings(ca.caCertificatePath(), caCopy);
        environment << helper.socketVariable();
        const QString tree = QFileInfo(env.home()).path();
        QVERIFY(test::HelperBed::giveTo(tree, helper.member()));
        QFile::setPermissions(tree, QFile::permissions(tree) | QFileDevice::ExeOther);
        const QStringList inClient = helper.as(helper.member());

        Cli add(inClient, environment, env.workDir());
        QVERIFY2(add.run({QStringLiteral("add"), QStringLiteral("--yes"), QStringLiteral("Home"),
                          access}) == 0,
                 qPrintable(add.report()));
        Cli on(inClient, environment, env.workDir());
        QVERIFY2(on.run({QStringLiteral("lockdown"), QStringLiteral("on"),
                         QStringLiteral("--allow-lan")}) == 0,
                 qPrintable(on.report()));
        QVERIFY2(orvikTable(client).contains(QLatin1String("policy drop")),
                 qPrintable(orvikTable(client)));

        // Connected: a second run of the tool measures while the first holds the tunnel.
        Cli connect(inClient, environment, env.workDir());
        if (connected) {
            connect.start({QStringLiteral("connect"), QStringLiteral("Home"),
                           QStringLiteral("--mode"), QStringLiteral("vpn"),
                           QStringLiteral("--yes")});
            QVERIFY2(connect.waitForLine(QStringLiteral("connected")),
                     qPrintable(connect.report()));
            QVERIFY2(orvikTable(client).contains(QStringLiteral("meta mark 0x4f52564b ip daddr ") +
                                                 server4),
                     qPrintable(orvikTable(client)));
        }
        Cli ping(inClient, environment, env.workDir());
        QVERIFY2(ping.run({QStringLiteral("locations"), QStringLiteral("Home"),
                           QStringLiteral("--ping")}) == 0,
                 qPrintable(ping.report()));
        const QString log = readFile(env.documents() + QStringLiteral("/orvikvpn.log"));
        const QString table = orvikTable(client);
        qInfo("nft list table inet orvik after the measurement:\n%s", qPrintable(table));
        qInfo("measured: %s", qPrintable(ping.output()));
        // The location's way, unmarked, and nothing else new.
        QVERIFY2(table.contains(QStringLiteral("\t\tip daddr %1 tcp dport %2 accept\n")
                                    .arg(server4)
                                    .arg(location.port)),
                 qPrintable(table + log));
        QCOMPARE(table.contains(QLatin1String("meta mark")), connected);
        QCOMPARE(ping.lines().size(), 1);
        const QStringList columns = ping.lines().first().split(QLatin1Char('\t'));
        QCOMPARE(columns.size(), 4);
        QCOMPARE(columns[0], location.title);
        QVERIFY2(columns[3].endsWith(QLatin1String(" ms")),
                 qPrintable(ping.report() + QStringLiteral("\nlog:\n") + log));
        // The rest of the machine stays closed: the internet and the server's other ports.
        QCOMPARE(probesSeen(client, NetnsBed::kServer4), 0);
        if (!connected)
            QCOMPARE(probesSeen(client, NetnsBed::kWeb4), 0);
        if (connected) {
            connect.signal(SIGINT);
            QVERIFY2(connect.finish(20000), qPrintable(connect.report()));
        }

        Cli off(inClient, environment, env.workDir());
        QVERIFY2(off.run({QStringLiteral("lockdown"), QStringLiteral("off")}) == 0,
                 qPrintable(off.report()));
        QCOMPARE(orvikTable(client), QString());
    }
};

QTEST_GUILESS_MAIN(TestCliConnect)
#include "test_cli_connect.moc"
