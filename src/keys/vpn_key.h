// One VPN key the user keeps: a title and the access string, with what the client learns about
// the key while it runs.
#pragma once

#include "ground/observable.h"
#include "ground/result.h"
#include "keys/fetch_result.h"
#include "keys/outline_params.h"
#include "keys/vless_static.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace orvik {

enum class VpnKeyType { errorType, outlineStatic, outlineDynamic, vless };

enum class ConnectStatus { disconnected, processing, connected };

// ARGB colour of the key card's status square.
quint32 statusColor(ConnectStatus status);
QString buttonTextKey(ConnectStatus status);

VpnKeyType getVpnKeyType(const QString& access);

class VpnKey {
public:
    VpnKey(QString access, QString title, std::optional<QString> initIsAuto = std::nullopt,
           std::optional<QString> initCurrentVlessStaticTitle = std::nullopt,
           std::optional<QString> sni = std::nullopt);
    VpnKey(const VpnKey&) = delete;
    VpnKey& operator=(const VpnKey&) = delete;
    ~VpnKey();

    // Fails for an entry that is not a valid stored key, saying which member is wrong.
    static Result<std::shared_ptr<VpnKey>> fromJson(const nlohmann::ordered_json& object);
    nlohmann::ordered_json toJson() const;

    // Service's own key? Plain substring tests against the class-wide lists.
    static bool checkIsOrvik(const QString& access);
    // Whether the access string gives a usable key (fetching it where needed); never fails.
    static QCoro::Task<bool> validate(QString access);

    // The locations of a subscription; key: the owner of the locations (none when validating).
    static QCoro::Task<VlessFetchResult> getVlessConnectionParams(std::shared_ptr<VpnKey> key,
                                                                  QString access);
    static QCoro::Task<OutlineFetchResult> getOutlineDynamicConnectionParams(QString access);
    static std::optional<OutlineConnectionParams>
    getOutlineStaticConnectionParams(const QString& access);
    // Largest answer bodies the fetches read; a larger body ends the fetch with its error text.
    // The answers' parsers on their own (the fetches use them after the request): a
    // subscription body with status 200, and a dynamic Outline key's body with status 200.
    static VlessFetchResult parseVlessSubscription(std::shared_ptr<VpnKey> key,
                                                   const QByteArray& body);
    static OutlineFetchResult parseOutlineDynamicAnswer(const QByteArray& body);
    // The subscription body's parser as the fetch runs it: the same result and log lines, with
    // the decoding beside the event loop and the locations made in slices between which the
    // loop runs.
    static QCoro::Task<VlessFetchResult> parseVlessSubscriptionInSlices(std::shared_ptr<VpnKey> key,
                                                                        QByteArray body);

    static constexpr qint64 kSubscriptionMaxBytes = 4 * 1024 * 1024;
    static constexpr qint64 kOutlineAnswerMaxBytes = 64 * 1024;

    QString title;
    QString access;
    std::optional<QString> initIsAuto;
    std::optional<QString> initCurrentVlessStaticTitle;
    std::optional<QString> sni;
    bool paramsRequested = false;
    std::optional<OutlineConnectionParams> outlineParams;
    std::optional<VlessStaticList> vlessStatics;
    Observable<std::shared_ptr<VlessStatic>> currentVlessStatic;
    Observable<std::shared_ptr<VlessStatic>> currentAutoVlessStatic;
    ConnectStatus status = ConnectStatus::disconnected;

    VpnKeyType vpnKeyType();
    Observable<bool>& isAuto();

    // Shared by all keys; filled when the service's lists arrive.
    static QStringList allowedDomains;
    static QStringList allowedIPs;

private:
    std::optional<VpnKeyType> type_;
    std::unique_ptr<Observable<bool>> isAuto_;
};

using VpnKeyList = QList<std::shared_ptr<VpnKey>>;

} // namespace orvik
