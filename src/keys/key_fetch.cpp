#include "keys/vpn_key.h"

namespace orvik {

// Placeholder bodies; the fetches arrive with the keys work.
QCoro::Task<bool> VpnKey::validate(QString) {
    co_return false;
}

QCoro::Task<VlessFetchResult> VpnKey::getVlessConnectionParams(std::shared_ptr<VpnKey>, QString) {
    co_return QStringLiteral("not implemented");
}

QCoro::Task<OutlineFetchResult> VpnKey::getOutlineDynamicConnectionParams(QString) {
    co_return QStringLiteral("not implemented");
}

std::optional<OutlineConnectionParams> VpnKey::getOutlineStaticConnectionParams(const QString&) {
    return std::nullopt;
}

} // namespace orvik
