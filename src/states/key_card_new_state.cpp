#include "states/key_card_new_state.h"

#include "engine/dll.h"
#include "engine/engine_in_use.h"
#include "engine/get_config.h"
#include "engine/net_adapters.h"
#include "engine/sing_box_process.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "ground/dialogs.h"
#include "ground/log.h"
#include "ground/off_thread.h"
#include "ground/slices.h"
#include "latency/location_choice.h"
#include "latency/ping.h"
#include "states/app_state.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <filesystem>

namespace orvik {
namespace {

constexpr int kPingIntervalMs = 30000;
constexpr int kInterfacePollMs = 600;
// The engine opens its interface a few tens of milliseconds after it starts: for the first
// second the library is asked every few milliseconds (a cheap query), so that the connect does
// not sit out a whole interval once the interface is there.
constexpr int kInterfaceQuickPollMs = 4;
constexpr int kInterfaceQuickPollingMs = 1000;
constexpr quint16 kProxyPort = 12678;
const QString kAlreadyExists =
    QStringLiteral("configure tun interface: Cannot create a file when that file already exists");

// Until the engine's local proxy listener accepts connections (it opens it a little after the
// process starts), the engine has gone, or a few seconds have passed: the first connection
// check then goes through the engine instead of being refused and waiting a full interval.
QCoro::Task<> waitForListener(QPointer<AppState> state, quint16 port) {
    QElapsedTimer waited;
    waited.start();
    while (state && state->tunnel() && state->tunnel()->isRunning() && waited.elapsed() < 3000) {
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
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size() || !file.flush())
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

} // namespace

KeyCardNewState::KeyCardNewState(AppState& state, std::shared_ptr<VpnKey> vpnKey, QObject* parent)
    : QObject(parent), appState(state), key(std::move(vpnKey)),
      connectionCheck(key, [this] { return appState.tunnelMode; }) {
    QObject::connect(&connectionCheck, &ConnectionCheck::statusChanged, this,
                     &KeyCardNewState::changed);
}

KeyCardNewState::~KeyCardNewState() = default;

void KeyCardNewState::showError(const QString& text) {
    if (onScreen)
        dialogs().showErrorDialog(text);
}

void KeyCardNewState::setStatus(ConnectStatus status) {
    key->status = status;
    emit changed();
}

std::shared_ptr<VlessStatic> KeyCardNewState::activeLocation() const {
    return key->isAuto().value() ? key->currentAutoVlessStatic.value()
                                 : key->currentVlessStatic.value();
}

QCoro::Task<> KeyCardNewState::connect() {
    ++connectGeneration_;
    const ResumeGuard guard(this, &connectGeneration_);
    appState.disconnect();
    setStatus(ConnectStatus::processing);
    if (key->vpnKeyType() == VpnKeyType::errorType) {
        showError(QStringLiteral("Error: invalid key Type"));
        appState.disconnect();
        co_return;
    }
    if (!VpnKey::checkIsOrvik(key->access)) {
        const auto answer = co_await dialogs().showAlienKeyDialog();
        if (guard.gone())
            co_return;
        if (answer != true) {
            appState.disconnect();
            co_return;
        }
    }
    if (key->vpnKeyType() == VpnKeyType::vless)
        fireAndForget(connectVlessWindows(), "the VLESS connect");
    else
        fireAndForget(connectOutlineWindows(), "the Outline connect");
}

QCoro::Task<> KeyCardNewState::connectVlessWindows() {
    Log::log(QStringLiteral("Start connection vless ") + key->title + QStringLiteral(" windows"));
    const auto location = activeLocation();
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
        appState.disconnect();
        co_return;
    }
    QString document;
    const ConnectMode mode = appState.connectMode; // the document's mode is the tunnel's
    try {
        document = mode == ConnectMode::vpn
                       ? GetConfig::vless(*location, appState.isDnsHidden, key->sni)
                       : GetConfig::vlessProxy(*location);
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Vless configuration generation error: ") +
                 QString::fromUtf8(error.what()));
        showError(QStringLiteral("Vless configuration generation error."));
        appState.disconnect();
        co_return;
    }
    co_await startTunnel(document, mode, location);
}

QCoro::Task<> KeyCardNewState::connectOutlineWindows() {
    const ResumeGuard guard(this, &connectGeneration_);
    Log::log(QStringLiteral("Start connection outline ") + key->title + QStringLiteral(" windows"));
    if (key->vpnKeyType() == VpnKeyType::outlineStatic) {
        auto params = VpnKey::getOutlineStaticConnectionParams(key->access);
        if (!params) {
            const QString text = QStringLiteral("Static Outline key \"") + key->title +
                                 QStringLiteral("\" parsing error.");
            Log::log(text);
            showError(text);
            appState.disconnect();
            co_return;
        }
        key->outlineParams = *params;
    } else {
        const auto answer = co_await VpnKey::getOutlineDynamicConnectionParams(key->access);
        if (guard.gone() || isDisconnected())
            co_return;
        if (const int* status = std::get_if<int>(&answer)) {
            appState.disconnect();
            paramsStatus = *status;
            emit changed();
            co_return;
        }
        const auto* params = std::get_if<OutlineConnectionParams>(&answer);
        if (!params) {
            const QString text = QStringLiteral("Dynamic Outline key \"") + key->title +
                                 QStringLiteral("\" getting params error.");
            Log::log(text);
            showError(text);
            appState.disconnect();
            co_return;
        }
        key->outlineParams = *params;
    }
    QString document;
    const ConnectMode mode = appState.connectMode; // the document's mode is the tunnel's
    try {
        document = mode == ConnectMode::vpn ? GetConfig::outline(*key, appState.isDnsHidden)
                                            : GetConfig::outlineProxy(*key);
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Outline configuration generation error: ") +
                 QString::fromUtf8(error.what()));
        showError(QStringLiteral("Outline configuration generation error."));
        appState.disconnect();
        co_return;
    }
    co_await startTunnel(document, mode, nullptr);
}

QCoro::Task<> KeyCardNewState::startTunnel(QString document, ConnectMode mode,
                                           std::shared_ptr<VlessStatic> directRouteTo) {
    const ResumeGuard guard(this, &connectGeneration_);
    // The engine in use takes the document in its own form (or is one the client refuses).
    EngineDocument forEngine = EngineInUse::prepare(document);
    if (!forEngine.error.isEmpty()) {
        Log::log(QStringLiteral("Engine document error: ") + forEngine.error);
        showError(forEngine.error);
        appState.disconnect();
        co_return;
    }
    document = std::move(forEngine.text);
    // The tunnel keeps the mode its document was made for; a mode chosen meanwhile applies to
    // the next connect. A connect that ends early disconnects, and the disconnect's switch-off
    // waits in the library for this switch to end.
    appState.tunnelMode = mode;
    std::optional<QCoro::Task<QString>> proxySwitch;
    if (mode == ConnectMode::proxy)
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
    } else {
        ready = co_await enableSystemProxy(std::move(*proxySwitch));
        if (guard.gone() || isDisconnected())
            co_return;
    }
    if (ready)
        runCheckConnection();
}

QCoro::Task<bool> KeyCardNewState::writeConfigWindows(QString text) {
    const QString error = replaceDocument(kConnectionDocument, text.toUtf8());
    if (!error.isEmpty()) {
        Log::log(QStringLiteral("Configuration writing error: ") + error);
        showError(QStringLiteral("Configuration writing error."));
        appState.disconnect();
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> KeyCardNewState::runSingBoxWindows() {
    const ResumeGuard guard(this, &connectGeneration_);
    if (co_await NetAdapters::getQuantityUnknowns() < 3)
        co_await NetAdapters::deleteUnknowns();
    if (guard.gone() || isDisconnected())
        co_return false;
    auto engine = std::make_unique<SingBoxProcess>();
    const QString startError = co_await engine->start(kConnectionDocument);
    if (guard.gone() || isDisconnected()) {
        // Given up while it started: it is nobody's tunnel.
        engine->kill();
        co_return false;
    }
    if (!startError.isEmpty()) {
        showError(QStringLiteral("Run sing box error: ") + startError);
        appState.disconnect();
        co_return false;
    }
    QString assigned;
    try {
        assigned = Dll::assignToJobObject(static_cast<qint32>(engine->processId()));
    } catch (const std::exception& error) {
        engine->kill();
        showError(QStringLiteral("Run sing box error: ") + QString::fromUtf8(error.what()));
        appState.disconnect();
        co_return false;
    }
    if (assigned.contains(QLatin1String("Error"))) {
        appState.disconnect();
        engine->kill();
        showError(assigned);
        co_return false;
    }
    QObject::connect(engine.get(), &SingBoxProcess::errorOutput, this,
                     [this](const QString& chunk) {
                         Log::log(QStringLiteral("Sing-box output: ") + chunk);
                         if (isDisconnected() || !chunk.contains(QLatin1String("FATAL")))
                             return;
                         if (chunk.contains(kAlreadyExists)) {
                             appState.disconnect();
                             fireAndForget(connect(), "the reconnect after a stale interface");
                             return;
                         }
                         showError(QStringLiteral("Sing box error: ") + chunk);
                         appState.disconnect();
                     });
    appState.setTunnel(std::move(engine));
    co_return true;
}

QCoro::Task<std::optional<int>> KeyCardNewState::getSingInterfaceWindows() {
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
        showError(QStringLiteral("Get sing interface: unknown error."));
        appState.disconnect();
        co_return std::nullopt;
    }
}

bool KeyCardNewState::finishLibraryResult(const QString& result, const QString& successLog) {
    if (result.contains(QLatin1String("Error"))) {
        Log::log(result);
        showError(result);
        appState.disconnect();
        return false;
    }
    if (result == QLatin1String("success")) {
        Log::log(successLog);
        return true;
    }
    Log::log(QStringLiteral("Unknown error setting redirect traffic: ") + result +
             QStringLiteral("."));
    showError(QStringLiteral("Unknown error setting redirect traffic: ") + result);
    appState.disconnect();
    return false;
}

bool KeyCardNewState::settingRedirectWindows(int index) {
    Log::log(QStringLiteral("Start setting redirect traffic."));
    QString result;
    try {
        result = Dll::redirectToTun(QString::number(index));
    } catch (const std::exception& error) {
        result = QStringLiteral("Error redirect traffic func: ") + QString::fromUtf8(error.what());
    }
    return finishLibraryResult(result, QStringLiteral("Setting redirect traffic."));
}

QCoro::Task<QString> KeyCardNewState::switchSystemProxyOn() {
    Log::log(QStringLiteral("Start enabling system proxy."));
    // The desktop's settings service and the record of the previous settings take a few
    // milliseconds, more on a busy disk: the switch runs on a thread of its own, beside the
    // document write and the engine's start-up, and the window stays responsive meanwhile.
    return offThread<QString>([] {
        try {
            return Dll::setSystemProxy(QStringLiteral("1"));
        } catch (const std::exception& error) {
            return QStringLiteral("Error enabling system proxy: ") +
                   QString::fromUtf8(error.what()) + QStringLiteral(".");
        }
    });
}

QCoro::Task<bool> KeyCardNewState::enableSystemProxy(QCoro::Task<QString> switched) {
    const ResumeGuard guard(this, &connectGeneration_);
    co_await waitForListener(QPointer<AppState>(&appState), kProxyPort);
    const QString result = co_await std::move(switched);
    if (guard.ownerGone())
        co_return false;
    if (guard.gone() || isDisconnected()) {
        // Given up while the switch ran. A newer connect of this key sets the proxy itself;
        // after a plain disconnect the switch may have come last, so it is undone.
        if (!guard.gone() && result == QLatin1String("success"))
            appState.disconnect();
        co_return false;
    }
    co_return finishLibraryResult(result, QStringLiteral("System proxy enable."));
}

bool KeyCardNewState::enableDirectRoute(const VlessStatic& vlessStatic) {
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
        showError(text);
        appState.disconnect();
        return false;
    }
    return true;
}

void KeyCardNewState::runCheckConnection() {
    connectionCheck.run();
}

QCoro::Task<> KeyCardNewState::initConnectionParams() {
    const ResumeGuard guard(this);
    key->paramsRequested = true;
    paramsStatus.reset();
    pingTimer.reset();
    emit changed();
    switch (key->vpnKeyType()) {
    case VpnKeyType::outlineStatic: {
        auto params = VpnKey::getOutlineStaticConnectionParams(key->access);
        if (!params) {
            showError(QStringLiteral("Static Outline key \"") + key->title +
                      QStringLiteral("\" parsing error"));
            co_return;
        }
        key->outlineParams = *params;
        paramsStatus = 200;
        emit changed();
        co_return;
    }
    case VpnKeyType::outlineDynamic: {
        const auto answer = co_await VpnKey::getOutlineDynamicConnectionParams(key->access);
        if (guard.ownerGone())
            co_return;
        const int* status = std::get_if<int>(&answer);
        paramsStatus = status ? *status : 200;
        // Kept for what needs them before a connect (the command-line tool's document and
        // address); a connect fetches them again.
        if (const auto* params = std::get_if<OutlineConnectionParams>(&answer))
            key->outlineParams = *params;
        emit changed();
        co_return;
    }
    case VpnKeyType::vless: {
        const auto answer = co_await VpnKey::getVlessConnectionParams(key, key->access);
        if (guard.ownerGone())
            co_return;
        if (const auto* locations = std::get_if<VlessStaticList>(&answer)) {
            // Named before the key shows them; each location logs its address, so a
            // subscription of thousands is named in slices between which the window runs.
            const VlessStaticList named = *locations;
            co_await inSlices(named.size(), [&named](qsizetype i) {
                named[i]->getLocation();
                named[i]->getTitle();
                named[i]->getAddressPort();
            });
            if (guard.ownerGone())
                co_return;
            key->vlessStatics = named;
            paramsStatus = 200;
            LocationChoice::restoreCurrentVlessStatic(*key);
            appState.updateVpnKeys();
            emit changed();
            fireAndForget(Ping::getPing(key), "the latency measurement");
            pingTimer = std::make_unique<QTimer>();
            QObject::connect(pingTimer.get(), &QTimer::timeout, this, [this] {
                fireAndForget(Ping::getPing(key), "the latency measurement");
            });
            pingTimer->start(kPingIntervalMs);
        } else if (const int* status = std::get_if<int>(&answer)) {
            paramsStatus = *status;
            emit changed();
        } else if (onScreen) {
            paramsStatus = -1;
            emit changed();
            showError(QStringLiteral("Vless key \"") + key->title +
                      QStringLiteral("\" getting params error"));
        }
        co_return;
    }
    case VpnKeyType::errorType:
        co_return;
    }
}

} // namespace orvik
