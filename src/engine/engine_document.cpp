#include "engine/engine_document.h"

#include <QUrl>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace orvik {
namespace {

using Json = nlohmann::ordered_json;

// Typed DNS servers, rule actions in place of the special outbounds and of the inbounds'
// sniffing fields: read since 1.11 (the actions) and 1.12 (the servers); the old forms were
// removed in 1.13 (outbound, inbound fields) and 1.14 (servers).
constexpr EngineVersion kActionsAndTypedServers{1, 12, 0};
// From 1.14 the DNS cache always keys by server, which is what "independent_cache" asked for;
// the field itself is deprecated there.
constexpr EngineVersion kCacheAlwaysPerServer{1, 14, 0};

// Thrown from deep in the translation and caught at its entry (engineDocument), which gives it
// back as a failed result; nothing outside this file sees it.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& what) {
    throw Refused("the document cannot be carried over to the engine: " + what);
}

std::string stringMember(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member of object that must be an array (created empty when missing).
Json& arrayMember(Json& object, const char* name) {
    Json& member = object[name];
    if (member.is_null())
        member = Json::array();
    if (!member.is_array())
        refuse(std::string("\"") + name + "\" is not an array");
    return member;
}

// The same object with one member renamed in place and given a new value (member order kept).
Json withMemberReplaced(const Json& object, const std::string& name, const std::string& newName,
                        const Json& value) {
    Json result = Json::object();
    for (const auto& [key, member] : object.items())
        result[key == name ? newName : key] = key == name ? value : member;
    return result;
}

// The special "dns" outbounds go; every route rule that sent traffic to one hijacks it instead,
// which hands the queries to the DNS router as the outbound did.
void replaceDnsOutbounds(Json& document) {
    if (!document.contains("outbounds"))
        return;
    Json& outbounds = arrayMember(document, "outbounds");
    std::set<std::string> dnsTags;
    Json kept = Json::array();
    for (const Json& outbound : outbounds) {
        if (outbound.is_object() && stringMember(outbound, "type") == "dns")
            dnsTags.insert(stringMember(outbound, "tag"));
        else
            kept.push_back(outbound);
    }
    if (dnsTags.empty())
        return;
    outbounds = std::move(kept);
    if (!document.contains("route"))
        return;
    Json& route = document["route"];
    if (dnsTags.count(stringMember(route, "final")))
        refuse("the final outbound is a dns outbound");
    if (!route.contains("rules"))
        return;
    for (Json& rule : arrayMember(route, "rules"))
        if (rule.is_object() && dnsTags.count(stringMember(rule, "outbound")))
            rule = withMemberReplaced(rule, "outbound", "action", "hijack-dns");
}

// An inbound's "sniff" and "domain_strategy" become a sniff and a resolve rule for that inbound,
// ahead of every other rule: the old engine did both before it matched any rule, sniffing
// first. "sniff_override_destination" has no newer form: the sniffed domain still decides the
// routing, but the connection keeps the address it was made to (see docs/engine.md).
void replaceInboundSniffing(Json& document) {
    if (!document.contains("inbounds"))
        return;
    Json actions = Json::array();
    int untagged = 0;
    for (Json& inbound : arrayMember(document, "inbounds")) {
        if (!inbound.is_object())
            continue;
        const bool sniff = inbound.value("sniff", false);
        const std::string strategy = stringMember(inbound, "domain_strategy");
        const bool resolve = !strategy.empty() && strategy != "as_is";
        const bool noUnmapping = inbound.value("udp_disable_domain_unmapping", false);
        Json sniffTimeout = inbound.contains("sniff_timeout") ? inbound["sniff_timeout"] : Json();
        for (const char* name : {"sniff", "sniff_override_destination", "sniff_timeout",
                                 "domain_strategy", "udp_disable_domain_unmapping"})
            inbound.erase(name);
        if (!sniff && !resolve && !noUnmapping)
            continue;
        std::string tag = stringMember(inbound, "tag");
        if (tag.empty()) {
            tag = "inbound-" + std::to_string(++untagged);
            inbound["tag"] = tag;
        }
        if (sniff) {
            Json rule = {{"inbound", tag}, {"action", "sniff"}};
            if (!sniffTimeout.is_null())
                rule["timeout"] = sniffTimeout;
            actions.push_back(rule);
        }
        if (resolve)
            actions.push_back({{"inbound", tag}, {"action", "resolve"}, {"strategy", strategy}});
        if (noUnmapping)
            actions.push_back({{"inbound", tag},
                               {"action", "route-options"},
                               {"udp_disable_domain_unmapping", true}});
    }
    if (actions.empty())
        return;
    Json& rules = arrayMember(document["route"], "rules");
    for (Json& rule : rules)
        actions.push_back(std::move(rule));
    rules = std::move(actions);
}

// The outbound a DNS server without a detour went through in the old engine: the route's final
// outbound, else the first one. Newer engines dial such a server directly instead.
std::string defaultOutboundTag(const Json& document) {
    if (document.contains("route")) {
        const std::string final = stringMember(document["route"], "final");
        if (!final.empty())
            return final;
    }
    const auto outbounds = document.find("outbounds");
    if (outbounds != document.end() && outbounds->is_array() && !outbounds->empty())
        return stringMember(outbounds->front(), "tag");
    return {};
}

std::string outboundType(const Json& document, const std::string& tag) {
    const auto outbounds = document.find("outbounds");
    if (outbounds != document.end() && outbounds->is_array())
        for (const Json& outbound : *outbounds)
            if (outbound.is_object() && stringMember(outbound, "tag") == tag)
                return stringMember(outbound, "type");
    return {};
}

// A direct outbound with nothing set but its tag: newer engines refuse it as a detour (dialing
// directly is what no detour does anyway).
bool isBareDirect(const Json& document, const std::string& tag) {
    const auto outbounds = document.find("outbounds");
    if (outbounds == document.end() || !outbounds->is_array())
        return false;
    for (const Json& outbound : *outbounds)
        if (outbound.is_object() && stringMember(outbound, "tag") == tag)
            return stringMember(outbound, "type") == "direct" && outbound.size() == 2;
    return false;
}

// "local", "8.8.8.8", "udp://8.8.8.8:53", "tls://dns.google", "https://1.1.1.1/dns-query", ...:
// the type, server and port of the typed form, written into server.
void addressToTyped(const std::string& address, Json& server) {
    if (address == "local") {
        server["type"] = "local";
        return;
    }
    const auto scheme = address.find("://");
    if (scheme == std::string::npos) {
        // A bare address is a UDP server on port 53 (an IPv6 address may come in brackets).
        std::string host = address;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty())
            refuse("a DNS server without an address");
        server["type"] = "udp";
        server["server"] = host;
        return;
    }
    const std::string type = address.substr(0, scheme);
    if (type != "udp" && type != "tcp" && type != "tls" && type != "quic" && type != "https" &&
        type != "h3")
        refuse("the DNS server address \"" + address + "\"");
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        refuse("the DNS server address \"" + address + "\"");
    server["type"] = type;
    server["server"] = url.host().toStdString();
    if (url.port() > 0)
        server["server_port"] = url.port();
    const std::string path = url.path().toStdString();
    if ((type == "https" || type == "h3") && !path.empty() && path != "/dns-query")
        server["path"] = path;
}

void typeDnsServers(Json& document) {
    if (!document.contains("dns"))
        return;
    Json& dns = document["dns"];
    if (!dns.is_object())
        refuse("\"dns\" is not an object");
    if (!dns.contains("servers"))
        return;
    const std::string defaultOutbound = defaultOutboundTag(document);
    std::optional<std::string> strategy;
    for (Json& server : arrayMember(dns, "servers")) {
        if (!server.is_object() || server.contains("type"))
            continue; // already typed
        Json typed = Json::object();
        addressToTyped(stringMember(server, "address"), typed);
        if (server.contains("tag")) {
            // "type" first, then the tag, then the rest as addressToTyped wrote it.
            Json ordered = {{"type", typed["type"]}, {"tag", server["tag"]}};
            for (const auto& [key, member] : typed.items())
                if (key != "type")
                    ordered[key] = member;
            typed = std::move(ordered);
        }
        const std::string detour =
            server.contains("detour") ? stringMember(server, "detour") : defaultOutbound;
        if (outboundType(document, detour) == "dns")
            refuse("a DNS server that goes through a dns outbound");
        if (!detour.empty() && !isBareDirect(document, detour))
            typed["detour"] = detour;
        const std::string resolver = stringMember(server, "address_resolver");
        const std::string addressStrategy = stringMember(server, "address_strategy");
        if (!resolver.empty()) {
            Json domainResolver = {{"server", resolver}};
            if (!addressStrategy.empty())
                domainResolver["strategy"] = addressStrategy;
            typed["domain_resolver"] = domainResolver;
        }
        // A server's own strategy has no typed form; one shared by every server becomes the
        // strategy of the whole DNS section, which is the same.
        if (server.contains("strategy")) {
            const std::string own = stringMember(server, "strategy");
            if (strategy && *strategy != own)
                refuse("DNS servers with different strategies");
            strategy = own;
        }
        for (const auto& [key, member] : server.items())
            if (key != "tag" && key != "address" && key != "detour" && key != "strategy" &&
                key != "address_resolver" && key != "address_strategy")
                refuse("the DNS server field \"" + key + "\"");
        server = std::move(typed);
    }
    if (strategy && !strategy->empty()) {
        const std::string current = stringMember(dns, "strategy");
        if (!current.empty() && current != *strategy)
            refuse("a DNS server strategy that differs from the DNS strategy");
        dns["strategy"] = *strategy;
    }
    // Names in outbound addresses were resolved by the DNS section's final server, else its
    // first one. Newer engines want that server named when there are several.
    const Json& servers = dns["servers"];
    std::string resolver = stringMember(dns, "final");
    if (resolver.empty() && !servers.empty())
        resolver = stringMember(servers.front(), "tag");
    if (servers.size() < 2 || resolver.empty())
        return;
    Json& route = document["route"];
    if (route.is_null())
        route = Json::object();
    if (route.is_object() && !route.contains("default_domain_resolver"))
        route["default_domain_resolver"] = resolver;
}

} // namespace

QString EngineVersion::text() const {
    return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
}

std::optional<EngineVersion> parseEngineVersion(std::string_view versionOutput) {
    const std::string_view line = versionOutput.substr(0, versionOutput.find('\n'));
    constexpr std::string_view prefix = "sing-box version ";
    if (line.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    std::string_view rest = line.substr(prefix.size());
    if (!rest.empty() && rest.back() == '\r')
        rest.remove_suffix(1);
    if (!rest.empty() && rest.front() == 'v')
        rest.remove_prefix(1);
    EngineVersion version;
    int* const parts[] = {&version.major, &version.minor, &version.patch};
    const char* at = rest.data();
    const char* const end = rest.data() + rest.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at == end || *at != '.')
                return std::nullopt;
            ++at;
        }
        const auto [next, error] = std::from_chars(at, end, *parts[i]);
        if (error != std::errc() || next == at)
            return std::nullopt;
        at = next;
    }
    // Nothing but a pre-release or build suffix may follow ("1.14.0-beta.2", "1.14.1+x").
    if (at != end && *at != '-' && *at != '+')
        return std::nullopt;
    return version;
}

Result<> checkEngine(const EngineVersion& version) {
    const QString wanted = QStringLiteral("this client runs sing-box %1.%2 to %3.%4")
                               .arg(kOldestEngineLine.major)
                               .arg(kOldestEngineLine.minor)
                               .arg(kNewestEngineLine.major)
                               .arg(kNewestEngineLine.minor);
    if (version < kOldestEngineLine)
        return Result<>::failure(
            QStringLiteral("The engine sing-box %1 is too old: %2.").arg(version.text(), wanted));
    if (version.major != kNewestEngineLine.major || version.minor > kNewestEngineLine.minor)
        return Result<>::failure(
            QStringLiteral("The engine sing-box %1 is of a newer line than this client knows: %2.")
                .arg(version.text(), wanted));
    return Result<>();
}

Result<std::string> engineDocument(std::string_view document, const EngineVersion& version) {
    if (version < kActionsAndTypedServers)
        return std::string(document);
    Json parsed = Json::parse(document, nullptr, false);
    try {
        if (parsed.is_discarded() || !parsed.is_object())
            refuse("it is not a JSON object");
        // The DNS servers first: a server without a detour went through the default outbound,
        // which may be a dns outbound no longer there afterwards.
        typeDnsServers(parsed);
        replaceDnsOutbounds(parsed);
        replaceInboundSniffing(parsed);
    } catch (const Refused& refused) {
        return Result<std::string>::failure(QString::fromUtf8(refused.what()));
    } catch (const Json::exception& error) {
        // A field the translation reads has the wrong type.
        return Result<std::string>::failure(QString::fromUtf8(error.what()));
    }
    if (version >= kCacheAlwaysPerServer && parsed.contains("dns") && parsed["dns"].is_object())
        parsed["dns"].erase("independent_cache");
    return parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<QString> engineDocument(const QString& document, const EngineVersion& version) {
    const QByteArray utf8 = document.toUtf8();
    Result<std::string> translated =
        engineDocument(std::string_view(utf8.constData(), size_t(utf8.size())), version);
    if (!translated.ok())
        return Result<QString>::failure(translated.error());
    return QString::fromStdString(translated.value());
}

} // namespace orvik
