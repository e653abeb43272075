// Benchmark: one full measurement cycle (document, engine start, every location's delay
// requests, clean-up) for a key with 1, 10 and 50 locations served by local VLESS-REALITY
// servers, next to the bare cost of an engine start plus one delay request.
// Run through scripts/bench/ping_cycle.sh.
#include "engine/get_config.h"
#include "engine/sing_box_process.h"
#include "ground/config.h"
#include "http_test_server.h"
#include "keys/vpn_key.h"
#include "latency/ping.h"
#include "test_ca.h"
#include "test_env.h"
#include "vpn_test_servers.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <algorithm>
#include <cstdio>

using namespace orvik;

namespace {

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

// Engine start on a one-location measurement document, wait for its API, one delay request.
QCoro::Task<double> bareStartAndOneDelay(const test::VlessServer& server) {
    auto key = std::make_shared<VpnKey>(QStringLiteral("https://example.com/sub"),
                                        QStringLiteral("Bench"));
    key->vlessStatics = VlessStaticList{server.location(key)};
    const int apiPort = getNextFreePortWindows(Ping::kApiPortStart);
    const int mixedPort = getNextFreePortWindows(Ping::kMixedPortStart);
    QFile file(QStringLiteral("lib_win/bare.json"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(GetConfig::ping(*key, apiPort, mixedPort).toUtf8());
    file.close();

    QElapsedTimer elapsed;
    elapsed.start();
    SingBoxProcess engine;
    co_await engine.start(QStringLiteral("lib_win/bare.json"));
    for (;;) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(apiPort));
        if (socket.waitForConnected(1000))
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    const auto delay =
        co_await clashDelay(network, apiPort, server.title, Config::string("pingTestUrl"),
                            Config::string("clashApiSecret"));
    const double ms = elapsed.nsecsElapsed() / 1e6;
    engine.kill();
    if (!delay)
        std::fprintf(stderr, "warning: the bare delay request got no answer\n");
    co_return ms;
}

QCoro::Task<double> cycle(std::shared_ptr<VpnKey> key) {
    QElapsedTimer elapsed;
    elapsed.start();
    co_await Ping::getPing(key);
    co_return elapsed.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int repeats = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    test::TestEnv env;
    test::TestCa ca;
    if (!ca.ok()) {
        std::fprintf(stderr, "test CA: %s\n", qPrintable(ca.error()));
        return 1;
    }
    test::HttpTestServer target(&ca);
    target.listen();
    qputenv("SSL_CERT_FILE", ca.caCertificatePath().toUtf8());
    Config::set("pingTestUrl", (target.baseUrl() + QStringLiteral("/")).toStdString());

    test::VpnTestServers servers;
    for (int i = 1; i <= 50; ++i)
        servers.addVless(QStringLiteral("Location %1").arg(i));
    if (!servers.start()) {
        std::fprintf(stderr, "servers: %s\n", qPrintable(servers.error()));
        return 1;
    }
    const auto all = servers.vlessServers();

    QList<double> bare;
    for (int r = 0; r < repeats; ++r)
        bare << QCoro::waitFor(bareStartAndOneDelay(all.first()));
    const double baseline = median(bare);
    std::printf("measurement cycle benchmark (median of %d runs)\n", repeats);
    std::printf("bare engine start + one delay request: %.1f ms\n\n", baseline);
    std::printf("%10s  %16s  %6s  %16s  %6s\n", "locations", "first cycle (ms)", "ratio",
                "later cycle (ms)", "ratio");
    for (int count : {1, 10, 50}) {
        QList<double> first, later;
        for (int r = 0; r < repeats; ++r) {
            auto key = std::make_shared<VpnKey>(QStringLiteral("https://example.com/sub"),
                                                QStringLiteral("Bench"));
            VlessStaticList locations;
            for (int i = 0; i < count; ++i)
                locations << all[i].location(key);
            key->vlessStatics = locations;
            first << QCoro::waitFor(cycle(key)); // one attempt per location
            later << QCoro::waitFor(cycle(key)); // four attempts per location
            for (const auto& location : locations)
                if (location->ping.value().value_or(Ping::kNoAnswer) == Ping::kNoAnswer)
                    std::fprintf(stderr, "warning: %s got no answer\n",
                                 qPrintable(*location->title));
        }
        std::printf("%10d  %16.1f  %6.2f  %16.1f  %6.2f\n", count, median(first),
                    median(first) / baseline, median(later), median(later) / baseline);
    }
    return 0;
}
