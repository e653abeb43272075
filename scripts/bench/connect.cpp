// Also the event loop's longest gap (a 1 ms timer) during the connects and the disconnects.
// Benchmark: a proxy-mode connect of the tunnel, from connect() to the key's status
// `connected` (disconnect of what ran, document, engine start, system proxy through GNOME's
// settings on a private D-Bus session, the first connection check), next to the bare cost of
// an engine start on the same document plus one IP-echo request through it. The VPN server is
// a local VLESS-REALITY server (the pinned engine) that forwards from 127.0.0.2, so the echo
// tells traffic through it from traffic past it.
// Run through scripts/bench/connect.sh. As root it runs in a network namespace of its own
// (its own loopback); otherwise port 12678 of this machine must be free.
#include "bench_support.h"
#include "engine/dll.h"
#include "engine/engine_in_use.h"
#include "engine/get_config.h"
#include "engine/sing_box_process.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "ground/log.h"
#include "http_test_server.h"
#include "keys/vpn_key.h"
#include "loop_gap_probe.h"
#include "session_bus.h"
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
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>

using namespace orvik;

namespace {

using bench::median;
using bench::oneLocationKey;
using bench::QuietDialogs;

constexpr quint16 kProxyPort = 12678;
const QString kRelay = QStringLiteral("127.0.0.2");

bool accepts(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(1000);
}

QCoro::Task<> untilPortFree(quint16 port) {
    for (int i = 0; i < 500; ++i) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    }
}

// The event loop's longest gaps of the last connect and disconnect, in milliseconds.
double connectGapMs = 0;
double disconnectGapMs = 0;
// The most processor time the event loop's thread used in one go during the last connect.
double connectBusyMs = 0;

// connect() to `connected`, in milliseconds; negative when the connect failed.
QCoro::Task<double> connectOnce(AppState& state, const std::shared_ptr<VpnKey>& key) {
    test::LoopGapProbe probe;
    probe.start();
    QElapsedTimer elapsed;
    elapsed.start();
    state.tunnel().startConnect(key);
    while (key->status != ConnectStatus::connected) {
        if (key->status == ConnectStatus::disconnected || elapsed.elapsed() > 30000)
            break;
        co_await qCoro(&state.tunnel(), &Tunnel::statusChanged, std::chrono::seconds(1));
    }
    const double ms = key->status == ConnectStatus::connected ? elapsed.nsecsElapsed() / 1e6 : -1;
    connectGapMs = probe.stop();
    connectBusyMs = probe.busiest();
    probe.start();
    state.disconnect();
    co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    disconnectGapMs = probe.stop();
    co_await untilPortFree(kProxyPort);
    co_return ms;
}

// The time between the last two log lines with these messages, in milliseconds (-1 when
// either is missing): how much of a connect went to one step.
double loggedSpan(const QString& from, const QString& to) {
    QFile file(Log::currentFile());
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
    auto timeOf = [&](const QString& message) {
        for (qsizetype i = lines.size() - 1; i >= 0; --i) {
            if (lines[i].contains(QStringLiteral(" Message: ") + message))
                return QDateTime::fromString(lines[i].mid(6, 23),
                                             QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        }
        return QDateTime();
    };
    const QDateTime start = timeOf(from);
    const QDateTime end = timeOf(to);
    return start.isValid() && end.isValid() ? double(start.msecsTo(end)) : -1;
}

// Engine start on the same document, its listener up, one echo request through it.
QCoro::Task<double> bareOnce(QString documentPath, QString echoUrl) {
    QElapsedTimer elapsed;
    elapsed.start();
    SingBoxProcess engine;
    co_await engine.start(documentPath);
    while (engine.isRunning() && !accepts(kProxyPort))
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    QNetworkAccessManager network;
    network.setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), kProxyPort));
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(echoUrl))));
    co_await reply.get();
    const QByteArray body = reply->readAll();
    const double ms = elapsed.nsecsElapsed() / 1e6;
    engine.kill();
    co_await untilPortFree(kProxyPort);
    if (body != kRelay.toUtf8()) {
        std::fprintf(stderr, "warning: the bare echo answered \"%s\"\n", body.constData());
        co_return -1.0;
    }
    co_return ms;
}

// A network namespace of the process's own, with its loopback up; false when not root or not
// possible (the machine's loopback is used then).
bool ownNetwork() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    return std::system("ip link set lo up") == 0;
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread exists: every later thread and child shares it.
    const bool isolated = ownNetwork();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("OrvikVPN"));
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!isolated) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, kProxyPort)) {
            std::fprintf(stderr, "port 12678 is in use; run as root for a namespace of its own\n");
            return 1;
        }
    }

    test::TestEnv env;
    Config::load();
    // The native library reaches GNOME's settings through GLib in this process, whose session
    // bus connection raises SIGTERM when the bus goes away: the bus stays until the process
    // ends and is killed with it (otherwise the figures, still buffered, would be lost).
    auto* const bus = new test::SessionBus(env);
    if (!bus->ok()) {
        std::fprintf(stderr, "no session bus: %s\n", qPrintable(bus->error()));
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
    qunsetenv("XDG_CURRENT_DESKTOP");

    test::HttpTestServer echo;
    echo.setHandler([](const test::HttpRequest& request) {
        test::HttpResponse response;
        response.body = request.peerAddress.toUtf8();
        return response;
    });
    if (!echo.listen()) {
        std::fprintf(stderr, "the echo server cannot listen\n");
        return 1;
    }
    const QString echoHost = QStringLiteral("127.0.0.1:%1").arg(echo.port());
    Config::set("ipEchoHost", echoHost.toStdString());

    test::VpnTestServers servers(kRelay);
    servers.setSourceAddress(kRelay);
    const test::VlessServer server = servers.addVless(QStringLiteral("Germany 1"));
    if (!servers.start()) {
        std::fprintf(stderr, "the VPN server did not start: %s\n", qPrintable(servers.error()));
        return 1;
    }

    QuietDialogs dialogs;
    setDialogs(&dialogs);
    AppState state;
    const auto key = oneLocationKey(state, ConnectMode::proxy, server);

    QFile document(QStringLiteral("lib_win/bare.json"));
    document.open(QIODevice::WriteOnly | QIODevice::Truncate);
    document.write(EngineInUse::prepare(GetConfig::vlessProxy(*key->currentVlessStatic.value()))
                       .value()
                       .toUtf8());
    document.close();

    std::printf("proxy-mode connect, %d runs (%s)\n", runs,
                isolated ? "own network namespace" : "this machine's loopback");
    std::printf("%-5s %14s %20s %20s\n", "run", "connect (ms)", "(system proxy, ms)",
                "engine + echo (ms)");
    QList<double> connects, proxies, bares, connectGaps, disconnectGaps, connectBusy;
    for (int run = 1; run <= runs; ++run) {
        const double connectMs = QCoro::waitFor(connectOnce(state, key));
        const double proxyMs = loggedSpan(QStringLiteral("Start enabling system proxy."),
                                          QStringLiteral("System proxy enable."));
        const double bareMs =
            QCoro::waitFor(bareOnce(QStringLiteral("lib_win/bare.json"),
                                    QStringLiteral("http://") + echoHost + QStringLiteral("/ip")));
        std::printf("%-5d %14.1f %20.0f %20.1f\n", run, connectMs, proxyMs, bareMs);
        if (connectMs < 0 || bareMs < 0) {
            std::fprintf(stderr, "run %d failed\n", run);
            setDialogs(nullptr);
            return 1;
        }
        connects << connectMs;
        connectGaps << connectGapMs;
        connectBusy << connectBusyMs;
        disconnectGaps << disconnectGapMs;
        proxies << proxyMs;
        bares << bareMs;
    }
    // The switch alone, called as the event loop would call it: how long it holds the loop.
    QList<double> switchOn, switchOff;
    for (int run = 0; run < std::max(runs, 5); ++run) {
        QElapsedTimer held;
        held.start();
        const QString on = Dll::setSystemProxy(QStringLiteral("1"));
        switchOn << held.nsecsElapsed() / 1e6;
        held.restart();
        Dll::setSystemProxy(QStringLiteral("0"));
        switchOff << held.nsecsElapsed() / 1e6;
        if (on != QLatin1String("success"))
            std::fprintf(stderr, "warning: the switch answered \"%s\"\n", qPrintable(on));
    }
    std::printf("system proxy switch alone, on / off: median %.1f / %.1f ms, longest %.1f / "
                "%.1f ms\n",
                median(switchOn), median(switchOff),
                *std::max_element(switchOn.begin(), switchOn.end()),
                *std::max_element(switchOff.begin(), switchOff.end()));
    const double connectMedian = median(connects);
    const double bareMedian = median(bares);
    std::printf("median %13.1f %20.0f %20.1f   ratio %.2f\n", connectMedian, median(proxies),
                bareMedian, connectMedian / bareMedian);
    std::printf("\nRESULT proxy_connect_ratio %.2f\nRESULT proxy_connect_ms %.1f\n"
                "RESULT proxy_connect_bare_ms %.1f\nRESULT proxy_switch_ms %.1f\n"
                "RESULT connect_loop_gap_ms %.1f\nRESULT disconnect_loop_gap_ms %.1f\n"
                "RESULT proxy_switch_on_call_ms %.1f\nRESULT proxy_switch_off_call_ms %.1f\n"
                "RESULT connect_loop_busy_ms %.1f\n",
                connectMedian / bareMedian, connectMedian, bareMedian, median(proxies),
                *std::max_element(connectGaps.begin(), connectGaps.end()),
                *std::max_element(disconnectGaps.begin(), disconnectGaps.end()), median(switchOn),
                median(switchOff), *std::max_element(connectBusy.begin(), connectBusy.end()));
    if (qEnvironmentVariableIsSet("BENCH_LOG")) {
        QFile log(Log::currentFile());
        log.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "%s\n", log.readAll().right(6000).constData());
    }
    setDialogs(nullptr);
    return 0;
}
