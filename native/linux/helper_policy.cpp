/*
 * Checks a JSON engine document against a fixed set of allowed members and builds the document the
 * engine is actually given. compose parses the text with a nesting bound, then composeDocument
 * sends each top-level member to a checker built from small Check closures (objectOf, arrayOf,
 * exactly, oneOf, port). Each check refuses by throwing Refused with a dotted and bracketed path,
 * and compose turns that into an error text. The tunnel inbound is rebuilt by composedTun rather
 * than copied, and route.default_mark is added last.
 */
#include "helper_policy.h"

#include <arpa/inet.h>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvikvpn::policy {
namespace {

using Json = nlohmann::ordered_json;

// A refusal: the member's path and why.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The message is the path, then the reason, for example "inbounds[0].type must be \"tun\" or
// \"direct\"".
[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw Refused(path + " " + why);
}

// An empty path gives the bare name; member("log", "level") gives "log.level".
std::string member(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
}

// element("inbounds", 2) gives "inbounds[2]".
std::string element(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

// One check of a value at a path; refuses by throwing.
using Check = std::function<void(const Json& value, const std::string& path)>;

// Pairs an allowed member name with the check its value must pass.
struct Field {
    const char* name;
    Check check;
};

// An object whose members are all among the fields, each passing its check.
void object(const Json& value, const std::string& path, const std::vector<Field>& fields) {
    if (!value.is_object())
        refuse(path, "is not an object");
    // Walks the sent members, not the fields, so any field may be absent: nothing here is
    // required, only restricted.
    for (const auto& [name, inner] : value.items()) {
        const Field* known = nullptr;
        // Finds the field of this name by a linear scan; when no field matches, known stays null.
        for (const Field& field : fields)
            known = name == field.name ? &field : known;
        if (!known)
            refuse(member(path, name), "is not allowed");
        // The check gets the member's full path, so a nested refusal reads like
        // "outbounds[1].tls.reality.short_id is not a text".
        known->check(inner, member(path, name));
    }
}

// Moves the field list into the closure, so a nested object's rules can sit inside another Field
// list.
Check objectOf(std::vector<Field> fields) {
    return [fields = std::move(fields)](const Json& value, const std::string& path) {
        object(value, path, fields);
    };
}

// Checks each element with its index in the path; an empty array passes.
Check arrayOf(Check each) {
    return [each](const Json& value, const std::string& path) {
        if (!value.is_array())
            refuse(path, "is not an array");
        for (std::size_t i = 0; i < value.size(); ++i)
            each(value[i], element(path, i));
    };
}

void text(const Json& value, const std::string& path) {
    if (!value.is_string())
        refuse(path, "is not a text");
}

void flag(const Json& value, const std::string& path) {
    if (!value.is_boolean())
        refuse(path, "is not true or false");
}

// Compares by JSON equality; a refusal shows the wanted value as JSON, for example must be
// "system".
Check exactly(Json wanted) {
    return [wanted](const Json& value, const std::string& path) {
        if (value != wanted)
            refuse(path, "must be " + wanted.dump());
    };
}

// The strings are copied into std::string because the closure outlives the initializer_list it was
// given.
Check oneOf(std::initializer_list<const char*> allowed) {
    std::vector<std::string> kept(allowed.begin(), allowed.end());
    return [kept](const Json& value, const std::string& path) {
        // A value that is not a string falls through to the refusal.
        if (value.is_string())
            for (const std::string& each : kept)
                if (value.get<std::string>() == each)
                    return;
        // Builds the quoted list for the message, for example must be one of "tcp", "udp".
        std::string list;
        for (const std::string& each : kept)
            list += (list.empty() ? "" : ", ") + Json(each).dump();
        refuse(path, "must be one of " + list);
    };
}

// The value must be a JSON integer from lowest to 65535, so "443" or 443.5 is refused; port(1024)
// keeps the DNS listener off ports below 1024.
Check port(int lowest) {
    return [lowest](const Json& value, const std::string& path) {
        if (!value.is_number_integer() || value.get<long long>() < lowest ||
            value.get<long long>() > 65535)
            refuse(path, "is not a port from " + std::to_string(lowest) + " to 65535");
    };
}

// Strips one pair of brackets, so "[::1]" is taken as IPv6. The size check leaves "[]" unchanged,
// and it then fails both parses. Host names such as "example.com" fail, because inet_pton accepts
// only numeric literals; the 16-byte buffer fits either family.
bool ipLiteral(std::string address) {
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    unsigned char bytes[16];
    return inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

void ipAddress(const Json& value, const std::string& path) {
    if (!value.is_string() || !ipLiteral(value.get<std::string>()))
        refuse(path, "is not an IP address");
}

// A DNS server address of the 1.11 form: the system's resolver, or plain DNS to an address.
void dnsAddress(const Json& value, const std::string& path) {
    if (value.is_string()) {
        std::string address = value.get<std::string>();
        if (address == "local")
            return;
        if (address.rfind("udp://", 0) == 0)
            address = address.substr(6);
        if (ipLiteral(address))
            return;
    }
    refuse(path, "must be \"local\", an IP address or udp:// and an IP address");
}

// One check shared by the tunnel, DNS servers, the DNS section and route rules.
const Check kDomainStrategy =
    oneOf({"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only", "as_is"});

// The output may only be one fixed relative path; every other log member is checked by type or
// list.
void logBlock(const Json& value, const std::string& path) {
    object(value, path,
           {{"disabled", flag},
            {"level", oneOf({"trace", "debug", "info", "warn", "error", "fatal", "panic"})},
            // The engine writes it as the member, in the member's working folder.
            {"output", exactly("lib_win/sing-box.log")},
            {"timestamp", flag}});
}

// The tunnel inbound: the member chooses its tag, whether the engine routes by itself and the
// sniffing of the 1.11 form; interface, addresses, size and stack may only be the helper's.
void tunInbound(const Json& value, const std::string& path) {
    // The members that must equal the helper's constants are checked only to refuse other values,
    // since composedTun writes them itself. A member not listed, such as iproute2_table_index, is
    // refused as not allowed.
    object(value, path,
           {{"type", exactly("tun")},
            {"tag", text},
            {"interface_name", exactly(kInterface)},
            {"address", exactly(Json::array({kAddress}))},
            {"mtu", exactly(kMtu)},
            {"stack", exactly("system")},
            {"auto_route", flag},
            {"strict_route", flag},
            {"domain_strategy", kDomainStrategy},
            {"sniff", flag},
            {"sniff_override_destination", flag}});
}

// The DNS inbound of the hidden-DNS form: a listener on loopback.
void dnsInbound(const Json& value, const std::string& path) {
    // The listener must be loopback on a port from 1024 up.
    object(value, path,
           {{"type", exactly("direct")},
            {"tag", text},
            {"listen", exactly("127.0.0.1")},
            {"listen_port", port(1024)}});
}

void outbound(const Json& value, const std::string& path) {
    if (!value.is_object())
        refuse(path, "is not an object");
    // The type is read first to choose which field list applies. A missing or non-string type
    // gives an empty kind and ends in the refusal naming path.type.
    const auto type = value.find("type");
    const std::string kind =
        type != value.end() && type->is_string() ? type->get<std::string>() : std::string();
    if (kind == "vless") {
        // Here type is checked only as text, since kind has already matched it. TLS accepts
        // insecure only as false.
        object(value, path,
               {{"type", text},
                {"tag", text},
                {"server", text},
                {"server_port", port(1)},
                {"uuid", text},
                {"flow", oneOf({"", "xtls-rprx-vision"})},
                {"tls", objectOf({{"enabled", flag},
                                  {"insecure", exactly(false)},
                                  {"server_name", text},
                                  {"utls", objectOf({{"enabled", flag}, {"fingerprint", text}})},
                                  {"reality", objectOf({{"enabled", flag},
                                                        {"public_key", text},
                                                        {"short_id", text}})}})}});
    } else if (kind == "shadowsocks") {
        // The plugin members must be empty strings and multiplex an empty object, so neither can
        // turn on anything.
        object(value, path,
               {{"type", text},
                {"tag", text},
                {"server", text},
                {"server_port", port(1)},
                {"method", text},
                {"password", text},
                {"plugin", exactly("")},
                {"plugin_opts", exactly("")},
                {"network", oneOf({"tcp", "udp"})},
                {"udp_over_tcp", flag},
                {"multiplex", exactly(Json::object())}});
    } else if (kind == "direct" || kind == "dns") {
        // Both kinds allow only their type and tag.
        object(value, path, {{"type", text}, {"tag", text}});
    } else {
        refuse(member(path, "type"),
               "must be one of \"vless\", \"shadowsocks\", \"direct\", \"dns\"");
    }
}

// A DNS server: the 1.11 form (an address) or the typed form of newer lines.
void dnsServer(const Json& value, const std::string& path) {
    // The presence of "type" picks the typed form, whose server must be an IP literal; any other
    // value is checked against the address form.
    if (value.is_object() && value.contains("type"))
        object(value, path,
               {{"type", oneOf({"udp", "local"})},
                {"tag", text},
                {"server", ipAddress},
                {"server_port", port(1)},
                {"detour", text}});
    else
        object(value, path,
               {{"tag", text},
                {"address", dnsAddress},
                {"detour", text},
                {"strategy", kDomainStrategy}});
}

void dnsSection(const Json& value, const std::string& path) {
    object(value, path,
           {{"servers", arrayOf(dnsServer)},
            {"final", text},
            {"strategy", kDomainStrategy},
            {"independent_cache", flag}});
}

// A route rule: by inbound, port, protocol or network, to an outbound (1.11) or with one of the
// actions the translation writes.
void routeRule(const Json& value, const std::string& path) {
    // Every member is optional; the action, if present, must be one of the four listed.
    object(value, path,
           {{"inbound", text},
            {"port", port(1)},
            {"protocol", text},
            {"network", text},
            {"outbound", text},
            {"action", oneOf({"route", "sniff", "resolve", "hijack-dns"})},
            {"timeout", text},
            {"strategy", kDomainStrategy}});
}

void routeSection(const Json& value, const std::string& path) {
    // default_mark is not among these fields, so a sent one is refused; composeDocument then adds
    // the helper's own.
    object(value, path,
           {{"auto_detect_interface", flag},
            {"rules", arrayOf(routeRule)},
            {"final", text},
            {"default_domain_resolver", text}});
}

// The engine's tunnel inbound as the helper writes it, with the member's choices.
Json composedTun(const Json& sent) {
    // Built from scratch, so only tag, auto_route, strict_route and the three copied members pass
    // through from what was sent. ordered_json keeps this insertion order in the output.
    Json tun = Json::object();
    tun["type"] = "tun";
    if (sent.contains("tag"))
        tun["tag"] = sent["tag"];
    tun["interface_name"] = kInterface;
    tun["address"] = Json::array({kAddress});
    tun["mtu"] = kMtu;
    tun["stack"] = "system";
    // Absent means false here rather than the engine's own default.
    tun["auto_route"] = sent.value("auto_route", false);
    tun["strict_route"] = sent.value("strict_route", false);
    // The routing table and first rule priority are always the helper's constants, whatever was
    // sent.
    tun["iproute2_table_index"] = kRouteTable;
    tun["iproute2_rule_index"] = kRuleFirst;
    // Copied only when present, so an absent one keeps the engine's default.
    for (const char* name : {"domain_strategy", "sniff", "sniff_override_destination"})
        if (sent.contains(name))
            tun[name] = sent[name];
    return tun;
}

Json composeDocument(const Json& sent) {
    if (!sent.is_object())
        refuse("the document", "is not a JSON object");
    Json composed = Json::object();
    bool hasTunnel = false;
    // Members are checked in the order sent; the first one refused stops the whole document.
    for (const auto& [name, value] : sent.items()) {
        if (name == "log") {
            logBlock(value, name);
            composed[name] = value;
        } else if (name == "inbounds") {
            if (!value.is_array())
                refuse(name, "is not an array");
            Json inbounds = Json::array();
            for (std::size_t i = 0; i < value.size(); ++i) {
                const Json& inbound = value[i];
                const std::string path = element(name, i);
                // Read defensively: a non-object inbound or a missing or non-string type gives an
                // empty type, which is then refused at path.type.
                const std::string type =
                    inbound.is_object() && inbound.contains("type") && inbound["type"].is_string()
                        ? inbound["type"].get<std::string>()
                        : std::string();
                // tunInbound must run before composedTun, since composedTun copies sent values
                // without checking them.
                if (type == "tun") {
                    if (hasTunnel)
                        refuse(path, "is a second tunnel");
                    tunInbound(inbound, path);
                    inbounds.push_back(composedTun(inbound));
                    hasTunnel = true;
                } else if (type == "direct") {
                    dnsInbound(inbound, path);
                    // A checked DNS inbound is passed on as sent.
                    inbounds.push_back(inbound);
                } else {
                    refuse(member(path, "type"), "must be \"tun\" or \"direct\"");
                }
            }
            composed[name] = std::move(inbounds);
        } else if (name == "outbounds") {
            // Builds the array check and applies it at once.
            arrayOf(outbound)(value, name);
            composed[name] = value;
        } else if (name == "dns") {
            dnsSection(value, name);
            composed[name] = value;
        } else if (name == "route") {
            routeSection(value, name);
            composed[name] = value;
        } else {
            refuse(name, "is not allowed");
        }
    }
    // Exactly one tun inbound is required: a second is refused in the loop, none is refused here.
    if (!hasTunnel)
        refuse("inbounds", "has no tun inbound");
    // The engine's own packets carry the helper's mark, whatever else routes them.
    if (!composed.contains("route"))
        composed["route"] = Json::object();
    // Set after all checks; since routeSection refuses a sent default_mark, this is the only mark
    // the engine receives.
    composed["route"]["default_mark"] = kEngineMark;
    return composed;
}

} // namespace

Composed compose(const std::string& sent, int mostDepth) {
    Json parsed;
    try {
        // The callback sees the depth of every parse event. Throwing aborts the parse, so a
        // document nested deeper than mostDepth is refused before any check runs. That error and a
        // syntax error are both caught below.
        parsed = Json::parse(sent, [mostDepth](int depth, Json::parse_event_t, Json&) {
            if (depth > mostDepth)
                throw std::runtime_error("nested deeper than " + std::to_string(mostDepth));
            return true;
        });
    } catch (const std::exception& problem) {
        return {{}, std::string("Error: the document is not a JSON object: ") + problem.what()};
    }
    // Valid JSON that is not an object, such as an array or a number, is refused here.
    if (!parsed.is_object())
        return {{}, "Error: the document is not a JSON object"};
    try {
        const Json composed = composeDocument(parsed);
        // An indent of -1 gives compact output on one line; the replace handler substitutes
        // invalid UTF-8 rather than throwing.
        return {composed.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
    } catch (const Refused& refused) {
        return {{},
                std::string("Error: the helper does not start the engine on this document: ") +
                    refused.what()};
    }
}

} // namespace orvikvpn::policy
