/*
 * Holds the free helpers that classify an access string and style a connection status, plus
 * VpnKey's lazily made state and its storage to and from JSON. A key's type and its isAuto
 * observable are built on first use, from access and from the stored initIsAuto text. fromJson
 * reads the five stored text members and fails with a message naming the wrong one; toJson writes
 * them back, taking initIsAuto from the observable once it exists. checkIsOrvik tests access
 * strings against the class-wide allowedDomains and allowedIPs lists.
 */
#include "keys/vpn_key.h"

#include <QRegularExpression>

namespace orvik {

// Empty until assigned; while either list is empty, checkIsOrvik accepts every access string.
QStringList VpnKey::allowedDomains;
QStringList VpnKey::allowedIPs;

quint32 statusColor(ConnectStatus status) {
    switch (status) {
    case ConnectStatus::disconnected:
        // Opaque ARGB values; a status outside the three enumerators falls through to 0.
        return 0xFFFF0000;
    case ConnectStatus::processing:
        return 0xFFFFBB00;
    case ConnectStatus::connected:
        return 0xFF2FFF82;
    }
    return 0;
}

QString buttonTextKey(ConnectStatus status) {
    // Every status but disconnected, processing included, gives "disconnect".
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
    // Computed once and cached, so later changes to access do not change the type.
    if (!type_)
        type_ = getVpnKeyType(access);
    return *type_;
}

Observable<bool>& VpnKey::isAuto() {
    // Created on the first call; only the exact text "true" turns it on, so an absent initIsAuto
    // means false.
    if (!isAuto_)
        isAuto_ = std::make_unique<Observable<bool>>(initIsAuto == QStringLiteral("true"));
    return *isAuto_;
}

namespace {

Result<QString> requiredText(const nlohmann::ordered_json& object, const char* name) {
    auto it = object.find(name);
    // A missing member or one of another JSON type fails; an empty string is accepted.
    if (it == object.end() || !it->is_string())
        return Result<QString>::failure(
            QStringLiteral("stored key has no text \"%1\"").arg(QLatin1String(name)));
    return QString::fromStdString(it->get<std::string>());
}

Result<std::optional<QString>> optionalText(const nlohmann::ordered_json& object,
                                            const char* name) {
    auto it = object.find(name);
    // Missing and null both read as an absent value; any other non-string type fails.
    if (it == object.end() || it->is_null())
        return std::optional<QString>();
    if (!it->is_string())
        return Result<std::optional<QString>>::failure(
            QStringLiteral("stored key member \"%1\" is neither text nor null")
                .arg(QLatin1String(name)));
    return std::optional<QString>(QString::fromStdString(it->get<std::string>()));
}

nlohmann::ordered_json textOrNull(const std::optional<QString>& value) {
    return value ? nlohmann::ordered_json(value->toStdString()) : nlohmann::ordered_json();
}

} // namespace

Result<std::shared_ptr<VpnKey>> VpnKey::fromJson(const nlohmann::ordered_json& object) {
    using Read = Result<std::shared_ptr<VpnKey>>;
    if (!object.is_object())
        return Read::failure(QStringLiteral("stored key is not an object"));
    // All five members are read before any check, and a non-empty firstError message ends the load
    // before a key is made.
    const Result<QString> access = requiredText(object, "access");
    const Result<QString> title = requiredText(object, "title");
    const Result<std::optional<QString>> initIsAuto = optionalText(object, "initIsAuto");
    const Result<std::optional<QString>> initCurrentVlessStaticTitle =
        optionalText(object, "initCurrentVlessStaticTitle");
    const Result<std::optional<QString>> sni = optionalText(object, "sni");
    if (const QString why = firstError(access, title, initIsAuto, initCurrentVlessStaticTitle, sni);
        !why.isEmpty())
        return Read::failure(why);
    return std::make_shared<VpnKey>(access.value(), title.value(), initIsAuto.value(),
                                    initCurrentVlessStaticTitle.value(), sni.value());
}

nlohmann::ordered_json VpnKey::toJson() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["title"] = title.toStdString();
    object["access"] = access.toStdString();
    // Once isAuto() has been called, its live value is written; otherwise the stored text, so an
    // absent or unrecognised value is written as "false".
    const bool autoOn = isAuto_ ? isAuto_->value() : initIsAuto == QStringLiteral("true");
    object["initIsAuto"] = autoOn ? "true" : "false";
    object["initCurrentVlessStaticTitle"] = textOrNull(initCurrentVlessStaticTitle);
    object["sni"] = textOrNull(sni);
    return object;
}

bool VpnKey::checkIsOrvik(const QString& accessText) {
    // Either list being empty accepts every string, e.g. before the lists have been filled.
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
