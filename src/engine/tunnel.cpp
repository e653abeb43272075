#include "engine/tunnel.h"

#include "engine/dll.h"
#include "engine/engine_in_use.h"
#include "engine/get_config.h"
#include "engine/net_adapters.h"
#include "engine/network_watch.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "ground/dialogs.h"
#include "ground/log.h"
#include "ground/off_thread.h"
#include "platform/win_only.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>
#include <filesystem>

namespace orvik {
namespace {

constexpr int kInterfacePollMs = 600;
// The engine opens its interface a few tens of milliseconds after it starts: for the first
// second the library is asked every few milliseconds (a cheap query), so that the connect does
// not sit out a whole interval once the interface is there.
constexpr int kInterfaceQuickPollMs = 4;
constexpr int kInterfaceQuickPollingMs = 1000;
constexpr quint16 kProxyPort = 12678;
const QString kAlreadyExists =
    QStringLiteral("configure tun interface: Cannot create a file when that file already exists");

// Writes the document beside its place and renames it over it, so that an engine never reads
// half a document; the file is readable by the user only (it holds the server's credentials).
// No flush to disk is waited for: the engine reads the document at once, from memory, and every
// disconnect removes it, so a copy that outlives a power cut is of no use, while the flush held
// the event loop for milliseconds (tens of them on a busy disk). An empty text on success, else
// the error.
QString replaceDocument(const QString& path, const QByteArray& bytes) {
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return file.errorString();
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return file.errorString();
#ifdef Q_OS_WIN
    // There the permissions above only clear the read-only flag; the access list comes from
    // the folder, under Program Files readable by every local user. Set before anything is
    // written; the rename keeps it.
    if (std::string why; !platform::restrictToCurrentUser(file.fileName().toStdU16String(), why))
        return QString::fromStdString(why);
#endif
    if (file.write(bytes) != bytes.size() || !file.flush())
        return file.errorString();
    const QString written = file.fileName();
    file.close();
    std::error_code failure;
    std::filesystem::rename(written.toStdU16String(), path.toStdU16String(), failure);
    if (failure)
        return QString::fromLocal8Bit(failure.message());
    file.setAutoRemove(false);
    return QString();
}

QString optionalText(const std::optional<QString>& value) {
    return value ? *value : QStringLiteral("null");
}

QString optionalNumber(const std::optional<int>& value) {
    return value ? QString::number(*value) : QStringLiteral("null");
}

// The last non-empty line of a chunk of output.
QString lastLine(const QString& chunk) {
    const QStringList lines = chunk.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto line = lines.crbegin(); line != lines.crend(); ++line)
        if (!line->trimmed().isEmpty())
            return line->trimmed();
    return QString();
}

QCoro::Task<> waitForListener(Tunnel* tunnel, quint16 port);

// connect() as a task of no result. (Its arguments are made before the co_await: GCC 12 frees
// temporaries of a co_await expression twice.)
QCoro::Task<> connectAndForget(Tunnel* tunnel, std::shared_ptr<VpnKey> key,
                               std::function<bool()> showErrors) {
    auto connecting = tunnel->connect(std::move(key), std::move(showErrors));
    co_await std::move(connecting);
}

} // namespace

Tunnel::Tunnel(Observable<std::shared_ptr<VpnKeyList>>& keys, bool ownsSystem,
               std::function<TunnelSettings()> settings, QObject* parent, Clock& clock)
    : QObject(parent), keys_(keys), ownsSystem_(ownsSystem), clock_(clock), machine_(clock),
      settings_(std::move(settings)) {
    QObject::connect(&machine_, &TunnelMachine::changed, this, [this] {
        applyStatus();
        emit stateChanged();
    });
    QObject::connect(&machine_, &TunnelMachine::restartRequested, this,
                     [this] { fireAndForget(restartEngine(), "the restart of the engine"); });
    QObject::connect(&machine_, &TunnelMachine::checkRequested, this, [this] {
        if (check_)
            fireAndForget(check_->checkConnection(), "the connection check");
    });
    QObject::connect(&machine_, &TunnelMachine::gaveUp, this, &Tunnel::gaveUp);
}

Tunnel::~Tunnel() {
    // Its end, while this object goes, is no news to anyone.
    if (engine_)
        QObject::disconnect(engine_.get(), nullptr, this, nullptr);
    check_.reset();
    QObject::disconnect(&machine_, nullptr, this, nullptr);
}

void Tunnel::applyStatus() {
    if (!key_)
        return;
    const ConnectStatus status = machine_.status();
    if (key_->status == status)
        return;
    key_->status = status;
    emit statusChanged();
}

void Tunnel::showError(const QString& text) {
    if (!showErrors_ || showErrors_())
        dialogs().showErrorDialog(text);
}

void Tunnel::dropEngine() {
    ++connectGeneration_;
    check_.reset();
    if (engine_) {
        // Ended on purpose, or already gone: its exit is no news.
        QObject::disconnect(engine_.get(), nullptr, this, nullptr);
        engine_.release()->deleteLater();
    }
}

void Tunnel::stopSystem(bool removeDocument) {
    dropEngine();
    proxyOn_ = false;
    // Without the system's settings (they are another process's, if any) only the keys'
    // status changes.
    if (!ownsSystem_)
        return;
    {
        const std::lock_guard<std::mutex> switching(proxySwitch_->lock);
        ++proxySwitch_->epoch;
        try {
            Dll::stopSingBox();
            Dll::setSystemProxy(QStringLiteral("0"));
        } catch (const std::exception& error) {
            Log::log(QStringLiteral("Disconnect error: ") + QString::fromStdString(error.what()));
        }
    }
    if (removeDocument) {
        // The engine has read its document and is gone; the server's credentials go with it.
        QFile::remove(kConnectionDocument);
        fireAndForget(NetAdapters::deleteUnknowns(), "the removal of stale adapters");
    }
}

void Tunnel::disconnect() {
    // The user's wish first: a restart that is waiting or running ends here.
    machine_.disconnectWanted();
    stopSystem(true);
    plan_ = Plan();
    for (const auto& key : *keys_.value())
        key->status = ConnectStatus::disconnected;
    machine_.tornDown();
    emit statusChanged();
    emit disconnected();
}

void Tunnel::failStep(const QString& shown) {
    if (machine_.phase() == TunnelPhase::reconnecting) {
        Log::log(QStringLiteral("The restart of the tunnel failed: ") + shown);
        dropEngine();
        machine_.attemptFailed(shown);
        return;
    }
    showError(shown);
    disconnect();
    machine_.connectFailed(shown);
}

void Tunnel::restartFailed(const QString& why) {
    Log::log(QStringLiteral("The tunnel's engine failed: ") + why);
    dropEngine();
    machine_.engineDied(why);
}

QCoro::Task<> Tunnel::restartEngine() {
    if (plan_.document.isEmpty() || isDisconnected())
        co_return;
    if (ownsSystem_ && plan_.mode == ConnectMode::proxy && proxyOn_) {
        // The desktop's proxy stays pointed at the listener: meanwhile programs find it closed
        // instead of going past the tunnel, and the switch is not paid for twice. An engine
        // that is left (a path that failed while it ran) ends first, so that its port is free.
        ++connectGeneration_;
        check_.reset();
        if (engine_) {
            QObject::disconnect(engine_.get(), nullptr, this, nullptr);
            engine_.reset(); // killed and waited for
        }
    } else {
        // The engine that is left, its routes and the desktop's proxy go first, as in a
        // disconnect; the document stays and is started again as it is.
        stopSystem(false);
    }
    co_await bringUp();
}

void Tunnel::gaveUp(const QString& error) {
    // Too many deaths: as before restarts existed, the connection ends and the engine's last
    // words are shown. The machine stays failed with the error.
    stopSystem(true);
    plan_ = Plan();
    for (const auto& key : *keys_.value())
        key->status = ConnectStatus::disconnected;
    emit statusChanged();
    emit disconnected();
    dialogs().showErrorDialog(QStringLiteral("Sing box error: ") + error);
}

void Tunnel::watchNetwork(NetworkWatch* watch) {
    if (!watch)
        return;
    QObject::connect(watch, &NetworkWatch::networkChanged, this, &Tunnel::networkChanged);
    QObject::connect(watch, &NetworkWatch::resumed, this, [this] {
        machine_.pathChanged(QStringLiteral("the machine woke from sleep"));
    });
}

void Tunnel::networkChanged() {
    // The direct route to a VLESS server follows the new gateway (vpn mode), before the check
    // asks through the tunnel.
    if (ownsSystem_ && plan_.mode == ConnectMode::vpn && plan_.directRouteTo && engine_ &&
        engine_->isRunning() && !machine_.restarting()) {
        try {
            const QString result =
                Dll::createPingRoute(plan_.directRouteTo->server.value_or(QString()));
            if (result.contains(QLatin1String("Error")))
                Log::log(QStringLiteral("Create direct route error: ") + result);
        } catch (const std::exception& error) {
            Log::log(QStringLiteral("Create direct route error: ") +
                     QString::fromUtf8(error.what()));
        }
    }
    machine_.pathChanged(QStringLiteral("the network changed"));
}

void Tunnel::startConnect(std::shared_ptr<VpnKey> key) {
    fireAndForget(connectAndForget(this, std::move(key), [] { return true; }), "the connect");
}

void Tunnel::runCheckConnection(const std::shared_ptr<VpnKey>& key) {
    if (key != key_ || (check_ && check_->isRunning()))
        return;
    check_ = std::make_unique<ConnectionCheck>(
        key_, [this] { return mode_; }, [this] { return engine_ && engine_->isRunning(); }, clock_);
    QObject::connect(check_.get(), &ConnectionCheck::checked, this, [this](bool passed) {
        if (passed)
            machine_.checkPassed();
        else
            machine_.checkFailed();
    });
    QObject::connect(check_.get(), &ConnectionCheck::late, this, [this](qint64 lateMs) {
        machine_.pathChanged(
            QStringLiteral("the connection check came %1 s late").arg(lateMs / 1000));
    });
    check_->run();
}

QCoro::Task<std::optional<int>> Tunnel::connect(std::shared_ptr<VpnKey> key,
                                                std::function<bool()> showErrors) {
    disconnect();
    const ResumeGuard guard(this, &connectGeneration_);
    key_ = std::move(key);
    showErrors_ = std::move(showErrors);
    {
        TunnelWish wish;
        wish.key = key_;
        wish.mode = settings_().mode;
        if (key_->vpnKeyType() == VpnKeyType::vless)
            wish.location = key_->isAuto().value() ? key_->currentAutoVlessStatic.value()
                                                   : key_->currentVlessStatic.value();
        machine_.connectWanted(std::move(wish));
    }
    if (key_->vpnKeyType() == VpnKeyType::errorType) {
        showError(QStringLiteral("Error: invalid key Type"));
        disconnect();
        co_return std::nullopt;
    }
    if (!VpnKey::checkIsOrvik(key_->access)) {
        const auto answer = co_await dialogs().showAlienKeyDialog();
        if (guard.gone())
            co_return std::nullopt;
        if (answer != true) {
            disconnect();
            co_return std::nullopt;
        }
    }
    if (key_->vpnKeyType() == VpnKeyType::vless) {
        co_await connectVlessWindows();
        co_return std::nullopt;
    }
    co_return co_await connectOutlineWindows();
}

QCoro::Task<> Tunnel::connectVlessWindows() {
    const auto key = key_;
    Log::log(QStringLiteral("Start connection vless ") + key->title + QStringLiteral(" windows"));
    const auto location = key->isAuto().value() ? key->currentAutoVlessStatic.value()
                                                : key->currentVlessStatic.value();
    if (location)
        location->parseConnectionParams();
    if (!location || !location->server || !location->serverPort || !location->uuid ||
        !location->serverName || !location->publicKey || !location->shortId ||
        !location->fingerprint) {
        const QString where = location ? optionalText(location->title) : QStringLiteral("null");
        Log::log(QStringLiteral("Vless key \"") + key->title +
                 QStringLiteral("\" error: connection parameters are missing: (static: ") + where +
                 QStringLiteral(", address: ") +
                 (location ? optionalText(location->server) : QStringLiteral("null")) +
                 QStringLiteral(", port: ") +
                 (location ? optionalNumber(location->serverPort) : QStringLiteral("null")) +
                 QStringLiteral(")."));
        showError(QStringLiteral("Vless key \"") + key->title +
                  QStringLiteral("\" error: connection parameters are missing."));
        disconnect();
        co_return;
    }
    QString document;
    const TunnelSettings settings = settings_();
    try {
        document = settings.mode == ConnectMode::vpn
                       ? GetConfig::vless(*location, settings.isDnsHidden, key->sni)
                       : GetConfig::vlessProxy(*location);
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Vless configuration generation error: ") +
                 QString::fromUtf8(error.what()));
        showError(QStringLiteral("Vless configuration generation error."));
        disconnect();
        co_return;
    }
    co_await startTunnel(document, settings.mode, location);
}

QCoro::Task<std::optional<int>> Tunnel::connectOutlineWindows() {
    const ResumeGuard guard(this, &connectGeneration_);
    const auto key = key_;
    Log::log(QStringLiteral("Start connection outline ") + key->title + QStringLiteral(" windows"));
    if (key->vpnKeyType() == VpnKeyType::outlineStatic) {
        auto params = VpnKey::getOutlineStaticConnectionParams(key->access);
        if (!params) {
            const QString text = QStringLiteral("Static Outline key \"") + key->title +
                                 QStringLiteral("\" parsing error.");
            Log::log(text);
            showError(text);
            disconnect();
            co_return std::nullopt;
        }
        key->outlineParams = *params;
    } else {
        const auto answer = co_await VpnKey::getOutlineDynamicConnectionParams(key->access);
        if (guard.gone() || isDisconnected())
            co_return std::nullopt;
        if (const int* status = std::get_if<int>(&answer)) {
            disconnect();
            co_return *status;
        }
        const auto* params = std::get_if<OutlineConnectionParams>(&answer);
        if (!params) {
            const QString text = QStringLiteral("Dynamic Outline key \"") + key->title +
                                 QStringLiteral("\" getting params error.");
            Log::log(text);
            showError(text);
            disconnect();
            co_return std::nullopt;
        }
        key->outlineParams = *params;
    }
    const TunnelSettings settings = settings_();
    Result<QString> document = settings.mode == ConnectMode::vpn
                                   ? GetConfig::outline(*key, settings.isDnsHidden)
                                   : GetConfig::outlineProxy(*key);
    if (!document.ok()) {
        Log::log(QStringLiteral("Outline configuration generation error: ") + document.error());
        showError(QStringLiteral("Outline configuration generation error."));
        disconnect();
        co_return std::nullopt;
    }
    co_await startTunnel(std::move(document).value(), settings.mode, nullptr);
    co_return std::nullopt;
}

QCoro::Task<> Tunnel::startTunnel(QString document, ConnectMode mode,
                                  std::shared_ptr<VlessStatic> directRouteTo) {
    // The engine in use takes the document in its own form (or is one the client refuses).
    Result<QString> forEngine = EngineInUse::prepare(document);
    if (!forEngine.ok()) {
        Log::log(QStringLiteral("Engine document error: ") + forEngine.error());
        showError(forEngine.error());
        disconnect();
        co_return;
    }
    // Kept for the restarts: the same document, mode and direct route.
    plan_ = Plan{std::move(forEngine).value(), mode, std::move(directRouteTo)};
    co_await bringUp();
}

QCoro::Task<> Tunnel::bringUp() {
    const ResumeGuard guard(this, &connectGeneration_);
    const QString document = plan_.document;
    const ConnectMode mode = plan_.mode;
    const auto directRouteTo = plan_.directRouteTo;
    // The tunnel keeps the mode its document was made for; a mode chosen meanwhile applies to
    // the next connect.
    mode_ = mode;
    std::optional<QCoro::Task<QString>> proxySwitch;
    if (mode == ConnectMode::proxy && !proxyOn_)
        proxySwitch.emplace(switchSystemProxyOn());
    if (!co_await writeConfigWindows(document) || guard.gone() || isDisconnected())
        co_return;
    if (!co_await runSingBoxWindows() || guard.gone() || isDisconnected())
        co_return;
    bool ready = false;
    if (mode == ConnectMode::vpn) {
        const auto index = co_await getSingInterfaceWindows();
        if (guard.gone() || isDisconnected() || !index || !settingRedirectWindows(*index))
            co_return;
        ready = !directRouteTo || enableDirectRoute(*directRouteTo);
    } else if (proxySwitch) {
        ready = co_await enableSystemProxy(std::move(*proxySwitch));
        if (guard.gone() || isDisconnected())
            co_return;
        proxyOn_ = ready;
    } else {
        // A restart: the desktop's proxy is still on; the listener is waited for.
        co_await waitForListener(this, kProxyPort);
        if (guard.gone() || isDisconnected())
            co_return;
        ready = engine_ && engine_->isRunning();
    }
    if (ready) {
        check_.reset();
        machine_.tunnelUp();
        runCheckConnection(key_);
    }
}

QCoro::Task<bool> Tunnel::writeConfigWindows(QString text) {
    const QString error = replaceDocument(kConnectionDocument, text.toUtf8());
    if (!error.isEmpty()) {
        Log::log(QStringLiteral("Configuration writing error: ") + error);
        failStep(QStringLiteral("Configuration writing error."));
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> Tunnel::runSingBoxWindows() {
    const ResumeGuard guard(this, &connectGeneration_);
    if (co_await NetAdapters::getQuantityUnknowns() < 3)
        co_await NetAdapters::deleteUnknowns();
    if (guard.gone() || isDisconnected())
        co_return false;
    auto engine = std::make_unique<SingBoxProcess>();
    const Result<> started = co_await engine->startTunnel(kConnectionDocument);
    if (guard.gone() || isDisconnected()) {
        // Given up while it started: it is nobody's tunnel.
        engine->kill();
        co_return false;
    }
    if (!started.ok()) {
        failStep(QStringLiteral("Run sing box error: ") + started.error());
        co_return false;
    }
    QString assigned;
    try {
        assigned = Dll::assignToJobObject(static_cast<qint32>(engine->processId()));
    } catch (const std::exception& error) {
        engine->kill();
        failStep(QStringLiteral("Run sing box error: ") + QString::fromUtf8(error.what()));
        co_return false;
    }
    if (assigned.contains(QLatin1String("Error"))) {
        engine->kill();
        failStep(assigned);
        co_return false;
    }
    lastEngineLine_.clear();
    QObject::connect(engine.get(), &SingBoxProcess::errorOutput, this, &Tunnel::engineOutput);
    QObject::connect(engine.get(), &SingBoxProcess::finished, this, &Tunnel::engineEnded);
    engine_ = std::move(engine);
    if (!engine_->isRunning()) {
        // Ended before its exit could be watched: said on the loop's next turn, as a watched
        // exit would be.
        QTimer::singleShot(0, this, [this, ended = engine_.get()] {
            if (engine_.get() == ended)
                engineEnded(ended->exitCode());
        });
    }
    co_return true;
}

void Tunnel::engineOutput(const QString& chunk) {
    Log::log(QStringLiteral("Sing-box output: ") + chunk);
    if (const QString line = lastLine(chunk); !line.isEmpty())
        lastEngineLine_ = line;
    if (isDisconnected() || !chunk.contains(QLatin1String("FATAL")))
        return;
    if (chunk.contains(kAlreadyExists)) {
        disconnect();
        fireAndForget(connectAndForget(this, key_, showErrors_),
                      "the reconnect after a stale interface");
        return;
    }
    // While the user's connect runs, a fatal start is shown at once; later (a restart, or an
    // engine that gives up after it was up) it is one of the deaths the machine counts.
    if (machine_.phase() == TunnelPhase::connecting && machine_.attempts() == 0 &&
        !machine_.everConnected()) {
        showError(QStringLiteral("Sing box error: ") + chunk);
        disconnect();
        return;
    }
    restartFailed(lastEngineLine_);
}

void Tunnel::engineEnded(int exitCode) {
    // Only an engine that was not ended on purpose reaches here: the connection is gone, and
    // with it the routes (vpn mode) or the listener the desktop's proxy points at.
    Log::log(QStringLiteral("The tunnel's engine ended by itself (exit code %1)").arg(exitCode));
    const QString said = lastEngineLine_.isEmpty()
                             ? QStringLiteral("the engine ended (exit code %1)").arg(exitCode)
                             : lastEngineLine_;
    if (isDisconnected()) {
        disconnect();
        return;
    }
    // The connection is gone, and with it the routes (vpn mode) or the listener the desktop's
    // proxy points at: the machine starts it again, or gives up and ends it.
    dropEngine();
    machine_.engineDied(said);
}

QCoro::Task<std::optional<int>> Tunnel::getSingInterfaceWindows() {
    const ResumeGuard guard(this, &connectGeneration_);
    try {
        QElapsedTimer polling;
        polling.start();
        QString result = Dll::getSingInterface();
        while (result.contains(QLatin1String("Error"))) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(
                polling.elapsed() < kInterfaceQuickPollingMs ? kInterfaceQuickPollMs
                                                             : kInterfacePollMs));
            if (guard.gone() || isDisconnected())
                co_return std::nullopt;
            result = Dll::getSingInterface();
        }
        Log::log(QStringLiteral("getSingInterface result: ") + result);
        bool ok = false;
        const int index = result.trimmed().toInt(&ok);
        if (!ok)
            throw std::runtime_error("not a decimal interface index: " + result.toStdString());
        co_return index;
    } catch (const std::exception& error) {
        if (guard.ownerGone())
            co_return std::nullopt;
        Log::log(QStringLiteral("Error get sign interface: ") + QString::fromUtf8(error.what()));
        failStep(QStringLiteral("Get sing interface: unknown error."));
        co_return std::nullopt;
    }
}

bool Tunnel::finishLibraryResult(const QString& result, const QString& successLog) {
    if (result.contains(QLatin1String("Error"))) {
        Log::log(result);
        failStep(result);
        return false;
    }
    if (result == QLatin1String("success")) {
        Log::log(successLog);
        return true;
    }
    Log::log(QStringLiteral("Unknown error setting redirect traffic: ") + result +
             QStringLiteral("."));
    failStep(QStringLiteral("Unknown error setting redirect traffic: ") + result);
    return false;
}

bool Tunnel::settingRedirectWindows(int index) {
    Log::log(QStringLiteral("Start setting redirect traffic."));
    QString result;
    try {
        result = Dll::redirectToTun(QString::number(index));
    } catch (const std::exception& error) {
        result = QStringLiteral("Error redirect traffic func: ") + QString::fromUtf8(error.what());
    }
    return finishLibraryResult(result, QStringLiteral("Setting redirect traffic."));
}

QCoro::Task<QString> Tunnel::switchSystemProxyOn() {
    Log::log(QStringLiteral("Start enabling system proxy."));
    // The desktop's settings service and the record of the previous settings take a few
    // milliseconds, more on a busy disk: the switch runs beside the loop, beside the document
    // write and the engine's start-up, and the window stays responsive meanwhile.
    unsigned epoch = 0;
    {
        const std::lock_guard<std::mutex> switching(proxySwitch_->lock);
        epoch = proxySwitch_->epoch;
    }
    return offThread<QString>([proxySwitch = proxySwitch_, epoch]() -> QString {
        const std::lock_guard<std::mutex> switching(proxySwitch->lock);
        if (proxySwitch->epoch != epoch)
            return QString(); // a disconnect came first: nothing to switch on
        try {
            return Dll::setSystemProxy(QStringLiteral("1"));
        } catch (const std::exception& error) {
            return QStringLiteral("Error enabling system proxy: ") +
                   QString::fromUtf8(error.what()) + QStringLiteral(".");
        }
    });
}

namespace {

// Until the engine's local proxy listener accepts connections (it opens it a little after the
// process starts), the engine has gone, or a few seconds have passed: the first connection
// check then goes through the engine instead of being refused and waiting a full interval.
QCoro::Task<> waitForListener(Tunnel* tunnel, quint16 port) {
    const ResumeGuard guard(tunnel);
    QElapsedTimer waited;
    waited.start();
    while (!guard.ownerGone() && tunnel->engine() && tunnel->engine()->isRunning() &&
           waited.elapsed() < 3000) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        // A refused connection ends at once; only a silent one runs into the limit.
        while (socket.state() == QAbstractSocket::HostLookupState ||
               socket.state() == QAbstractSocket::ConnectingState) {
            if (!co_await qCoro(&socket, &QAbstractSocket::stateChanged, std::chrono::seconds(1)))
                break;
        }
        if (socket.state() == QAbstractSocket::ConnectedState)
            co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    }
}

} // namespace

QCoro::Task<bool> Tunnel::enableSystemProxy(QCoro::Task<QString> switched) {
    const ResumeGuard guard(this, &connectGeneration_);
    co_await waitForListener(this, kProxyPort);
    const QString result = co_await std::move(switched);
    // Given up meanwhile: the disconnect that gave it up switched the proxy off after this
    // switch, or this switch did nothing.
    if (guard.gone() || isDisconnected())
        co_return false;
    co_return finishLibraryResult(result, QStringLiteral("System proxy enable."));
}

bool Tunnel::enableDirectRoute(const VlessStatic& vlessStatic) {
    QString result;
    try {
        result = Dll::createPingRoute(vlessStatic.server.value_or(QString()));
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Create direct route error: ") + QString::fromUtf8(error.what()));
        return false;
    }
    if (result.contains(QLatin1String("Error"))) {
        const QString text = QStringLiteral("Create direct route error: ") + result;
        Log::log(text);
        failStep(text);
        return false;
    }
    return true;
}

} // namespace orvik
