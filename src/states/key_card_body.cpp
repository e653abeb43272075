/*
 * Turns a key and its parameter status into the texts and body kind a key card draws, reading only
 * the key's members and the locale table; nothing here assigns to the key.
 */
#include "states/key_card_body.h"

namespace orvik {
namespace {

// The location a connection uses: the automatic choice in automatic mode, the user's choice
// otherwise; null when that choice is not made.
std::shared_ptr<VlessStatic> activeLocation(VpnKey& key) {
    return key.isAuto().value() ? key.currentAutoVlessStatic.value()
                                : key.currentVlessStatic.value();
}

// A missing part stays empty around the colon: no port gives "host:", no host gives ":443".
QString hostPort(const std::optional<QString>& host, const std::optional<int>& port) {
    return host.value_or(QString()) + QLatin1Char(':') +
           (port ? QString::number(*port) : QString());
}

QString hostPort(const OutlineConnectionParams& params) {
    return params.server + QLatin1Char(':') + QString::number(params.serverPort);
}

} // namespace

KeyCardBody KeyCardBody::of(const std::optional<int>& paramsStatus, const VpnKey& key,
                            const LocaleCustom& texts) {
    KeyCardBody body;
    // No status yet: the default loading body, with empty texts.
    if (!paramsStatus)
        return body;
    switch (*paramsStatus) {
    case 200:
        body.kind = Kind::ready;
        body.buttonText = texts.text(buttonTextKey(key.status));
        break;
    case 400:
    case 425:
        body.kind = Kind::retry;
        body.message = texts.text(*paramsStatus == 400 ? QStringLiteral("status400")
                                                       : QStringLiteral("status425"));
        body.buttonText = texts.text(QStringLiteral("update"));
        break;
    case 402:
        body.kind = Kind::unpaid;
        body.message = texts.text(QStringLiteral("status402"));
        body.buttonText = texts.text(QStringLiteral("renew"));
        break;
    default:
        body.kind = Kind::failed;
        body.message = texts.text(QStringLiteral("error")) + QStringLiteral(": ") +
                       (*paramsStatus == -1 ? texts.text(QStringLiteral("checkConnection"))
                                            : QString::number(*paramsStatus));
        body.buttonText = texts.text(QStringLiteral("update"));
        break;
    }
    return body;
}

QString keyCardStatusLine(VpnKey& key) {
    switch (key.vpnKeyType()) {
    case VpnKeyType::outlineStatic:
        return key.outlineParams ? hostPort(*key.outlineParams) : QString();
    case VpnKeyType::outlineDynamic:
        // The address is shown only while connected; otherwise the fixed word.
        if (key.status == ConnectStatus::connected && key.outlineParams)
            return hostPort(*key.outlineParams);
        return QStringLiteral("dynamic");
    case VpnKeyType::vless: {
        if (!key.vlessStatics)
            return QStringLiteral("receiving data...");
        // Automatic mode before the delays chose a location.
        if (key.isAuto().value() && !key.currentAutoVlessStatic.value())
            return QStringLiteral("auto-locate: pinging");
        const auto location = activeLocation(key);
        return location ? hostPort(location->server, location->serverPort) : QString();
    }
    case VpnKeyType::errorType:
        break;
    }
    return QString();
}

QString keyCardFlagCircle(VpnKey& key, const std::optional<int>& paramsStatus) {
    // An unset status is unequal to 200 as well, so a loading card has no flag.
    if (!key.vlessStatics || paramsStatus != 200)
        return QString();
    const auto location = activeLocation(key);
    if (!location || !location->location)
        return QString();
    return flagCirclePath(*location->location);
}

QString keyCardMaskText(const VpnKey& key, const LocaleCustom& texts) {
    return texts.text(QStringLiteral("mask")) + QStringLiteral(": ") +
           key.sni.value_or(QStringLiteral("not selected"));
}

bool keyCardShowsMask(VpnKey& key, const std::optional<int>& paramsStatus) {
    // Outline keys never show the bar; a VLESS key shows it only after a successful load put its
    // locations in place.
    return key.vpnKeyType() == VpnKeyType::vless && paramsStatus == 200 &&
           key.vlessStatics.has_value();
}

} // namespace orvik
