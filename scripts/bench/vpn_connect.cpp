// Benchmark: a vpn-mode connect of the tunnel, from connect() to the key's status
// `connected` (disconnect of what ran, document, engine start, waiting for the TUN interface,
// routing traffic into it and the server's own route around it, the first connection check),
// next to the same work done bare: the engine started on the same document, its interface
// waited for with a 1 ms poll, the same two routing calls of the native library, and one
// IP-echo request through the tunnel. Both print the share of each step. Beside them, the same
// connect of a normal user (a member of the helper's group, made for the run) whose library
// has the privileged helper do the privileged steps, as an installed client does.
//
// It runs on the client host of a network-namespace test bed (as the command-line tool's vpn
// test does): a local VLESS-REALITY server (the pinned engine) and an IP-echo web host live on
// the server host, so the echo tells traffic through the tunnel (the server's address) from
// traffic past it. Needs root.
// Run through scripts/bench/vpn_connect.sh.
#include "bench_support.h"
#include "engine/dll.h"
#include "engine/sing_box_process.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "ground/log.h"
#include "http_test_server.h"
#include "keys/vpn_key.h"
#include "loop_gap_probe.h"
#include "netns_bed.h"
#include "states/app_state.h"
#include "test_env.h"
#include "vpn_test_servers.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;
using test::NetnsBed;

namespace {

using bench::median;
using bench::oneLocationKey;
using bench::QuietDialogs;

const char* const kTunnel = "OrvikVPN";

// One connect split into its steps, in milliseconds from its start.
struct Steps {
    double engine = -1;    // the engine process runs (disconnect, document, start)
    double interface = -1; // its TUN interface is up with its address
    double routes = -1;    // traffic routed into it, the server's route around it
    double done = -1;      // `connected`, or the echo answered through the tunnel
    QList<double> shares() const {
        return {engine, interface - engine, routes - interface, done - routes};
    }
};

// When the client's log last wrote this message, in milliseconds after startMs (wall clock);
// -1 when it did not.
double loggedAt(const QString& message, qint64 startMs) {
    QFile file(Log::currentFile());
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (lines[i].contains(QStringLiteral(" Message: ") + message)) {
            const QDateTime at = QDateTime::fromString(lines[i].mid(6, 23),
                                                       QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            return at.isValid() ? double(at.toMSecsSinceEpoch() - startMs) : -1;
        }
    }
    return -1;
}

QCoro::Task<> untilTunnelGone() {
    for (int i = 0; i < 500 && if_nametoindex(kTunnel) != 0; ++i)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
}

double connectGapMs = 0;
double disconnectGapMs = 0;

// connect() to `connected`; done stays negative when the connect failed.
QCoro::Task<Steps> connectOnce(AppState& state, const std::shared_ptr<VpnKey>& key) {
    Steps steps;
    test::LoopGapProbe probe;
    probe.start();
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer elapsed;
    elapsed.start();
    // Notes the moment the engine runs (seen at the event loop's next turn: within a
    // millisecond unless the loop was held).
    QTimer watch;
    watch.setTimerType(Qt::PreciseTimer);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const double now = elapsed.nsecsElapsed() / 1e6;
        if (steps.engine < 0 && state.tunnel().engine())
            steps.engine = now;
    });
    watch.start(1);
    state.tunnel().startConnect(key);
    while (key->status != ConnectStatus::connected) {
        if (key->status == ConnectStatus::disconnected || elapsed.elapsed() > 30000)
            break;
        co_await qCoro(&state.tunnel(), &Tunnel::statusChanged, std::chrono::seconds(1));
    }
    watch.stop();
    if (key->status == ConnectStatus::connected)
        steps.done = elapsed.nsecsElapsed() / 1e6;
    connectGapMs = probe.stop();
    steps.interface = loggedAt(QStringLiteral("getSingInterface result: "), startMs);
    // The server's route follows at once (one library call, no log line of its own).
    steps.routes = loggedAt(QStringLiteral("Setting redirect traffic."), startMs);
    // The document the connect wrote, for the bare engine: taken before the disconnect removes
    // it, under another name (the library's stop would take an engine on config.json for the
    // tunnel's).
    QFile::remove(QStringLiteral("lib_win/bare.json"));
    QFile::copy(QStringLiteral("lib_win/config.json"), QStringLiteral("lib_win/bare.json"));
    probe.start();
    state.disconnect();
    co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    disconnectGapMs = probe.stop();
    co_await untilTunnelGone();
    co_return steps;
}

// The same work without the client: engine, interface, routes, one echo through the tunnel.
QCoro::Task<Steps> bareOnce(QString documentPath, QString server, QString echoUrl,
                            QString expected) {
    Steps steps;
    QElapsedTimer elapsed;
    elapsed.start();
    SingBoxProcess engine;
    co_await engine.start(documentPath);
    steps.engine = elapsed.nsecsElapsed() / 1e6;
    QString index = Dll::getSingInterface();
    while (engine.isRunning() && index.contains(QLatin1String("Error")) &&
           elapsed.elapsed() < 20000) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        index = Dll::getSingInterface();
    }
    steps.interface = elapsed.nsecsElapsed() / 1e6;
    const QString redirected = Dll::redirectToTun(index);
    const QString routed = Dll::createPingRoute(server);
    steps.routes = elapsed.nsecsElapsed() / 1e6;
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(echoUrl))));
    co_await reply.get();
    const QByteArray body = reply->readAll().trimmed();
    steps.done = elapsed.nsecsElapsed() / 1e6;
    engine.kill();
    co_await qCoro(&engine, &SingBoxProcess::finished, std::chrono::seconds(2));
    Dll::stopSingBox(); // takes the server's route away
    co_await untilTunnelGone();
    if (redirected != QLatin1String("success") || routed.contains(QLatin1String("Error")) ||
        body != expected.toUtf8()) {
        std::fprintf(stderr, "warning: bare run: redirect \"%s\", route \"%s\", echo \"%s\"\n",
                     qPrintable(redirected), qPrintable(routed), body.constData());
        steps.done = -1;
    }
    co_return steps;
}

// The member's side of the connect through the helper: one connect of the server's location
// in this process (run as that user, on the client host) for each line read from standard
// input, each answered with "helper-connect <done> <engine> <interface> <routes>" (the steps'
// moments, as Steps has them; done is -1 for a connect that failed).
int connectsAsMember(const QJsonObject& described, const QString& echoHost) {
    test::TestEnv env;
    Config::load();
    Config::set("ipEchoHost", echoHost.toStdString());
    test::VlessServer server;
    server.title = described.value(QStringLiteral("title")).toString();
    server.uuid = described.value(QStringLiteral("uuid")).toString();
    server.serverName = described.value(QStringLiteral("serverName")).toString();
    server.publicKey = described.value(QStringLiteral("publicKey")).toString();
    server.shortId = described.value(QStringLiteral("shortId")).toString();
    server.flow = described.value(QStringLiteral("flow")).toString();
    server.address = described.value(QStringLiteral("address")).toString();
    server.port = described.value(QStringLiteral("port")).toInt();
    QuietDialogs dialogs;
    setDialogs(&dialogs);
    AppState state;
    const auto key = oneLocationKey(state, ConnectMode::vpn, server);
    state.isDnsHidden = qEnvironmentVariableIsSet("BENCH_DNS_HIDDEN");
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        const Steps steps = QCoro::waitFor(connectOnce(state, key));
        std::printf("helper-connect %.1f %.1f %.1f %.1f\n", steps.done, steps.engine,
                    steps.interface, steps.routes);
        std::fflush(stdout);
        if (steps.done < 0) {
            QFile log(Log::currentFile());
            log.open(QIODevice::ReadOnly);
            std::fprintf(stderr, "the member's connect failed; its log:\n%s\n",
                         log.readAll().right(3000).constData());
        }
    }
    setDialogs(nullptr);
    return 0;
}

// Runs a shell-free command and waits for it; true on exit code 0.
bool runQuietly(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// A normal user who connects through the helper: a user of a group of its own, the helper of
// this build serving that group on the client host, and this program run as that user there
// (connectsAsMember), asked for one connect at a time so that its runs sit between the others.
// Everything is removed when it goes away.
class HelperMember {
public:
    HelperMember()
        : group_(QStringLiteral("orvikbg") + QString::number(QCoreApplication::applicationPid())),
          user_(QStringLiteral("orvikbu") + QString::number(QCoreApplication::applicationPid())) {}

    ~HelperMember() {
        for (QProcess* process : {&member_, &helper_}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->closeWriteChannel();
            process->terminate();
            if (!process->waitForFinished(10000))
                process->kill();
            process->waitForFinished(5000);
        }
        runQuietly(QStringLiteral("userdel"), {user_});
        runQuietly(QStringLiteral("groupdel"), {group_});
    }
    HelperMember(const HelperMember&) = delete;
    HelperMember& operator=(const HelperMember&) = delete;

    // Makes the user, starts the helper and the member's program; an error text, or empty.
    QString start(const QString& clientNs, const test::VlessServer& server,
                  const QString& echoHost) {
        if (!runQuietly(QStringLiteral("groupadd"), {group_}) ||
            !runQuietly(QStringLiteral("useradd"),
                        {QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
                         QStringLiteral("/usr/sbin/nologin"), QStringLiteral("--user-group"),
                         QStringLiteral("--groups"), group_, user_}))
            return QStringLiteral("cannot make the member ") + user_;
        const passwd* member = ::getpwnam(user_.toUtf8().constData());
        if (!member)
            return QStringLiteral("no user ") + user_;
        const uid_t uid = member->pw_uid;
        const gid_t gid = member->pw_gid;
        // The TUN device as udev leaves it on every Debian system (a container may have made it
        // root's alone): the engine opens it as the user, with the network capability.
        struct stat tun {};
        if (::stat("/dev/net/tun", &tun) == 0 && (tun.st_mode & 0666) != 0666)
            ::chmod("/dev/net/tun", 0666);
        ::chmod(QFile::encodeName(socketDir_.path()).constData(), 0755);
        const QString socket = socketDir_.path() + QStringLiteral("/helper.sock");
        helper_.setProcessChannelMode(QProcess::MergedChannels);
        helper_.setStandardOutputFile(socketDir_.path() + QStringLiteral("/helper.log"));
        helper_.start(QStringLiteral("ip"),
                      {QStringLiteral("netns"), QStringLiteral("exec"), clientNs,
                       test::TestEnv::buildLibWin() + QStringLiteral("/orvik-vpn-helper"),
                       QStringLiteral("--socket"), socket, QStringLiteral("--group"), group_});
        QElapsedTimer waited;
        waited.start();
        while (!helperLog().contains(QLatin1String("listening"))) {
            if (helper_.state() == QProcess::NotRunning || waited.elapsed() > 20000)
                return QStringLiteral("the helper did not come up: ") + helperLog();
            QThread::msleep(20);
        }
        const QJsonObject described{{QStringLiteral("title"), server.title},
                                    {QStringLiteral("uuid"), server.uuid},
                                    {QStringLiteral("serverName"), server.serverName},
                                    {QStringLiteral("publicKey"), server.publicKey},
                                    {QStringLiteral("shortId"), server.shortId},
                                    {QStringLiteral("flow"), server.flow},
                                    {QStringLiteral("address"), server.address},
                                    {QStringLiteral("port"), server.port}};
        member_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        member_.start(
            QStringLiteral("ip"),
            {QStringLiteral("netns"), QStringLiteral("exec"), clientNs, QStringLiteral("setpriv"),
             QStringLiteral("--reuid=") + QString::number(uid),
             QStringLiteral("--regid=") + QString::number(gid), QStringLiteral("--init-groups"),
             QStringLiteral("--inh-caps=-all"), QStringLiteral("--"), QStringLiteral("env"),
             QStringLiteral("ORVIK_VPN_HELPER_SOCKET=") + socket,
             QCoreApplication::applicationFilePath(), QStringLiteral("--as-member"),
             QString::fromUtf8(QJsonDocument(described).toJson(QJsonDocument::Compact)), echoHost});
        if (!member_.waitForStarted(10000))
            return QStringLiteral("the member's program did not start");
        return {};
    }

    // One connect of the member; done < 0 when it failed or gave no answer. The echo host
    // answers on this process's event loop, which runs meanwhile.
    Steps connectOnce() {
        Steps steps;
        member_.write("connect\n");
        QEventLoop waiting;
        QObject::connect(&member_, &QProcess::readyReadStandardOutput, &waiting, [&] {
            if (member_.canReadLine())
                waiting.quit();
        });
        QObject::connect(&member_, &QProcess::finished, &waiting, &QEventLoop::quit);
        QTimer::singleShot(60000, &waiting, &QEventLoop::quit);
        if (!member_.canReadLine() && member_.state() == QProcess::Running)
            waiting.exec();
        const QList<QByteArray> fields = member_.readLine().trimmed().split(' ');
        if (fields.size() == 5 && fields[0] == "helper-connect") {
            steps.done = fields[1].toDouble();
            steps.engine = fields[2].toDouble();
            steps.interface = fields[3].toDouble();
            steps.routes = fields[4].toDouble();
        }
        if (steps.done < 0)
            std::fprintf(stderr, "the member's connect failed; the helper said:\n%s\n",
                         qPrintable(helperLog().right(3000)));
        return steps;
    }

private:
    QString helperLog() const {
        QFile file(socketDir_.path() + QStringLiteral("/helper.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QString group_;
    QString user_;
    QTemporaryDir socketDir_;
    QProcess helper_;
    QProcess member_;
};

void printSteps(const char* what, const QList<Steps>& runs) {
    QList<double> engine, interface, routes, done;
    for (const Steps& steps : runs) {
        const QList<double> shares = steps.shares();
        engine << shares[0];
        interface << shares[1];
        routes << shares[2];
        done << shares[3];
    }
    const double total = median(engine) + median(interface) + median(routes) + median(done);
    std::printf("%-18s engine start %6.1f (%2.0f%%)  interface wait %6.1f (%2.0f%%)  "
                "routes %5.1f (%2.0f%%)  first check %6.1f (%2.0f%%)\n",
                what, median(engine), 100 * median(engine) / total, median(interface),
                100 * median(interface) / total, median(routes), 100 * median(routes) / total,
                median(done), 100 * median(done) / total);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("OrvikVPN"));
    if (argc == 4 && QByteArray(argv[1]) == "--as-member")
        return connectsAsMember(QJsonDocument::fromJson(argv[2]).object(),
                                QString::fromUtf8(argv[3]));
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const QString unavailable = NetnsBed::unavailableReason();
    if (!unavailable.isEmpty()) {
        std::fprintf(stderr, "needs network namespaces: %s\n", qPrintable(unavailable));
        return 1;
    }

    test::TestEnv env;
    Config::load();
    NetnsBed bed;
    if (!bed.ok()) {
        std::fprintf(stderr, "no test bed: %s\n", qPrintable(bed.error()));
        return 1;
    }
    const QString server4 = QString::fromLatin1(NetnsBed::kServer4);
    const QString web4 = QString::fromLatin1(NetnsBed::kWeb4);

    // The server host: the VPN server, whose forwarded traffic leaves from its own address,
    // and a web host that echoes its callers.
    test::HttpTestServer echo;
    echo.setHandler([](const test::HttpRequest& request) {
        test::HttpResponse response;
        response.body = request.peerAddress.toUtf8();
        return response;
    });
    test::VpnTestServers servers(server4);
    servers.setSourceAddress(server4);
    const test::VlessServer server = servers.addVless(QStringLiteral("Germany 1"));
    {
        NetnsBed::Inside inside(bed.server());
        if (!inside.ok() || !echo.listen(web4) || !servers.start()) {
            std::fprintf(stderr, "the server host did not start: %s %s\n",
                         qPrintable(inside.error()), qPrintable(servers.error()));
            return 1;
        }
    }
    const QString echoHost = QStringLiteral("%1:%2").arg(web4).arg(echo.port());
    Config::set("ipEchoHost", echoHost.toStdString());

    // Everything from here on (engines, the library's sockets, the client's requests) runs on
    // the client host.
    NetnsBed::Inside client(bed.client());
    if (!client.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(client.error()));
        return 1;
    }

    QuietDialogs dialogs;
    setDialogs(&dialogs);
    AppState state;
    const auto key = oneLocationKey(state, ConnectMode::vpn, server);
    state.isDnsHidden = qEnvironmentVariableIsSet("BENCH_DNS_HIDDEN");

    // The same connect by a normal user, through the helper, in each run beside the others.
    HelperMember member;
    if (const QString problem = member.start(bed.client(), server, echoHost); !problem.isEmpty()) {
        std::fprintf(stderr, "no connects through the helper: %s\n", qPrintable(problem));
        setDialogs(nullptr);
        return 1;
    }

    std::printf("vpn-mode connect, %d runs (client host of a network-namespace test bed)\n", runs);
    std::printf("%-5s %14s %20s %20s\n", "run", "connect (ms)", "bare (ms)", "helper (ms)");
    QList<Steps> connects, bares, helperConnects;
    QList<double> connectMs, bareMs, helperMs, connectGaps, disconnectGaps;
    for (int run = 1; run <= runs; ++run) {
        const Steps connected = QCoro::waitFor(connectOnce(state, key));
        const Steps bare = QCoro::waitFor(
            bareOnce(QStringLiteral("lib_win/bare.json"), server4,
                     QStringLiteral("http://") + echoHost + QStringLiteral("/ip"), server4));
        const Steps throughHelper = member.connectOnce();
        std::printf("%-5d %14.1f %20.1f %20.1f\n", run, connected.done, bare.done,
                    throughHelper.done);
        if (connected.done < 0 || bare.done < 0 || throughHelper.done < 0) {
            std::fprintf(stderr, "run %d failed\n", run);
            setDialogs(nullptr);
            return 1;
        }
        connects << connected;
        bares << bare;
        helperConnects << throughHelper;
        connectMs << connected.done;
        bareMs << bare.done;
        helperMs << throughHelper.done;
        connectGaps << connectGapMs;
        disconnectGaps << disconnectGapMs;
    }
    const double helperMedian = median(helperMs);
    const double connectMedian = median(connectMs);
    const double bareMedian = median(bareMs);
    std::printf("median %13.1f %20.1f %20.1f\nratio to bare: connect %.2f, through the helper "
                "%.2f\n\nmedian steps, ms (share):\n",
                connectMedian, bareMedian, helperMedian, connectMedian / bareMedian,
                helperMedian / bareMedian);
    printSteps("client connect", connects);
    printSteps("bare", bares);
    printSteps("through the helper", helperConnects);
    QList<double> engine, interface, routes, check;
    for (const Steps& steps : connects) {
        const QList<double> shares = steps.shares();
        engine << shares[0];
        interface << shares[1];
        routes << shares[2];
        check << shares[3];
    }
    std::printf("\nRESULT vpn_connect_helper_ratio %.2f\nRESULT vpn_connect_helper_ms %.1f\n",
                helperMedian / bareMedian, helperMedian);
    std::printf("RESULT vpn_connect_ratio %.2f\nRESULT vpn_connect_ms %.1f\n"
                "RESULT vpn_connect_bare_ms %.1f\nRESULT vpn_connect_engine_start_ms %.1f\n"
                "RESULT vpn_connect_interface_wait_ms %.1f\nRESULT vpn_connect_routes_ms %.1f\n"
                "RESULT vpn_connect_first_check_ms %.1f\nRESULT vpn_connect_loop_gap_ms %.1f\n"
                "RESULT vpn_disconnect_loop_gap_ms %.1f\n",
                connectMedian / bareMedian, connectMedian, bareMedian, median(engine),
                median(interface), median(routes), median(check),
                *std::max_element(connectGaps.begin(), connectGaps.end()),
                *std::max_element(disconnectGaps.begin(), disconnectGaps.end()));
    if (qEnvironmentVariableIsSet("BENCH_LOG")) {
        QFile log(Log::currentFile());
        log.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "%s\n", log.readAll().right(6000).constData());
    }
    setDialogs(nullptr);
    return 0;
}
