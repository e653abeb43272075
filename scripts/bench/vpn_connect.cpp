// Benchmark: a vpn-mode connect of the tunnel, from connect() to the key's status
// `connected` (disconnect of what ran, document, engine start, waiting for the TUN interface,
// routing traffic into it and the server's own route around it, the first connection check),
// next to the same work done bare: the engine started on the same document, its interface
// waited for with a 1 ms poll, the same two routing calls of the native library, and one
// IP-echo request through the tunnel. Both print the share of each step.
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
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <net/if.h>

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

    std::printf("vpn-mode connect, %d runs (client host of a network-namespace test bed)\n", runs);
    std::printf("%-5s %14s %20s\n", "run", "connect (ms)", "bare (ms)");
    QList<Steps> connects, bares;
    QList<double> connectMs, bareMs, connectGaps, disconnectGaps;
    for (int run = 1; run <= runs; ++run) {
        const Steps connected = QCoro::waitFor(connectOnce(state, key));
        const Steps bare = QCoro::waitFor(
            bareOnce(QStringLiteral("lib_win/bare.json"), server4,
                     QStringLiteral("http://") + echoHost + QStringLiteral("/ip"), server4));
        std::printf("%-5d %14.1f %20.1f\n", run, connected.done, bare.done);
        if (connected.done < 0 || bare.done < 0) {
            std::fprintf(stderr, "run %d failed\n", run);
            setDialogs(nullptr);
            return 1;
        }
        connects << connected;
        bares << bare;
        connectMs << connected.done;
        bareMs << bare.done;
        connectGaps << connectGapMs;
        disconnectGaps << disconnectGapMs;
    }
    const double connectMedian = median(connectMs);
    const double bareMedian = median(bareMs);
    std::printf("median %13.1f %20.1f   ratio %.2f\n\nmedian steps, ms (share):\n", connectMedian,
                bareMedian, connectMedian / bareMedian);
    printSteps("client connect", connects);
    printSteps("bare", bares);
    QList<double> engine, interface, routes, check;
    for (const Steps& steps : connects) {
        const QList<double> shares = steps.shares();
        engine << shares[0];
        interface << shares[1];
        routes << shares[2];
        check << shares[3];
    }
    std::printf("\nRESULT vpn_connect_ratio %.2f\nRESULT vpn_connect_ms %.1f\n"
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
