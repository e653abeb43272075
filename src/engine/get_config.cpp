/*
 * Builds the engine documents the client runs, as compact JSON text. For a VLESS location or an
 * Outline key there is a tun VPN document and a local proxy document. The measurement document
 * holds one VLESS outbound per measurable location, with a local mixed inbound and a local API.
 * ordered_json keeps members in insertion order, so each builder's order of assignments is the
 * order written out; that is why some builders take flags that only change member order. The
 * measurement path runs pingParts (fields and titles), then pingTags (unique tags), then
 * pingDocument, which pairs the two; ping chains them for one key.
 */
#include "engine/get_config.h"

#include "ground/config.h"
#include "keys/vless_static.h"
#include "keys/vpn_key.h"

#include <QCryptographicHash>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace orvik {
namespace {

using Json = nlohmann::ordered_json;

// toStdString yields UTF-8, the encoding the JSON writer expects.
std::string text(const QString& value) {
    return value.toStdString();
}

// Indent -1 gives one compact line, and the replace handler substitutes invalid UTF-8 instead of
// throwing.
QString dump(const Json& document) {
    return QString::fromStdString(document.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json logBlock(const std::string& output) {
    Json log = Json::object();
    log["disabled"] = false;
    log["level"] = "info";
    log["output"] = output;
    log["timestamp"] = true;
    return log;
}

Json connectionLog() {
    return logBlock("lib_win/sing-box.log");
}

// dnsHidden switches on auto_route and strict_route together; the plain VPN document writes both
// as false.
Json tunInbound(bool dnsHidden) {
    Json tun = Json::object();
    tun["tag"] = "all-in";
    tun["type"] = "tun";
    tun["interface_name"] = "OrvikVPN";
    tun["domain_strategy"] = "prefer_ipv4";
    tun["address"] = Json::array({"172.17.0.1/30"});
    tun["mtu"] = 1500;
    tun["stack"] = "system";
    tun["auto_route"] = dnsHidden;
    tun["strict_route"] = dnsHidden;
    tun["sniff"] = true;
    tun["sniff_override_destination"] = true;
    return tun;
}

// The loopback listener that hiddenRoute's first rule sends to the "dns-out" outbound.
Json dnsInbound() {
    Json dns = Json::object();
    dns["type"] = "direct";
    dns["tag"] = "dns-in";
    dns["listen"] = "127.0.0.1";
    dns["listen_port"] = 1053;
    return dns;
}

// Loopback only; pingDocument adds users when it has credentials.
Json mixedInbound(int port) {
    Json mixed = Json::object();
    mixed["type"] = "mixed";
    mixed["listen"] = "127.0.0.1";
    mixed["listen_port"] = port;
    return mixed;
}

// TLS is always on with both uTLS and REALITY, and insecure is always false.
Json vlessOutbound(const VlessOutboundFields& fields) {
    Json outbound = Json::object();
    outbound["tag"] = text(fields.tag);
    outbound["type"] = "vless";
    outbound["server"] = text(fields.server);
    outbound["server_port"] = fields.serverPort;
    outbound["uuid"] = text(fields.uuid);
    outbound["flow"] = text(fields.flow);
    Json utls = Json::object();
    utls["enabled"] = true;
    utls["fingerprint"] = text(fields.fingerprint);
    Json reality = Json::object();
    reality["enabled"] = true;
    reality["public_key"] = text(fields.publicKey);
    reality["short_id"] = text(fields.shortId);
    Json tls = Json::object();
    tls["enabled"] = true;
    tls["insecure"] = false;
    tls["server_name"] = text(fields.serverName);
    tls["utls"] = utls;
    tls["reality"] = reality;
    outbound["tls"] = tls;
    return outbound;
}

// Missing optional fields become empty text or port 0; the measurement path filters such locations
// through measurable first.
VlessOutboundFields fieldsOf(const VlessStatic& location, const QString& tag,
                             const QString& serverName) {
    VlessOutboundFields fields;
    fields.tag = tag;
    fields.server = location.server.value_or(QString());
    fields.serverPort = location.serverPort.value_or(0);
    fields.uuid = location.uuid.value_or(QString());
    fields.flow = location.flow.value_or(QString());
    fields.fingerprint = location.fingerprint.value_or(QString());
    fields.publicKey = location.publicKey.value_or(QString());
    fields.shortId = location.shortId.value_or(QString());
    fields.serverName = serverName;
    return fields;
}

Json vlessOutbound(const VlessStatic& location, const QString& tag, const QString& serverName) {
    return vlessOutbound(fieldsOf(location, tag, serverName));
}

Json tagged(const char* tag, const char* type) {
    Json outbound = Json::object();
    outbound["tag"] = tag;
    outbound["type"] = type;
    return outbound;
}

Json directOutbound() {
    return tagged("direct", "direct");
}

Json dnsOutbound() {
    return tagged("dns-out", "dns");
}

// A null tag leaves the server untagged, which is how the plain VPN documents list theirs.
Json server(const char* tag, const char* address) {
    Json entry = Json::object();
    if (tag)
        entry["tag"] = tag;
    entry["address"] = address;
    return entry;
}

Json proxyDns() {
    Json dns = Json::object();
    dns["servers"] = Json::array({server("google", "8.8.8.8"), server("cloudflare", "1.1.1.1")});
    dns["strategy"] = "prefer_ipv4";
    return dns;
}

// Remote queries go through the given detour outbound and local ones go direct; "final" sends
// unmatched queries to the remote server.
Json hiddenDns(const char* detour) {
    Json remote = server("remote-dns", "udp://8.8.8.8");
    remote["detour"] = detour;
    remote["strategy"] = "prefer_ipv4";
    Json local = server("local-dns", "local");
    local["detour"] = "direct";
    local["strategy"] = "prefer_ipv4";
    Json dns = Json::object();
    dns["servers"] = Json::array({remote, local});
    dns["final"] = "remote-dns";
    dns["independent_cache"] = true;
    return dns;
}

Json rule(const char* firstName, const Json& firstValue, const char* secondName,
          const Json& secondValue) {
    Json entry = Json::object();
    entry[firstName] = firstValue;
    entry[secondName] = secondValue;
    return entry;
}

Json hiddenRoute(const char* outbound) {
    Json route = Json::object();
    route["auto_detect_interface"] = true;
    // The three DNS rules stand before the catch-all network rule, so DNS traffic reaches
    // "dns-out" before it can match the tunnel outbound.
    route["rules"] = Json::array({rule("inbound", "dns-in", "outbound", "dns-out"),
                                  rule("port", 53, "outbound", "dns-out"),
                                  rule("protocol", "dns", "outbound", "dns-out"),
                                  rule("network", "tcp,udp", "outbound", outbound)});
    // Traffic that no rule matches also takes the main outbound.
    route["final"] = outbound;
    return route;
}

Json plainRoute(const char* outbound) {
    Json route = Json::object();
    route["auto_detect_interface"] = true;
    // Unlike hiddenRoute, this route sets no final.
    route["rules"] = Json::array({rule("outbound", outbound, "network", "tcp,udp"),
                                  rule("outbound", outbound, "protocol", "dns")});
    return route;
}

Json proxyRoute() {
    Json route = Json::object();
    route["rules"] = Json::array();
    // Every connection goes to the outbound tagged "proxy", the tag that vlessProxy and
    // outlineProxy give their outbound.
    route["final"] = "proxy";
    return route;
}

Result<QString> noOutlineParams() {
    return Result<QString>::failure(
        QStringLiteral("the key's Outline connection parameters are not set"));
}

// The Shadowsocks outbound; the three Outline documents differ in member order and in
// whether "network" is present.
Json shadowsocksOutbound(const OutlineConnectionParams& params, const char* tag, bool tagFirst,
                         bool withNetwork) {
    Json outbound = Json::object();
    // tagFirst changes only the order in which the members are written.
    if (tagFirst) {
        outbound["tag"] = tag;
        outbound["type"] = "shadowsocks";
    } else {
        outbound["type"] = "shadowsocks";
        outbound["tag"] = tag;
    }
    outbound["server"] = text(params.server);
    outbound["server_port"] = params.serverPort;
    outbound["method"] = text(params.method);
    outbound["password"] = text(params.password);
    outbound["plugin"] = "";
    outbound["plugin_opts"] = "";
    // "network":"tcp" is written only when withNetwork is set.
    if (withNetwork)
        outbound["network"] = "tcp";
    outbound["udp_over_tcp"] = false;
    outbound["multiplex"] = Json::object();
    return outbound;
}

Json vpnDocument(const Json& mainOutbound, const char* outboundTag, bool dnsHidden,
                 const Json& plainDns) {
    Json document = Json::object();
    document["log"] = connectionLog();
    // The hidden form adds the DNS inbound and the dns outbound and routes DNS through the main
    // outbound; the plain form takes the caller's DNS block as it is.
    if (dnsHidden) {
        document["inbounds"] = Json::array({tunInbound(true), dnsInbound()});
        document["outbounds"] = Json::array({mainOutbound, directOutbound(), dnsOutbound()});
        document["dns"] = hiddenDns(outboundTag);
        document["route"] = hiddenRoute(outboundTag);
    } else {
        document["inbounds"] = Json::array({tunInbound(false)});
        document["outbounds"] = Json::array({mainOutbound, directOutbound()});
        document["dns"] = plainDns;
        document["route"] = plainRoute(outboundTag);
    }
    return document;
}

Json proxyDocument(const Json& outbound) {
    Json document = Json::object();
    document["log"] = connectionLog();
    document["dns"] = proxyDns();
    // The proxy documents listen on a fixed port, 12678.
    document["inbounds"] = Json::array({mixedInbound(12678)});
    document["outbounds"] = Json::array({outbound});
    document["route"] = proxyRoute();
    return document;
}

// Whether a location gets an outbound in the measurement document. A location the engine would
// refuse (a port out of range) would spoil the whole document, so it is left out like one
// without a user id.
bool measurable(const VlessStatic& location) {
    // A title is required because measurement tags are made from it.
    return location.title && location.server && location.hasUsablePort() && location.uuid;
}

} // namespace

QString GetConfig::vless(const VlessStatic& vlessStatic, bool dnsHidden,
                         const std::optional<QString>& sni) {
    // The caller's SNI replaces the location's server name only when DNS is not hidden; a missing
    // name becomes empty text.
    const QString serverName =
        !dnsHidden && sni ? *sni : vlessStatic.serverName.value_or(QString());
    const Json outbound = vlessOutbound(vlessStatic, QStringLiteral("proxy-out"), serverName);
    Json plainDns = Json::object();
    // The VLESS plain DNS server has no detour, while outline's goes through "ss-out".
    plainDns["servers"] = Json::array({server(nullptr, "8.8.8.8")});
    return dump(vpnDocument(outbound, "proxy-out", dnsHidden, plainDns));
}

QString GetConfig::vlessProxy(const VlessStatic& vlessStatic) {
    return dump(proxyDocument(vlessOutbound(vlessStatic, QStringLiteral("proxy"),
                                            vlessStatic.serverName.value_or(QString()))));
}

Result<QString> GetConfig::outline(const VpnKey& key, bool dnsHidden) {
    if (!key.outlineParams)
        return noOutlineParams();
    // "network" is written only in the plain document, since withNetwork is !dnsHidden.
    const Json outbound = shadowsocksOutbound(*key.outlineParams, "ss-out", false, !dnsHidden);
    Json plainServer = server(nullptr, "8.8.8.8");
    plainServer["detour"] = "ss-out";
    Json plainDns = Json::object();
    plainDns["servers"] = Json::array({plainServer});
    return dump(vpnDocument(outbound, "ss-out", dnsHidden, plainDns));
}

Result<QString> GetConfig::outlineProxy(const VpnKey& key) {
    if (!key.outlineParams)
        return noOutlineParams();
    // The Outline proxy document puts the tag first and includes "network".
    return dump(proxyDocument(shadowsocksOutbound(*key.outlineParams, "proxy", true, true)));
}

QString GetConfig::ping(const VpnKey& key, int apiPort, int mixedPort) {
    return QString::fromStdString(pingDocument(pingParts(key, apiPort, mixedPort)));
}

PingDocumentParts GetConfig::pingParts(const VpnKey& key, int apiPort, int mixedPort) {
    PingDocumentParts parts;
    // The log goes under lib_win, in a file named from the key's title through pingLogFileName.
    parts.logOutput = text(QStringLiteral("lib_win/") + pingLogFileName(key.title));
    if (key.vlessStatics) {
        const VlessStaticList& locations = *key.vlessStatics;
        parts.titles.reserve(locations.size());
        parts.outbounds.reserve(size_t(locations.size()));
        for (const auto& location : locations) {
            // An unmeasurable location keeps its place in titles as nothing but gets no outbound,
            // so outbounds line up with the titles that are set.
            if (!measurable(*location)) {
                parts.titles << std::nullopt;
                continue;
            }
            parts.titles << location->title;
            // The tag stays empty here; pingDocument fills it from pingTags.
            parts.outbounds.push_back(
                fieldsOf(*location, QString(), location->serverName.value_or(QString())));
        }
    }
    parts.apiPort = apiPort;
    parts.mixedPort = mixedPort;
    parts.secret = text(Config::string("clashApiSecret"));
    return parts;
}

std::string GetConfig::pingDocument(const PingDocumentParts& parts,
                                    QList<std::optional<QString>>* tags) {
    // pingTags returns nothing exactly where the title is nothing, so the next outbound pairs with
    // the next tag that is set: titles [A, nothing, A] give tags [A, nothing, "A #2"], so outbound
    // 0 is tagged A and outbound 1 is tagged "A #2".
    const QList<std::optional<QString>> tagList = pingTags(parts.titles);
    Json outbounds = Json::array();
    size_t next = 0;
    for (const auto& tag : tagList) {
        // The bound on next keeps a parts value with fewer outbounds than set titles from reading
        // past the list.
        if (!tag || next >= parts.outbounds.size())
            continue;
        VlessOutboundFields fields = parts.outbounds[next++];
        fields.tag = *tag;
        outbounds.push_back(vlessOutbound(fields));
    }
    // The tags are handed back so the caller can map measurement results to locations by position.
    if (tags)
        *tags = tagList;
    Json direct = Json::object();
    direct["type"] = "direct";
    direct["tag"] = "direct";
    // "direct" comes after the location outbounds; pingTags reserves the name, so no location
    // takes it.
    outbounds.push_back(direct);

    Json ownProcess = Json::object();
    // The client's own processes are routed direct.
    ownProcess["process_name"] =
        Json::array({"Orvik VPN.exe", "Orvik VPN", "orvik_vpn_app.exe", "orvik_vpn_app"});
    ownProcess["outbound"] = "direct";
    Json route = Json::object();
    route["rules"] = Json::array({ownProcess});
    route["auto_detect_interface"] = true;

    Json clashApi = Json::object();
    clashApi["external_controller"] = "127.0.0.1:" + std::to_string(parts.apiPort);
    clashApi["secret"] = parts.secret;
    Json experimental = Json::object();
    experimental["clash_api"] = clashApi;

    Json document = Json::object();
    document["log"] = logBlock(parts.logOutput);
    document["dns"] = proxyDns();
    Json inbound = mixedInbound(parts.mixedPort);
    // Without a user name the mixed inbound takes no credentials.
    if (!parts.mixedUser.empty()) {
        Json user = Json::object();
        user["username"] = parts.mixedUser;
        user["password"] = parts.mixedPassword;
        inbound["users"] = Json::array({user});
    }
    document["inbounds"] = Json::array({inbound});
    document["outbounds"] = outbounds;
    document["route"] = route;
    document["experimental"] = experimental;
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// This overload uses the same measurable test as pingParts, so its tags match the tags
// pingDocument assigns.
QList<std::optional<QString>>
GetConfig::pingTags(const QList<std::shared_ptr<VlessStatic>>& locations) {
    QList<std::optional<QString>> titles;
    titles.reserve(locations.size());
    for (const auto& location : locations)
        titles << (measurable(*location) ? location->title : std::nullopt);
    return pingTags(titles);
}

// Duplicate or empty titles get " #n" suffixes: titles ["A", "A", "A", ""] give "A", "A #2", "A
// #3" and " #2", and a title "direct" becomes "direct #2".
QList<std::optional<QString>> GetConfig::pingTags(const QList<std::optional<QString>>& titles) {
    QList<std::optional<QString>> tags;
    tags.reserve(titles.size());
    QSet<QString> taken{QStringLiteral("direct")};
    taken.reserve(titles.size() + 1);
    // Per title, the number to try first: every tag below it is taken already, and tags are
    // never given back, so many locations of one title do not each count up from 2.
    QHash<QString, int> nextNumber;
    for (const auto& title : titles) {
        if (!title) {
            tags << std::nullopt;
            continue;
        }
        QString tag = *title;
        if (tag.isEmpty() || taken.contains(tag)) {
            int& n = nextNumber[*title];
            // Numbering starts at 2; a suffixed name that is already taken, such as a literal
            // title "A #2", is skipped, so the next free number is used.
            n = std::max(n, 2);
            do
                tag = *title + QStringLiteral(" #") + QString::number(n++);
            while (taken.contains(tag));
        }
        taken.insert(tag);
        tags << tag;
    }
    return tags;
}

// Replaces control characters and the characters in refused with '_', then turns ".." into "__":
// "a/b..c" becomes "a_b__c".
QString GetConfig::fileNameForm(const QString& title) {
    static const QString refused = QStringLiteral("<>:\"/\\|?*");
    QString safe;
    safe.reserve(title.size());
    for (const QChar c : title) {
        const bool control = c.category() == QChar::Other_Control;
        safe += control || refused.contains(c) ? QChar(u'_') : c;
    }
    safe.replace(QStringLiteral(".."), QStringLiteral("__"));
    return safe;
}

QString GetConfig::pingLogFileName(const QString& title) {
    const QString prefix = QStringLiteral("ping");
    const QString suffix = QStringLiteral(".log");
    const QString safe = fileNameForm(title);
    const QString whole = prefix + safe + suffix;
    // The limit is counted in UTF-8 bytes, not in characters.
    if (whole.toUtf8().size() <= kMaxFileNameBytes)
        return whole;
    // The mark is '~' followed by the first 8 hex digits of the SHA-256 of the original title, so
    // long titles that share a beginning still get different names.
    const QString mark =
        QLatin1Char('~') +
        QString::fromLatin1(
            QCryptographicHash::hash(title.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
    // The room is the byte budget left for the title part once the prefix, mark and suffix are
    // counted.
    const qsizetype room = kMaxFileNameBytes - (prefix + mark + suffix).toUtf8().size();
    // Whole characters only: a surrogate pair stays together.
    qsizetype end = 0;
    qsizetype bytes = 0;
    while (end < safe.size()) {
        // A high surrogate with a following unit is taken as a pair; a high surrogate in the last
        // position is taken alone.
        const qsizetype step = safe.at(end).isHighSurrogate() && end + 1 < safe.size() ? 2 : 1;
        const qsizetype size = safe.mid(end, step).toUtf8().size();
        if (bytes + size > room)
            break;
        bytes += size;
        end += step;
    }
    // The name is "ping", then the cut title, the mark and ".log", and it fits within the byte
    // limit.
    return prefix + safe.left(end) + mark + suffix;
}

} // namespace orvik
