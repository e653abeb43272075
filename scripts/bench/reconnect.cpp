// Benchmark: how long a proxy-mode connection is away when its engine dies. Each run connects
// afresh (so that no run counts towards the give-up of another), kills the engine with
// SIGKILL and times the death until the key is `connected` again (the restart of the same
// document, the listener, the desktop's proxy through GNOME's settings on a private D-Bus
// session, the first connection check). Beside it, the bare cost of an engine start on the
// same document plus one IP-echo request through it. The VPN server is a local VLESS-REALITY
// server (the pinned engine) that forwards from 127.0.0.2.
// Run through scripts/bench/reconnect.sh. As root it runs in a network namespace of its own;
// otherwise port 12678 of this machine must be free.
#include "bench_support.h"
#include "engine/engine_in_use.h"
#include "engine/get_config.h"
#include "engine/sing_box_process.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "http_test_server.h"
#include "session_bus.h"
#include "states/app_state.h"
#include "test_env.h"
#include "vpn_test_servers.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <csignal>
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

QCoro::Task<bool> until(AppState& state, const std::shared_ptr<VpnKey>& key, ConnectStatus status,
                        int limitMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (key->status != status && elapsed.elapsed() < limitMs)
        co_await qCoro(&state.tunnel(), &Tunnel::statusChanged, std::chrono::milliseconds(200));
    co_return key->status == status;
}

// Connects, kills the engine, and times the death until connected again (ms; negative when it
// did not come back).
QCoro::Task<double> reconnectOnce(AppState& state, const std::shared_ptr<VpnKey>& key) {
    state.tunnel().startConnect(key);
    if (!co_await until(state, key, ConnectStatus::connected, 30000))
        co_return -1.0;
    const qint64 engine = state.tunnel().engine()->processId();
    QElapsedTimer elapsed;
    elapsed.start();
    ::kill(pid_t(engine), SIGKILL);
    // Seen as processing first, then connected.
    while (key->status == ConnectStatus::connected && elapsed.elapsed() < 5000)
        co_await qCoro(&state.tunnel(), &Tunnel::statusChanged, std::chrono::milliseconds(50));
    const bool back = co_await until(state, key, ConnectStatus::connected, 30000);
    const double ms = back ? elapsed.nsecsElapsed() / 1e6 : -1.0;
    state.disconnect();
    co_await untilPortFree(kProxyPort);
    co_return ms;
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
    co_return body == kRelay.toUtf8() ? ms : -1.0;
}

bool ownNetwork() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    return std::system("ip link set lo up") == 0;
}

} // namespace

int main(int argc, char** argv) {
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
    // Kept until the process ends (see connect.cpp: GLib's bus connection raises SIGTERM when
    // the bus goes away).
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

    std::printf("proxy-mode reconnect after the engine's death, %d runs (%s)\n", runs,
                isolated ? "own network namespace" : "this machine's loopback");
    std::printf("%-5s %24s %20s\n", "run", "death to connected (ms)", "engine + echo (ms)");
    QList<double> reconnects, bares;
    for (int run = 1; run <= runs; ++run) {
        const double reconnectMs = QCoro::waitFor(reconnectOnce(state, key));
        const double bareMs =
            QCoro::waitFor(bareOnce(QStringLiteral("lib_win/bare.json"),
                                    QStringLiteral("http://") + echoHost + QStringLiteral("/ip")));
        std::printf("%-5d %24.1f %20.1f\n", run, reconnectMs, bareMs);
        if (reconnectMs < 0 || bareMs < 0) {
            std::fprintf(stderr, "run %d failed\n", run);
            setDialogs(nullptr);
            return 1;
        }
        reconnects << reconnectMs;
        bares << bareMs;
    }
    const double reconnectMedian = median(reconnects);
    const double bareMedian = median(bares);
    std::printf("median %23.1f %20.1f   ratio %.2f\n", reconnectMedian, bareMedian,
                reconnectMedian / bareMedian);
    std::printf("\nRESULT reconnect_ms %.1f\nRESULT reconnect_bare_ms %.1f\n"
                "RESULT reconnect_ratio %.2f\n",
                reconnectMedian, bareMedian, reconnectMedian / bareMedian);
    setDialogs(nullptr);
    return 0;
}
