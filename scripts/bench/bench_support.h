// Small pieces the benchmark programs share.
#pragma once

#include "ground/dialogs.h"
#include "keys/vpn_key.h"
#include "states/app_state.h"
#include "vpn_test_servers.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace orvik::bench {

// Errors go to the console; every question is answered so that the run goes on.
class QuietDialogs final : public Dialogs {
public:
    void showErrorDialog(const QString& errorText) override {
        std::fprintf(stderr, "error: %s\n", qPrintable(errorText));
    }
    QCoro::Task<std::optional<bool>> showAlienKeyDialog() override { co_return true; }
    QCoro::Task<std::optional<bool>> showChangeConnectedKeyDialog() override { co_return false; }
};

inline double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

// Waits until the state has read the store, then sets the mode and gives it one key whose one
// location, also the chosen one, is the server's.
inline std::shared_ptr<VpnKey> oneLocationKey(AppState& state, ConnectMode mode,
                                              const test::VlessServer& server) {
    QCoro::waitFor([&]() -> QCoro::Task<> { co_await qCoro(&state, &AppState::loaded); }());
    state.connectMode = mode;
    auto key =
        std::make_shared<VpnKey>(QStringLiteral("https://127.0.0.1/sub"), QStringLiteral("Bench"));
    auto location = server.location(key);
    key->vlessStatics = VlessStaticList{location};
    key->currentVlessStatic.set(location);
    state.keys() = {key};
    return key;
}

} // namespace orvik::bench
