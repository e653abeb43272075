#include "keys/vless_static.h"

namespace orvik {

// Placeholder bodies; the parsers arrive with the keys work.
VlessStatic::VlessStatic(QString linkText, std::weak_ptr<VpnKey> key)
    : vpnKey(std::move(key)), link(std::move(linkText)) {}

void VlessStatic::getUuid() {}
void VlessStatic::getServerName() {}
void VlessStatic::getPublicKey() {}
void VlessStatic::getShortId() {}
void VlessStatic::getFingerprint() {}
void VlessStatic::getFlow() {}
void VlessStatic::getAddressPort() {}
void VlessStatic::getLocation() {}
void VlessStatic::getTitle() {}

const QList<VlessLocationNew>& allVlessLocations() {
    static const QList<VlessLocationNew> all;
    return all;
}
QString countryName(VlessLocationNew) {
    return {};
}
QString flagPath(VlessLocationNew) {
    return {};
}
QString flagCirclePath(VlessLocationNew) {
    return {};
}

} // namespace orvik
