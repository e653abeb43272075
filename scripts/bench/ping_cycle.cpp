// Benchmark: one full measurement cycle (document, engine start, every location's delay
// requests, clean-up) for a key with 1, 10, 50 and 200 locations served by local VLESS-REALITY
// servers, next to a baseline that does the same work without the client: the same engine on
// the same measurement document, the same delay requests with the same number in flight and
// the same attempts (one per location in a first cycle, four one after another later), sent by
// the smallest driver (a process start, a connect poll on the API port, plain HTTP/1.1 over
// sockets). Also prints the older reference of one engine start plus one delay request.
// Run through scripts/bench/ping_cycle.sh.
#include "bench_support.h"
#include "engine/engine_in_use.h"
#include "engine/get_config.h"
#include "engine/sing_box_process.h"
#include "ground/config.h"
#include "http_test_server.h"
#include "keys/vpn_key.h"
#include "latency/ping.h"
#include "loop_gap_probe.h"
#include "test_ca.h"
#include "test_env.h"
#include "vpn_test_servers.h"

#include <QCoreApplication>
#include <QCoroAbstractSocket>
#include <QCoroSignal>
#include <QCoroTask>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cstdio>

using namespace orvik;

namespace {

using bench::median;

// Engine start on a one-location measurement document, wait for its API, one delay request.
QCoro::Task<double> bareStartAndOneDelay(const test::VlessServer& server) {
    auto key = std::make_shared<VpnKey>(QStringLiteral("https://example.com/sub"),
                                        QStringLiteral("Bench"));
    key->vlessStatics = VlessStaticList{server.location(key)};
    const int apiPort = getNextFreePortWindows(Ping::kApiPortStart);
    const int mixedPort = getNextFreePortWindows(Ping::kMixedPortStart);
    QFile file(QStringLiteral("lib_win/bare.json"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(EngineInUse::prepare(GetConfig::ping(*key, apiPort, mixedPort)).value().toUtf8());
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
    const auto delay = co_await clashDelay(apiPort, server.title, Config::string("pingTestUrl"),
                                           Config::string("clashApiSecret"));
    const double ms = elapsed.nsecsElapsed() / 1e6;
    engine.kill();
    if (!delay.ok() || !delay.value())
        std::fprintf(stderr, "warning: the bare delay request got no answer\n");
    co_return ms;
}

// One delay request as plain HTTP/1.1 on a connection of its own; the delay or -1.
QCoro::Task<int> rawDelay(int apiPort, QByteArray target) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(apiPort));
    if (!co_await qCoro(socket).waitForConnected(7000))
        co_return -1;
    socket.write(target);
    QByteArray answer;
    while (socket.state() == QAbstractSocket::ConnectedState) {
        if (!co_await qCoro(socket).waitForReadyRead(7000))
            break;
        answer += socket.readAll();
    }
    answer += socket.readAll();
    const qsizetype at = answer.indexOf("\"delay\":");
    co_return at < 0 ? -1 : answer.mid(at + 8).split('}').first().toInt();
}

struct SameWork {
    QString document;
    int apiPort = 0;
    QList<QByteArray> requests; // one per location
    int attempts = 1;
    int inFlight = 1;
};

// The baseline: engine start on the prepared document, a 1 ms connect poll on its API port,
// then every location's attempts (one after another) by inFlight workers, and the engine
// stopped. Milliseconds; the answers counted in answered.
QCoro::Task<double> sameWorkBare(const SameWork& work, int* answered) {
    QElapsedTimer elapsed;
    elapsed.start();
    QProcess engine;
    engine.setStandardOutputFile(QProcess::nullDevice());
    engine.setStandardErrorFile(QProcess::nullDevice());
    engine.start(SingBoxProcess::executablePath(),
                 {QStringLiteral("run"), QStringLiteral("-c"), work.document});
    // A blocking connect: refused at once until the API listens.
    for (;;) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(work.apiPort));
        if (socket.waitForConnected(1000))
            break;
        if (!engine.waitForStarted(0) && engine.state() == QProcess::NotRunning)
            co_return -1.0;
        QThread::usleep(500);
    }
    qsizetype next = 0;
    int got = 0;
    auto worker = [&]() -> QCoro::Task<> {
        while (next < work.requests.size()) {
            const QByteArray& request = work.requests[next++];
            for (int a = 0; a < work.attempts; ++a)
                got += (co_await rawDelay(work.apiPort, request)) >= 0 ? 1 : 0;
        }
    };
    std::vector<QCoro::Task<>> workers;
    for (int w = 0; w < std::min<qsizetype>(work.inFlight, work.requests.size()); ++w)
        workers.push_back(worker());
    for (auto& running : workers)
        co_await std::move(running);
    engine.kill();
    engine.waitForFinished(2000);
    const double ms = elapsed.nsecsElapsed() / 1e6;
    *answered = got;
    co_return ms;
}

// The same work as the client's cycle for these locations, prepared outside the timing.
SameWork prepare(const VpnKey& key, int attempts) {
    SameWork work;
    work.apiPort = getNextFreePortWindows(Ping::kApiPortStart);
    const int mixedPort = getNextFreePortWindows(Ping::kMixedPortStart);
    work.document = QStringLiteral("lib_win/bare-same.json");
    QFile file(work.document);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(
        EngineInUse::prepare(GetConfig::ping(key, work.apiPort, mixedPort)).value().toUtf8());
    file.close();
    const QByteArray secret = Config::string("clashApiSecret").toUtf8();
    const QByteArray testUrl = QUrl::toPercentEncoding(Config::string("pingTestUrl"));
    for (const auto& tag : GetConfig::pingTags(*key.vlessStatics)) {
        if (!tag)
            continue;
        work.requests << "GET /proxies/" + QUrl::toPercentEncoding(*tag) + "/delay?url=" + testUrl +
                             "&timeout=5000 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             "Authorization: Bearer " + secret + "\r\nConnection: close\r\n\r\n";
    }
    work.attempts = attempts;
    // As many requests in flight as the client runs.
    work.inFlight = Ping::requestsInFlight();
    return work;
}

// The test address's server, working on a thread of its own: on the event loop being measured
// its TLS handshakes (one per delay request) would stand in for the client's own stalls.
class TargetServer {
public:
    explicit TargetServer(const test::TestCa* ca) {
        thread_.start();
        context_.moveToThread(&thread_);
        QMetaObject::invokeMethod(
            &context_,
            [this, ca] {
                server_ = std::make_unique<test::HttpTestServer>(ca);
                server_->listen();
            },
            Qt::BlockingQueuedConnection);
    }
    ~TargetServer() {
        QMetaObject::invokeMethod(
            &context_, [this] { server_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    TargetServer(const TargetServer&) = delete;
    TargetServer& operator=(const TargetServer&) = delete;
    QString baseUrl() const { return server_->baseUrl(); }

private:
    QThread thread_;
    QObject context_;
    std::unique_ptr<test::HttpTestServer> server_;
};

// The event loop's longest gap during the last cycle, in milliseconds.
double cycleGapMs = 0;
// The most processor time the event loop's thread used in one go during the last cycle.
double cycleBusyMs = 0;

QCoro::Task<double> cycle(std::shared_ptr<VpnKey> key) {
    test::LoopGapProbe probe;
    probe.start();
    QElapsedTimer elapsed;
    elapsed.start();
    co_await Ping::getPing(key);
    const double ms = elapsed.nsecsElapsed() / 1e6;
    cycleGapMs = probe.stop();
    cycleBusyMs = probe.busiest();
    co_return ms;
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
    const TargetServer target(&ca);
    qputenv("SSL_CERT_FILE", ca.caCertificatePath().toUtf8());
    Config::set("pingTestUrl", (target.baseUrl() + QStringLiteral("/")).toStdString());

    constexpr int kMostLocations = 200;
    test::VpnTestServers servers;
    for (int i = 1; i <= kMostLocations; ++i)
        servers.addVless(QStringLiteral("Location %1").arg(i));
    if (!servers.start()) {
        std::fprintf(stderr, "servers: %s\n", qPrintable(servers.error()));
        return 1;
    }
    const auto all = servers.vlessServers();

    QList<double> bare;
    for (int r = 0; r < repeats; ++r)
        bare << QCoro::waitFor(bareStartAndOneDelay(all.first()));
    const double single = median(bare);
    std::printf("measurement cycle benchmark (median of %d runs)\n", repeats);
    std::printf("reference, one engine start + one delay request: %.1f ms\n\n", single);
    std::printf("%9s  %10s %10s %6s %7s  %10s %10s %6s %7s\n", "locations", "first (ms)",
                "bare (ms)", "ratio", "vs one", "later (ms)", "bare (ms)", "ratio", "vs one");
    QStringList results;
    for (int count : {1, 10, 50, kMostLocations}) {
        QList<double> first, later, firstBare, laterBare, gaps, busy;
        for (int r = 0; r < repeats; ++r) {
            auto key = std::make_shared<VpnKey>(QStringLiteral("https://example.com/sub"),
                                                QStringLiteral("Bench"));
            VlessStaticList locations;
            for (int i = 0; i < count; ++i)
                locations << all[i].location(key);
            key->vlessStatics = locations;
            // Client and baseline take turns, so that both see the same load.
            int answered = 0;
            firstBare << QCoro::waitFor(sameWorkBare(prepare(*key, 1), &answered));
            if (answered != count)
                std::fprintf(stderr, "warning: the baseline got %d of %d answers\n", answered,
                             count);
            first << QCoro::waitFor(cycle(key)); // one attempt per location
            gaps << cycleGapMs;
            busy << cycleBusyMs;
            laterBare << QCoro::waitFor(sameWorkBare(prepare(*key, 4), &answered));
            if (answered != 4 * count)
                std::fprintf(stderr, "warning: the baseline got %d of %d answers\n", answered,
                             4 * count);
            later << QCoro::waitFor(cycle(key)); // four attempts per location
            gaps << cycleGapMs;
            busy << cycleBusyMs;
            for (const auto& location : locations)
                if (location->ping.value().value_or(Ping::kNoAnswer) == Ping::kNoAnswer)
                    std::fprintf(stderr, "warning: %s got no answer\n",
                                 qPrintable(*location->title));
        }
        const double f = median(first), fb = median(firstBare), l = median(later),
                     lb = median(laterBare);
        std::printf("%9d  %10.1f %10.1f %6.2f %7.1f  %10.1f %10.1f %6.2f %7.1f\n", count, f, fb,
                    f / fb, f / single, l, lb, l / lb, l / single);
        results << QStringLiteral("RESULT ping_cycle_first_%1_ratio %2")
                       .arg(count)
                       .arg(f / fb, 0, 'f', 2)
                << QStringLiteral("RESULT ping_cycle_later_%1_ratio %2")
                       .arg(count)
                       .arg(l / lb, 0, 'f', 2)
                << QStringLiteral("RESULT ping_cycle_first_%1_ms %2").arg(count).arg(f, 0, 'f', 1)
                << QStringLiteral("RESULT ping_cycle_later_%1_ms %2").arg(count).arg(l, 0, 'f', 1)
                << QStringLiteral("RESULT ping_cycle_%1_loop_gap_ms %2")
                       .arg(count)
                       .arg(*std::max_element(gaps.begin(), gaps.end()), 0, 'f', 1)
                << QStringLiteral("RESULT ping_cycle_%1_loop_busy_ms %2")
                       .arg(count)
                       .arg(*std::max_element(busy.begin(), busy.end()), 0, 'f', 1);
    }
    QFile::remove(QStringLiteral("lib_win/bare-same.json"));
    std::printf("\n");
    for (const QString& line : results)
        std::printf("%s\n", qPrintable(line));
    return 0;
}
