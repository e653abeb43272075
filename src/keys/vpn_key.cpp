#include "keys/vpn_key.h"

#include <QRegularExpression>

namespace orvik {

QStringList VpnKey::allowedDomains;
QStringList VpnKey::allowedIPs;

quint32 statusColor(ConnectStatus status) {
    switch (status) {
    case ConnectStatus::disconnected:
        return 0xFFFF0000;
    case ConnectStatus::processing:
        return 0xFFFFBB00;
    case ConnectStatus::connected:
        return 0xFF2FFF82;
    }
    return 0;
}

QString buttonTextKey(ConnectStatus status) {
    return status == ConnectStatus::disconnected ? QStringLiteral("connect")
                                                 : QStringLiteral("disconnect");
}

VpnKeyType getVpnKeyType(const QString& access) {
    // "vless://" ends in "ss://", yet a bare VLESS link is no Outline key: only an "ss://" that
    // is not the tail of "vless://" counts.
    static const QRegularExpression staticOutline(QStringLiteral("(?<!vle)ss://"));
    if (access.contains(staticOutline))
        return VpnKeyType::outlineStatic;
    if (access.contains(QLatin1String("ssconf://")))
        return VpnKeyType::outlineDynamic;
    // A subscription address carries its token in the path: only one fetched over TLS counts.
    if (access.startsWith(QLatin1String("https://")))
        return VpnKeyType::vless;
    return VpnKeyType::errorType;
}

VpnKey::VpnKey(QString accessText, QString titleText, std::optional<QString> initIsAutoText,
               std::optional<QString> initCurrentTitle, std::optional<QString> sniName)
    : title(std::move(titleText)), access(std::move(accessText)),
      initIsAuto(std::move(initIsAutoText)),
      initCurrentVlessStaticTitle(std::move(initCurrentTitle)), sni(std::move(sniName)) {}

VpnKey::~VpnKey() = default;

VpnKeyType VpnKey::vpnKeyType() {
    if (!type_)
        type_ = getVpnKeyType(access);
    return *type_;
}

Observable<bool>& VpnKey::isAuto() {
    if (!isAuto_)
        isAuto_ = std::make_unique<Observable<bool>>(initIsAuto == QStringLiteral("true"));
    return *isAuto_;
}

namespace {

QString requiredText(const nlohmann::ordered_json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        throw KeyFormatError(std::string("stored key has no text \"") + name + "\"");
    return QString::fromStdString(it->get<std::string>());
}

std::optional<QString> optionalText(const nlohmann::ordered_json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw KeyFormatError(std::string("stored key member \"") + name +
                             "\" is neither text nor null");
    return QString::fromStdString(it->get<std::string>());
}

nlohmann::ordered_json textOrNull(const std::optional<QString>& value) {
    return value ? nlohmann::ordered_json(value->toStdString()) : nlohmann::ordered_json();
}

} // namespace

std::shared_ptr<VpnKey> VpnKey::fromJson(const nlohmann::ordered_json& object) {
    if (!object.is_object())
        throw KeyFormatError("stored key is not an object");
    return std::make_shared<VpnKey>(requiredText(object, "access"), requiredText(object, "title"),
                                    optionalText(object, "initIsAuto"),
                                    optionalText(object, "initCurrentVlessStaticTitle"),
                                    optionalText(object, "sni"));
}

nlohmann::ordered_json VpnKey::toJson() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["title"] = title.toStdString();
    object["access"] = access.toStdString();
    const bool autoOn = isAuto_ ? isAuto_->value() : initIsAuto == QStringLiteral("true");
    object["initIsAuto"] = autoOn ? "true" : "false";
    object["initCurrentVlessStaticTitle"] = textOrNull(initCurrentVlessStaticTitle);
    object["sni"] = textOrNull(sni);
    return object;
}

bool VpnKey::checkIsOrvik(const QString& accessText) {
    if (allowedDomains.isEmpty() || allowedIPs.isEmpty())
        return true;
    for (const QString& domain : allowedDomains)
        if (accessText.contains(domain))
            return true;
    for (const QString& ip : allowedIPs)
        if (accessText.startsWith(QLatin1String("ss://")) && accessText.contains(ip))
            return true;
    return false;
}

} // namespace orvik
