#include "latency/ping.h"

#include "engine/dll.h"
#include "engine/engine_in_use.h"
#include "engine/firewall_state.h"
#include "engine/get_config.h"
#include "engine/sing_box_process.h"
#include "ground/config.h"
#include "ground/log.h"
#include "ground/off_thread.h"
#include "keys/vpn_key.h"
#include "latency/location_choice.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <arpa/inet.h>
#include <functional>
#include <map>
#include <netdb.h>
#include <sys/socket.h>
#include <vector>

namespace orvik {

QCoro::Task<> deletePingConfigs(int minAgeSeconds) {
    const QDir folder(QStringLiteral("lib_win"));
    if (!folder.exists()) {
        Log::log(QStringLiteral("Directory lib_win not found"));
        co_return;
    }
    const auto entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (!entry.filePath().contains(QLatin1String("pingconfig")))
            continue;
        if (minAgeSeconds > 0 &&
            entry.lastModified().secsTo(QDateTime::currentDateTime()) < minAgeSeconds)
            continue;
        QFile file(entry.filePath());
        if (!file.remove())
            Log::log(QStringLiteral("Error deleting ping configs: ") + file.errorString());
    }
}

int getNextFreePortWindows(int start) {
    for (int port = start; port <= 65535; ++port) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, quint16(port))) {
            probe.close();
            return port;
        }
    }
    return 0;
}

namespace {

// The instance answers on its API only once it has started; before that a connection is
// refused at once. Waits until the API accepts connections, the instance has gone, or 20
// seconds have passed (the delay requests then fail and say so); an instance with thousands of
// outbounds on a busy machine takes seconds to start.
QCoro::Task<> waitForApi(SingBoxProcess& engine, int apiPort) {
    QElapsedTimer waited;
    waited.start();
    while (engine.isRunning() && waited.elapsed() < 20000) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(apiPort));
        // A refused connection ends at once (Unconnected); only a silent one runs into the limit.
        while (socket.state() == QAbstractSocket::HostLookupState ||
               socket.state() == QAbstractSocket::ConnectingState) {
            const auto changed =
                co_await qCoro(&socket, &QAbstractSocket::stateChanged, std::chrono::seconds(1));
            if (!changed)
                break;
        }
        if (socket.state() == QAbstractSocket::ConnectedState)
            co_return;
        // The API opens within a few tens of milliseconds of the start; a short poll keeps
        // the wait for it from adding to every cycle.
        co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    }
}

// Ports handed to measurements of this process whose engines still run: a port is only
// tested, not held, so two measurements started together (two key cards loading at once)
// would otherwise both take the first free one, and the later engine would fail to listen.
QSet<int>& portsInUse() {
    static QSet<int> ports;
    return ports;
}

// The first free port from start upward that no running measurement has been given, other
// than alsoTaken; 0 when there is none.
int nextPortForMeasurement(int start, int alsoTaken = 0) {
    for (int port = getNextFreePortWindows(start); port != 0;
         port = port < 65535 ? getNextFreePortWindows(port + 1) : 0) {
        if (port != alsoTaken && !portsInUse().contains(port))
            return port;
    }
    return 0;
}

// The most locations whose measurement document is made on the event loop.
constexpr size_t kDocumentOnLoopMost = 250;

int& cyclesRunning() {
    static int count = 0;
    return count;
}

// Counts a cycle as running for as long as it lives.
struct RunningCycle {
    RunningCycle() { ++cyclesRunning(); }
    ~RunningCycle() { --cyclesRunning(); }
    RunningCycle(const RunningCycle&) = delete;
    RunningCycle& operator=(const RunningCycle&) = delete;
};

// The measurement cycle that runs for a key: the locations it measures, the engine of its
// batch now, and whether a cycle for a newer list of the key's locations has taken its place.
struct KeyCycle {
    VlessStaticList locations;
    QPointer<SingBoxProcess> engine;
    bool superseded = false;
};

QHash<const VpnKey*, std::shared_ptr<KeyCycle>>& keyCycles() {
    static QHash<const VpnKey*, std::shared_ptr<KeyCycle>> cycles;
    return cycles;
}

// Holds a key's cycle as the running one for as long as it lives (unless a newer one took its
// place).
struct KeyCycleEntry {
    KeyCycleEntry(const VpnKey* key, std::shared_ptr<KeyCycle> cycle)
        : key_(key), cycle_(std::move(cycle)) {
        keyCycles().insert(key_, cycle_);
    }
    ~KeyCycleEntry() {
        if (keyCycles().value(key_) == cycle_)
            keyCycles().remove(key_);
    }
    KeyCycleEntry(const KeyCycleEntry&) = delete;
    KeyCycleEntry& operator=(const KeyCycleEntry&) = delete;

private:
    const VpnKey* key_;
    std::shared_ptr<KeyCycle> cycle_;
};

// Keeps a measurement's ports given out until it ends.
class PortReservation {
public:
    PortReservation(int apiPort, int mixedPort) : ports_{apiPort, mixedPort} {
        for (int port : ports_)
            portsInUse().insert(port);
    }
    ~PortReservation() {
        for (int port : ports_)
            portsInUse().remove(port);
    }
    PortReservation(const PortReservation&) = delete;
    PortReservation& operator=(const PortReservation&) = delete;

private:
    int ports_[2];
};

QString assignToJobObject(qint64 processId) {
    try {
        return Dll::assignToJobObject(qint32(processId));
    } catch (const std::exception& e) {
        return QStringLiteral("Error assigning the measurement engine to the job object: ") +
               QString::fromUtf8(e.what());
    }
}

} // namespace

QString Ping::randomSuffix() {
    static const QString alphabet =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    QString suffix;
    for (int i = 0; i < 4; ++i)
        suffix += alphabet.at(QRandomGenerator::global()->bounded(int(alphabet.size())));
    return suffix;
}

QString Ping::newDocumentPath(const std::function<QString()>& drawSuffix) {
    for (;;) {
        const QString path =
            QStringLiteral("lib_win/pingconfig") + drawSuffix() + QStringLiteral(".json");
        if (!QFileInfo::exists(path))
            return path;
    }
}

QString Ping::randomSecret() {
    static const QString alphabet =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    QString secret;
    for (int i = 0; i < 32; ++i)
        secret += alphabet.at(QRandomGenerator::system()->bounded(int(alphabet.size())));
    return secret;
}

QCoro::Task<int> Ping::windows(QString tag, int apiPort, bool firstTime, QString secret) {
    const int attempts = firstTime ? 1 : 4;
    if (secret.isEmpty())
        secret = Config::string("clashApiSecret");
    const QString testUrl = Config::string("pingTestUrl");
    qint64 sum = 0;
    int answered = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const Result<std::optional<int>> delay =
            co_await clashDelay(apiPort, tag, testUrl, secret, 5000);
        if (!delay.ok()) {
            Log::log(QStringLiteral("Error delay request: ") + delay.error());
        } else if (delay.value()) {
            sum += *delay.value();
            ++answered;
        }
    }
    if (answered == 0)
        co_return kNoAnswer;
    // Half the mean, whole milliseconds.
    co_return int(sum / answered / 2);
}

namespace {

// What the workers of one cycle share: the locations still to measure and the results.
struct DelayQueue {
    QList<std::optional<QString>> tags;
    std::vector<bool> firstTime;
    std::vector<int> delays;
    qsizetype next = 0;
    int apiPort = 0;
    QString secret;
    std::shared_ptr<KeyCycle> cycle;
};

// One worker: takes the next location, measures it (its attempts one after another), and so on
// until none is left. Locations without an outbound keep kNoAnswer.
QCoro::Task<> delayWorker(std::shared_ptr<DelayQueue> queue) {
    while (queue->next < queue->tags.size() && !queue->cycle->superseded) {
        const qsizetype i = queue->next++;
        if (!queue->tags[i])
            continue;
        queue->delays[size_t(i)] = co_await Ping::windows(
            *queue->tags[i], queue->apiPort, queue->firstTime[size_t(i)], queue->secret);
    }
}

// The parts of locations [from, to) of the whole: their titles and the outbounds of those that
// are measured.
PingDocumentParts slicedParts(const PingDocumentParts& whole, qsizetype from, qsizetype to) {
    PingDocumentParts part = whole;
    size_t firstOutbound = 0;
    for (qsizetype i = 0; i < from; ++i)
        firstOutbound += whole.titles[i] ? 1 : 0;
    size_t outbounds = 0;
    for (qsizetype i = from; i < to; ++i)
        outbounds += whole.titles[i] ? 1 : 0;
    part.titles = whole.titles.mid(from, to - from);
    part.outbounds.assign(whole.outbounds.begin() + qsizetype(firstOutbound),
                          whole.outbounds.begin() + qsizetype(firstOutbound + outbounds));
    return part;
}

// One engine for a batch of locations: the document written, the engine started and tied to
// the client, every location's delay asked for, the engine ended. The delays in the batch's
// order; nothing when the batch could not be measured at all (logged), which ends the cycle.
QCoro::Task<std::optional<std::vector<int>>>
measureBatch(PingDocumentParts parts, QString path, VlessStaticList locations, QString secret,
             QString keyTitle, EngineVersion engineVersion, std::shared_ptr<KeyCycle> cycle) {
    // With thousands of locations the document takes a good part of a second to make: it is
    // then made and written beside the loop, from plain values taken from the key. A few
    // hundred take a few milliseconds, less than handing them over to a thread (which, on a
    // busy machine, may wait as long again for a processor).
    const bool large = parts.outbounds.size() > kDocumentOnLoopMost;
    const int apiPort = parts.apiPort;
    // The outbound tags come back with the document: its requests ask for them.
    struct Made {
        std::optional<QString> error;
        QList<std::optional<QString>> tags;
    };
    std::function<Made()> makeDocument = [path, engineVersion, parts = std::move(parts)]() -> Made {
        Made made;
        const Result<std::string> translated =
            engineDocument(GetConfig::pingDocument(parts, &made.tags), engineVersion);
        if (!translated.ok()) {
            made.error = translated.error();
            return made;
        }
        const std::string& document = translated.value();
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
            file.write(document.data(), qint64(document.size())) == qint64(document.size()) &&
            file.flush())
            return made;
        made.error = file.errorString();
        return made;
    };
    // (Put together before the co_await: GCC 12 frees temporaries of a co_await expression
    // twice.)
    Made made;
    if (large)
        made = co_await offThread<Made>(std::move(makeDocument));
    else
        made = makeDocument();
    if (made.error) {
        Log::log(QStringLiteral("Ping configuration writing error: ") + *made.error);
        co_return std::nullopt;
    }
    if (cycle->superseded)
        co_return std::nullopt;

    auto engine = std::make_unique<SingBoxProcess>();
    SingBoxProcess* instance = engine.get();
    QObject::connect(instance, &SingBoxProcess::errorOutput, instance,
                     [instance](const QString& chunk) {
                         Log::log(QStringLiteral("Sing-box output(ping): ") + chunk);
                         if (chunk.contains(QLatin1String("FATAL")))
                             instance->kill();
                     });
    // An engine that ends before the measurement does (a document it refuses, a log file it
    // cannot open) leaves every location without an answer: the log says so.
    auto endedWith = std::make_shared<std::optional<int>>();
    QObject::connect(instance, &SingBoxProcess::finished, instance,
                     [endedWith](int exitCode) { *endedWith = exitCode; });
    const Result<> started = co_await engine->start(path);
    if (!started.ok()) {
        Log::log(QStringLiteral("Run sing box error(ping): ") + started.error());
        co_return std::nullopt;
    }
    const QString assigned = assignToJobObject(engine->processId());
    if (assigned.contains(QLatin1String("Error"))) {
        Log::log(QStringLiteral("Ping engine was not tied to the client: ") + assigned);
        engine->kill();
        co_return std::nullopt;
    }
    // A newer cycle of the key ends this one by ending its engine.
    cycle->engine = instance;
    if (cycle->superseded)
        engine->kill();

    co_await waitForApi(*engine, apiPort);

    // Every location is measured, but only a bounded number of requests are in flight at once:
    // descriptors and memory do not grow with the number of locations. A location left out of
    // the document has no outbound to ask for and gets no answer.
    auto queue = std::make_shared<DelayQueue>();
    queue->tags = std::move(made.tags);
    queue->apiPort = apiPort;
    queue->secret = secret;
    queue->cycle = cycle;
    queue->delays.assign(size_t(locations.size()), Ping::kNoAnswer);
    queue->firstTime.reserve(size_t(locations.size()));
    for (const auto& location : locations)
        queue->firstTime.push_back(!location->ping.value().has_value());
    std::vector<QCoro::Task<>> workers;
    const int workerCount = int(std::min<qsizetype>(Ping::requestsInFlight(), locations.size()));
    for (int w = 0; w < workerCount; ++w)
        workers.push_back(delayWorker(queue));
    for (auto& worker : workers)
        co_await std::move(worker);
    if (cycle->superseded) {
        if (engine->isRunning()) {
            engine->kill();
            co_await qCoro(instance, &SingBoxProcess::finished, std::chrono::seconds(2));
        }
        co_return std::nullopt;
    }
    if (endedWith->has_value() || !engine->isRunning())
        Log::log(QStringLiteral("Ping engine of \"%1\" ended before the measurement (exit code "
                                "%2): its locations got no answer")
                     .arg(keyTitle, endedWith->has_value() ? QString::number(**endedWith)
                                                           : QStringLiteral("unknown")));

    // The engine's end is awaited here, not in its destructor, which would hold the event loop
    // until the process is gone.
    if (engine->isRunning()) {
        engine->kill();
        co_await qCoro(instance, &SingBoxProcess::finished, std::chrono::seconds(2));
    }
    co_return std::move(queue->delays);
}

// The measurement ways of each key measured in this process, and what the helper was last
// told: the union of them all, so that one key's ways do not take another's place.
std::map<const VpnKey*, std::vector<firewallstate::MeasureWay>>& measureWaysOfKeys() {
    static std::map<const VpnKey*, std::vector<firewallstate::MeasureWay>> ways;
    return ways;
}
std::vector<firewallstate::MeasureWay>& measureWaysSent() {
    static std::vector<firewallstate::MeasureWay> sent;
    return sent;
}

// Hands the helper (when there is one: vpn mode on Linux) the ways to the key's locations, so
// that its firewall table lets the measurement's engines (which run as the user and carry no
// mark) reach them outside the tunnel: while connected (a location on the connected server's
// own address goes around the tunnel), while the tunnel reconnects, and under lockdown. Asked
// only when the ways changed; a failure is logged and the measurement goes on.
QCoro::Task<> openMeasureWays(const VpnKey* key, VlessStaticList locations) {
    if (!firewallstate::available())
        co_return;
    std::vector<std::pair<std::string, int>> servers;
    for (const std::shared_ptr<VlessStatic>& location : locations) {
        if (location && location->server && location->hasUsablePort())
            servers.emplace_back(location->server->toStdString(), *location->serverPort);
    }
    // (The calls are made before their co_await: GCC 12 frees temporaries of a co_await
    // expression twice.)
    std::function<std::vector<firewallstate::MeasureWay>()> resolveAll = [servers] {
        std::vector<firewallstate::MeasureWay> found;
        for (const auto& [name, port] : servers) {
            for (const std::string& address : firewallstate::serverAddresses(name))
                found.push_back({address, port, false});
        }
        return found;
    };
    auto resolving = offThread<std::vector<firewallstate::MeasureWay>>(std::move(resolveAll));
    std::vector<firewallstate::MeasureWay> ways = co_await std::move(resolving);
    measureWaysOfKeys()[key] = std::move(ways);
    std::vector<firewallstate::MeasureWay> all;
    for (const auto& [_, keyWays] : measureWaysOfKeys())
        all.insert(all.end(), keyWays.begin(), keyWays.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    if (all.size() > firewallstate::kMostMeasureWays) {
        Log::log(QStringLiteral("Ping: more than %1 ways to the locations; the helper's firewall "
                                "table lets the first %1 through")
                     .arg(firewallstate::kMostMeasureWays));
        all.resize(firewallstate::kMostMeasureWays);
    }
    if (all == measureWaysSent())
        co_return;
    std::function<Result<>()> tell = [all] { return firewallstate::setMeasureWays(all); };
    auto telling = offThread<Result<>>(std::move(tell));
    const Result<> told = co_await std::move(telling);
    if (!told) {
        Log::log(QStringLiteral("Ping: the helper did not open the ways to the locations: ") +
                 told.error());
        co_return;
    }
    measureWaysSent() = all;
    Log::log(QStringLiteral("Ping: the helper's firewall table lets %1 way(s) to the locations "
                            "through")
                 .arg(all.size()));
}

} // namespace

int Ping::requestsInFlight() {
    return std::clamp(Config::integer("pingRequestsInFlight", 24), 1, 240);
}

int Ping::running() {
    return cyclesRunning();
}

QCoro::Task<> Ping::getPing(std::shared_ptr<VpnKey> key) {
    if (!key || !key->vlessStatics || key->vlessStatics->isEmpty())
        co_return;
    // The locations measured now; a reload meanwhile replaces the key's list, not this one.
    const VlessStaticList locations = *key->vlessStatics;
    // One cycle of a key at a time: servers that take a connection and never answer make a
    // cycle outlast the 30-second timer, and cycles (each with its engine) would pile up. A
    // cycle of the same list is left to finish; once the key's locations were loaded again,
    // the running cycle measures a list that is gone: it is ended, and the new list measured
    // at once.
    if (const std::shared_ptr<KeyCycle> running = keyCycles().value(key.get())) {
        if (running->locations == locations) {
            Log::log(QStringLiteral("Ping: the previous measurement of the key is still running"));
            co_return;
        }
        running->superseded = true;
        if (running->engine)
            running->engine->kill();
    }
    auto cycle = std::make_shared<KeyCycle>();
    cycle->locations = locations;
    const KeyCycleEntry measured(key.get(), cycle);
    const RunningCycle counted;
    // An engine the client refuses was reported at start-up; it measures nothing.
    if (!EngineInUse::usable().ok())
        co_return;
    const EngineVersion engineVersion = EngineInUse::documentVersion();
    // (Its arguments are made before the co_await, as below.)
    auto opening = openMeasureWays(key.get(), locations);
    co_await std::move(opening);

    const QString path = newDocumentPath();
    const int apiPort = nextPortForMeasurement(kApiPortStart);
    const int mixedPort = nextPortForMeasurement(kMixedPortStart, apiPort);
    if (apiPort == 0 || mixedPort == 0) {
        Log::log(QStringLiteral("Ping error: no free local port"));
        co_return;
    }
    const PortReservation reservation(apiPort, mixedPort);
    {
        // The name is taken at once, before the document follows; it holds the locations' user
        // ids and the API secret.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            Log::log(QStringLiteral("Ping configuration writing error: ") + file.errorString());
            co_return;
        }
    }
    PingDocumentParts taken = GetConfig::pingParts(*key, apiPort, mixedPort);
    // The instance's API and its proxy inbound answer only this client: another user of the
    // machine could otherwise list the locations, change the instance's settings, or send
    // traffic through the user's locations.
    const QString secret = randomSecret();
    taken.secret = secret.toStdString();
    taken.mixedUser = "orvik";
    taken.mixedPassword = randomSecret().toStdString();

    // An engine's memory grows with its outbounds (thousands of them take gigabytes): the
    // locations are measured in batches of at most "pingBatchLocations", one engine after the
    // other, so that a cycle never holds more than one batch's engine.
    std::vector<int> delays(size_t(locations.size()), kNoAnswer);
    const qsizetype batch = batchLocations();
    // Locations [0, measuredCount) have their results; a batch that could not be measured at
    // all ends the cycle and leaves the rest as they were.
    qsizetype measuredCount = 0;
    for (qsizetype from = 0; from < locations.size(); from += batch) {
        const qsizetype to = std::min(locations.size(), from + batch);
        // (Its arguments are made before the co_await: GCC 12 frees temporaries of a co_await
        // expression twice.)
        auto measuring =
            measureBatch(slicedParts(taken, from, to), path, locations.mid(from, to - from), secret,
                         key->title, engineVersion, cycle);
        const std::optional<std::vector<int>> measuredBatch = co_await std::move(measuring);
        if (!measuredBatch || cycle->superseded)
            break;
        std::copy(measuredBatch->begin(), measuredBatch->end(), delays.begin() + from);
        measuredCount = to;
    }
    QFile::remove(path);
    // A superseded cycle's results are of a list that is gone: they set nothing.
    if (measuredCount == 0 || cycle->superseded)
        co_return;

    for (qsizetype i = 0; i < measuredCount; ++i)
        locations[i]->ping.set(delays[size_t(i)]);
    // Locations loaded again meanwhile are the new list's: the old results choose nothing.
    if (key->vlessStatics && *key->vlessStatics == locations)
        LocationChoice::getCurrentAutoVlessStatic(*key);
}

int Ping::batchLocations() {
    return std::clamp(Config::integer("pingBatchLocations", 500), 1, 100000);
}

} // namespace orvik
