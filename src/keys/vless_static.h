// One location of a VLESS key: its "vless://" link and the fields parsed from it.
#pragma once

#include "ground/observable.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace orvik {

class VpnKey;

// The countries recognised in a link's fragment, in recognition order.
enum class VlessLocationNew {
    russia,
    turkey,
    usa,
    netherlands,
    austria,
    france,
    germany,
    armenia,
    finland,
    sweden,
    india,
    poland,
    ukraine,
    japan,
    switzerland,
    estonia,
    italy,
    kazakhstan,
    latvia,
    argentina,
    norway,
    spain,
    brazil,
    israel,
    singapore,
    unitedKingdom,
    canada,
    hongKong,
    bulgaria,
    albania,
    belgium,
    lithuania,
    afghanistan,
    algeria,
    andorra,
    angola,
    australia,
    azerbaijan,
    bangladesh,
    belarus,
    denmark,
    georgia,
    greece,
    kyrgyzstan,
    mexico,
    moldova,
    romania,
    serbia,
    croatia,
    southKorea,
    thailand,
    uae,
    slovakia,
    slovenia,
    luxembourg,
    portugal,
    ireland,
    southAfrica,
    belize,
    chile,
    china,
    colombia,
    cyprus,
    czechRepublic,
    ecuador,
    hungary,
    iceland,
    indonesia,
    liechtenstein,
    malaysia,
    malta,
    monaco,
    montenegro,
    newZealand,
    pakistan,
    panama,
    peru,
    philippines,
    qatar,
    sanMarino,
    tajikistan,
    uzbekistan,
    vietnam
};

// All values in table order.
const QList<VlessLocationNew>& allVlessLocations();
QString countryName(VlessLocationNew location);
QString flagPath(VlessLocationNew location);
QString flagCirclePath(VlessLocationNew location);

class VlessStatic {
public:
    VlessStatic(QString link, std::weak_ptr<VpnKey> vpnKey = {});
    VlessStatic(const VlessStatic&) = delete;
    VlessStatic& operator=(const VlessStatic&) = delete;

    std::weak_ptr<VpnKey> vpnKey; // the owning key, absent for validation
    QString link;
    std::optional<VlessLocationNew> location;
    std::optional<QString> title;
    std::optional<QString> server;
    std::optional<int> serverPort;
    Observable<std::optional<int>> ping;
    std::optional<QString> uuid;
    std::optional<QString> serverName;
    std::optional<QString> publicKey;
    std::optional<QString> shortId;
    std::optional<QString> fingerprint;
    std::optional<QString> flow;

    // Parsers: each sets its field(s) and logs; none fails towards its caller.
    void getUuid();
    void getServerName();
    void getPublicKey();
    void getShortId();
    void getFingerprint();
    void getFlow();
    void getAddressPort();
    // The six connection parameters, in order: uuid, server name, public key, short id,
    // fingerprint, flow.
    void parseConnectionParams();
    void getLocation();
    void getTitle();

    // The link as log lines may show it: from its first "@" on, so without the user id (the
    // whole link when it has none).
    static QString linkForLog(const QString& link);
    // text with every occurrence of the link's user id replaced by "***".
    static QString hideUserId(const QString& link, QString text);

private:
    // The text after the first "#" (the whole link when it has none).
    QString fragment() const;
};

using VlessStaticList = QList<std::shared_ptr<VlessStatic>>;

} // namespace orvik
