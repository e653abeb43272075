// Benchmark: the event loop's longest gap (a 1 ms timer; a tick that comes late means the loop
// was held that long) during two flows that move much data: loading a VLESS subscription of
// 10,000 locations into a key card (fetch, parse, the card's processing and the synchronous
// start of its first measurement cycle), and an update download of a 40 MB installer. The
// HTTPS host is a separate process (Python's http.server), so that serving does not count.
// Also times the steps of the subscription's load one by one, to name the cause of a long gap. (A
// connect and a measurement cycle: scripts/bench/connect.sh, vpn_connect.sh and ping_cycle.sh.) Run
// through scripts/bench/loop_gaps.sh.
#include "bench_support.h"
#include "engine/engine_in_use.h"
#include "engine/get_config.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "ground/log.h"
#include "keys/vless_static.h"
#include "keys/vpn_key.h"
#include "loop_gap_probe.h"
#include "states/app_state.h"
#include "states/key_card_new_state.h"
#include "states/new_version_dialog_state.h"
#include "test_ca.h"
#include "test_env.h"
#include "vpn_test_servers.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <sys/prctl.h>

using namespace orvik;

namespace {

using bench::median;
using bench::QuietDialogs;

constexpr int kLocations = 10'000;
constexpr qint64 kInstallerBytes = 40 << 20;

const char* const kServer = R"(import functools, http.server, ssl, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0),
                                         functools.partial(Quiet, directory=sys.argv[1]))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// The subscription answer: Base64 of one link per line. Every location has a name of its own
// and points at a closed loopback port, so that the measurement cycle the load starts ends
// quickly.
QByteArray subscription(int closedPort) {
    QStringList links;
    for (int i = 0; i < kLocations; ++i) {
        test::VlessServer server;
        server.title = QStringLiteral("Germany %1").arg(i + 1);
        server.uuid = QStringLiteral("b831381d-6324-4d53-ad4f-%1").arg(i, 12, 10, QLatin1Char('0'));
        server.serverName = QStringLiteral("reality.test");
        server.publicKey = QStringLiteral("Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw");
        server.shortId = QStringLiteral("6ba85179e30d4fc2");
        server.port = closedPort;
        links << server.link();
    }
    return links.join(QLatin1Char('\n')).toUtf8().toBase64();
}

QStringList measurementDocuments() {
    return QDir(QStringLiteral("lib_win"))
        .entryList({QStringLiteral("pingconfig*.json")}, QDir::Files | QDir::Hidden);
}

// A flow's longest gap and the most processor time the loop's thread used between two ticks
// (its work in one go), in ms.
struct Gap {
    double wall = -1;
    double busy = -1;
};

// Loads the subscription into a fresh key card, from initConnectionParams() until its status is
// known and its first measurement's document is written; wall -1 on failure.
QCoro::Task<Gap> loadSubscription(AppState& state, QString access) {
    auto key = std::make_shared<VpnKey>(access, QStringLiteral("Ten thousand"));
    state.keys() = {key};
    KeyCardNewState card(state, key);
    const QStringList documentsBefore = measurementDocuments();
    test::LoopGapProbe probe;
    probe.start();
    fireAndForget(card.initConnectionParams(), "the subscription load");
    QElapsedTimer waited;
    waited.start();
    while (!card.paramsStatus && waited.elapsed() < 60000)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    // The first measurement cycle's document (made beside the event loop) is written.
    while (measurementDocuments() == documentsBefore && waited.elapsed() < 60000)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    const Gap gap{probe.stop(), probe.busiest()};
    if (card.paramsStatus != 200 || !key->vlessStatics || key->vlessStatics->size() != kLocations) {
        std::fprintf(stderr, "the subscription did not load (status %d)\n",
                     card.paramsStatus.value_or(0));
        co_return Gap{};
    }
    co_return gap;
}

// The CPU time of each step of a load, timed alone, in milliseconds, run as the load runs them
// (log lines gathered per slice): the subscription's parse (decoding and the locations with
// their parameters), the naming of the locations, the plain values of the measurement document
// (taken on the event loop) and the document itself (made beside it).
struct Pieces {
    QList<double> parse, names, documentInput, document;
};

void timePieces(QByteArray body, Pieces& pieces) {
    auto key =
        std::make_shared<VpnKey>(QStringLiteral("https://127.0.0.1/sub"), QStringLiteral("Pieces"));
    QElapsedTimer clock;
    clock.start();
    VlessFetchResult result;
    {
        const Log::Batch lines;
        result = VpnKey::parseVlessSubscription(key, body);
    }
    pieces.parse << clock.nsecsElapsed() / 1e6;
    const auto* locations = std::get_if<VlessStaticList>(&result);
    if (!locations)
        return;
    key->vlessStatics = *locations;
    clock.restart();
    {
        const Log::Batch lines;
        for (const auto& location : *locations) {
            location->getLocation();
            location->getTitle();
            location->getAddressPort();
        }
    }
    pieces.names << clock.nsecsElapsed() / 1e6;
    clock.restart();
    const PingDocumentParts parts = GetConfig::pingParts(*key, 12690, 12691);
    pieces.documentInput << clock.nsecsElapsed() / 1e6;
    const EngineVersion engine = EngineInUse::documentVersion();
    clock.restart();
    // Made and translated for the engine in use, as a measurement does.
    const std::string text = engineDocument(GetConfig::pingDocument(parts), engine).value();
    pieces.document << clock.nsecsElapsed() / 1e6;
}

QCoro::Task<Gap> downloadUpdate(QString link, bool* saved) {
    NewVersionDialogState update(link);
    test::LoopGapProbe probe;
    probe.start();
    *saved = co_await update.downloadUpdateHTTPS(link);
    const double wall = probe.stop();
    co_return Gap{wall, probe.busiest()};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("OrvikVPN"));
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    test::TestEnv env;
    Config::load();
    test::TestCa ca;
    if (!ca.ok()) {
        std::fprintf(stderr, "no test CA: %s\n", qPrintable(ca.error()));
        return 1;
    }
    ca.trustInConfig();
    QTemporaryDir served;
    const QByteArray body = subscription(test::VpnTestServers::closedPort());
    {
        QFile sub(served.filePath(QStringLiteral("sub")));
        QFile installer(served.filePath(QStringLiteral("WINDOWS_OrvikVPN_9.9.9.exe")));
        if (!sub.open(QIODevice::WriteOnly) || sub.write(body) != body.size() ||
            !installer.open(QIODevice::WriteOnly) || !installer.resize(kInstallerBytes)) {
            std::fprintf(stderr, "cannot write the served files\n");
            return 1;
        }
    }
    QProcess host;
    const auto stopHost = qScopeGuard([&] {
        host.kill();
        host.waitForFinished(2000);
    });
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    host.start(QStringLiteral("python3"),
               {QStringLiteral("-c"), QString::fromUtf8(kServer), served.path(),
                ca.serverCertificatePath(), ca.serverKeyPath()});
    if (!host.waitForReadyRead(20000)) {
        std::fprintf(stderr, "the HTTPS host did not start\n");
        return 1;
    }
    const QString base = QStringLiteral("https://127.0.0.1:") +
                         QString::fromUtf8(host.readLine().trimmed()) + QLatin1Char('/');

    QuietDialogs dialogs;
    setDialogs(&dialogs);
    AppState state;
    QCoro::waitFor([&]() -> QCoro::Task<> { co_await qCoro(&state, &AppState::loaded); }());

    std::printf("event loop's longest gap (and its work in one go, processor time) "
                "(ms): %d update downloads, one subscription load\n",
                runs);
    QList<double> downloads, downloadsBusy;
    Pieces pieces;
    for (int run = 1; run <= runs; ++run) {
        bool saved = false;
        const Gap download = QCoro::waitFor(
            downloadUpdate(base + QStringLiteral("WINDOWS_OrvikVPN_9.9.9.exe"), &saved));
        if (!saved || QFileInfo(NewVersionDialogState::installerPath()).size() != kInstallerBytes) {
            std::fprintf(stderr, "the update download failed\n");
            return 1;
        }
        std::printf("update download (40 MB), run %d: %.1f (busy %.1f)\n", run, download.wall,
                    download.busy);
        downloads << download.wall;
        downloadsBusy << download.busy;
        timePieces(body, pieces);
    }
    // Last: the measurement cycle it starts runs on long after the load.
    const Gap load = QCoro::waitFor(loadSubscription(state, base + QStringLiteral("sub")));
    if (load.wall < 0)
        return 1;
    std::printf("subscription of 10,000 locations: %.1f (busy %.1f)\n", load.wall, load.busy);
    std::printf("steps of the subscription load (median CPU ms): parse %.1f, naming %.1f, "
                "measurement document's values %.1f (on the event loop), the document %.1f "
                "(beside it)\n",
                median(pieces.parse), median(pieces.names), median(pieces.documentInput),
                median(pieces.document));
    std::printf("\nRESULT update_download_loop_gap_ms %.1f\n"
                "RESULT update_download_loop_busy_ms %.1f\n"
                "RESULT subscription_10000_loop_gap_ms %.1f\n"
                "RESULT subscription_10000_loop_busy_ms %.1f\n"
                "RESULT subscription_10000_parse_ms %.1f\n"
                "RESULT subscription_10000_names_ms %.1f\n"
                "RESULT subscription_10000_ping_document_input_ms %.1f\n"
                "RESULT subscription_10000_ping_document_ms %.1f\n",
                median(downloads), median(downloadsBusy), load.wall, load.busy,
                median(pieces.parse), median(pieces.names), median(pieces.documentInput),
                median(pieces.document));
    setDialogs(nullptr);
    return 0;
}
