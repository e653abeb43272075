#include "states/key_card_new_state.h"

#include "engine/tunnel.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "ground/dialogs.h"
#include "ground/log.h"
#include "ground/slices.h"
#include "latency/location_choice.h"
#include "latency/ping.h"
#include "states/app_state.h"

namespace orvik {
namespace {

int pingIntervalMs() {
    return Config::integer("pingIntervalMs", 30000);
}

} // namespace

KeyCardNewState::KeyCardNewState(AppState& state, std::shared_ptr<VpnKey> vpnKey, QObject* parent)
    : QObject(parent), appState(state), key(std::move(vpnKey)) {
    // The tunnel's steps and checks change the status of this card's key.
    QObject::connect(&appState.tunnel(), &Tunnel::statusChanged, this, &KeyCardNewState::changed);
}

KeyCardNewState::~KeyCardNewState() = default;

void KeyCardNewState::showError(const QString& text) {
    if (onScreen)
        dialogs().showErrorDialog(text);
}

std::shared_ptr<VlessStatic> KeyCardNewState::activeLocation() const {
    return key->isAuto().value() ? key->currentAutoVlessStatic.value()
                                 : key->currentVlessStatic.value();
}

QCoro::Task<> KeyCardNewState::connect() {
    const ResumeGuard guard(this);
    // Errors are shown while this card is on screen. (Made before the co_await: GCC 12 frees
    // temporaries of a co_await expression twice.)
    std::function<bool()> showErrors = [guard, this] { return !guard.ownerGone() && onScreen; };
    auto connecting = appState.tunnel().connect(key, std::move(showErrors));
    const auto status = co_await std::move(connecting);
    if (guard.gone() || !status)
        co_return;
    // A dynamic Outline key whose server answered with a status: the card shows it.
    paramsStatus = *status;
    emit changed();
}

void KeyCardNewState::runCheckConnection() {
    appState.tunnel().runCheckConnection(key);
}

ConnectionCheck* KeyCardNewState::connectionCheck() const {
    const Tunnel& tunnel = appState.tunnel();
    return tunnel.key() == key ? tunnel.connectionCheck() : nullptr;
}

QCoro::Task<std::optional<int>> loadConnectionParams(AppState& appState,
                                                     std::shared_ptr<VpnKey> key) {
    switch (key->vpnKeyType()) {
    case VpnKeyType::outlineStatic: {
        auto params = VpnKey::getOutlineStaticConnectionParams(key->access);
        if (!params)
            co_return std::nullopt;
        key->outlineParams = *params;
        co_return 200;
    }
    case VpnKeyType::outlineDynamic: {
        const auto answer = co_await VpnKey::getOutlineDynamicConnectionParams(key->access);
        // Kept for what needs them before a connect (the command-line tool's document and
        // address); a connect fetches them again.
        if (const auto* params = std::get_if<OutlineConnectionParams>(&answer))
            key->outlineParams = *params;
        const int* status = std::get_if<int>(&answer);
        co_return status ? *status : 200;
    }
    case VpnKeyType::vless: {
        const auto answer = co_await VpnKey::getVlessConnectionParams(key, key->access);
        if (const int* status = std::get_if<int>(&answer))
            co_return *status;
        const auto* locations = std::get_if<VlessStaticList>(&answer);
        if (!locations)
            co_return -1;
        // Named before the key shows them; each location logs its address, so a subscription
        // of thousands is named in slices between which the window runs.
        const VlessStaticList named = *locations;
        co_await inSlices(named.size(), [&named](qsizetype i) {
            named[i]->getLocation();
            named[i]->getTitle();
            named[i]->getAddressPort();
        });
        key->vlessStatics = named;
        LocationChoice::restoreCurrentVlessStatic(*key);
        appState.updateVpnKeys();
        co_return 200;
    }
    case VpnKeyType::errorType:
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

QCoro::Task<> KeyCardNewState::initConnectionParams() {
    const ResumeGuard guard(this);
    key->paramsRequested = true;
    paramsStatus.reset();
    pingTimer.reset();
    emit changed();
    const auto status = co_await loadConnectionParams(appState, key);
    if (guard.ownerGone())
        co_return;
    if (!status) {
        if (key->vpnKeyType() == VpnKeyType::outlineStatic)
            showError(QStringLiteral("Static Outline key \"") + key->title +
                      QStringLiteral("\" parsing error"));
        co_return;
    }
    if (*status == -1) {
        if (onScreen) {
            paramsStatus = -1;
            emit changed();
            showError(QStringLiteral("Vless key \"") + key->title +
                      QStringLiteral("\" getting params error"));
        }
        co_return;
    }
    paramsStatus = *status;
    emit changed();
    if (key->vpnKeyType() == VpnKeyType::vless && *status == 200) {
        fireAndForget(Ping::getPing(key), "the latency measurement");
        pingTimer = std::make_unique<QTimer>();
        QObject::connect(pingTimer.get(), &QTimer::timeout, this,
                         [this] { fireAndForget(Ping::getPing(key), "the latency measurement"); });
        pingTimer->start(pingIntervalMs());
    }
}

} // namespace orvik
