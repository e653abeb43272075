/*
 * Builds and applies the helper's firewall policies from JSON requests and from the state kept in
 * stateFolder. closeForEngine resolves the document's outbound servers, writes the engine's mark
 * into the document, and applies a table of those servers plus the LAN and measurement ways.
 * afterStop, setLockdown and setMeasureWays rebuild the lockdown or tunnel table from the lockdown
 * state and ways, which are read back from the state folder on each call. Two file-level variables
 * carry state between requests: held, cleared only by afterStop, and tunnelServers, the servers of
 * the last table closeForEngine applied.
 */
#include "helper_firewall.h"

#include "firewall_linux.h"
#include "library_log.h"
#include "rtnl_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace orvikvpn::helperfirewall {
namespace {

using Json = nlohmann::json;

// Starts as firewall::kStateFolder; every read and write uses whatever folder is set at call time.
std::string stateFolder = firewall::kStateFolder;
// Whether the table up is a tunnel's (put up for an engine, or found at the start): the user
// wants the tunnel, and only a stop ends that.
bool held = false;

// The addresses of a server named in the document: the literal itself, or what the system's
// resolver answers for the name (while a table of ours is up, only names it knows without DNS,
// such as those of /etc/hosts).
std::vector<std::string> addressesOf(const std::string& server, std::string& problem) {
    // Brackets are stripped, so "[2001:db8::1]" becomes "2001:db8::1". A bare "[]" is left as it
    // is.
    std::string name = server;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    // A literal is returned exactly as written, not in parse's text form.
    if (netlink::IpAddress::parse(name))
        return {name};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // SOCK_STREAM keeps the resolver from repeating each address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int code = getaddrinfo(name.c_str(), nullptr, &hints, &list); code != 0) {
        problem = "cannot resolve the server " + name.substr(0, 64) + ": " + gai_strerror(code);
        return {};
    }
    std::vector<std::string> found;
    for (const addrinfo* item = list; item; item = item->ai_next) {
        char text[64] = {};
        const void* bytes =
            item->ai_family == AF_INET
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(item->ai_addr)->sin6_addr);
        // Families other than IPv4 and IPv6 are skipped, and repeated addresses are kept once in
        // resolver order. 64 bytes holds any IPv6 text.
        if ((item->ai_family == AF_INET || item->ai_family == AF_INET6) &&
            inet_ntop(item->ai_family, bytes, text, sizeof text) &&
            std::find(found.begin(), found.end(), text) == found.end())
            found.emplace_back(text);
    }
    freeaddrinfo(list);
    return found;
}

// The protocols an outbound of that type speaks to its server.
std::vector<firewall::Protocol> protocolsOf(const Json& outbound) {
    // A missing type falls to TCP.
    const std::string type = outbound.value("type", "");
    if (type == "hysteria" || type == "hysteria2" || type == "tuic" || type == "wireguard")
        return {firewall::Protocol::Udp};
    if (type == "shadowsocks") {
        const std::string network = outbound.value("network", "");
        if (network == "tcp")
            return {firewall::Protocol::Tcp};
        if (network == "udp")
            return {firewall::Protocol::Udp};
        // Shadowsocks with no network, or any other value, gets both protocols.
        return {firewall::Protocol::Tcp, firewall::Protocol::Udp};
    }
    return {firewall::Protocol::Tcp};
}

// The servers of the tunnel's table this helper put up (empty when it found the table at its
// start: then they are read from the table itself).
std::vector<firewall::Server> tunnelServers;

std::vector<firewall::Server> measureWays() {
    std::vector<firewall::Server> ways;
    // A read problem is only logged; the table is then built with whatever ways came back.
    if (const std::string problem = firewall::readMeasureWays(stateFolder, ways); !problem.empty())
        libraryLog(problem);
    return ways;
}

firewall::Lockdown lockdownState() {
    firewall::Lockdown state;
    if (const std::string problem = firewall::readLockdown(stateFolder, state); !problem.empty())
        libraryLog(problem);
    return state;
}

// The policy of lockdown with the measurement ways.
firewall::Policy lockdownWithWays(const firewall::Lockdown& state) {
    firewall::Policy policy = firewall::lockdownPolicy(state);
    policy.measure = measureWays();
    return policy;
}

} // namespace

// ways is cleared first, but on an error it may still hold the entries checked before the bad one.
std::string parseWays(const Json& list, std::vector<firewall::Server>& ways) {
    ways.clear();
    if (!list.is_array())
        return "Error: the measurement ways are not a list";
    // The size limit is checked before any entry is looked at.
    if (list.size() > firewall::kMostMeasureWays)
        return "Error: more than " + std::to_string(firewall::kMostMeasureWays) +
               " measurement ways";
    for (const Json& way : list) {
        const auto address = way.is_object() ? way.find("address") : way.end();
        const auto port = way.is_object() ? way.find("port") : way.end();
        const auto protocol = way.is_object() ? way.find("protocol") : way.end();
        // The port must be an unsigned JSON number from 1 to 65535: 443 passes, while -1, 0, 65536
        // or "443" fail.
        if (!way.is_object() || address == way.end() || !address->is_string() ||
            !netlink::IpAddress::parse(address->get<std::string>()) || port == way.end() ||
            !port->is_number_unsigned() || port->get<unsigned>() == 0 ||
            port->get<unsigned>() > 65535 || protocol == way.end() || !protocol->is_string() ||
            (*protocol != "tcp" && *protocol != "udp"))
            return "Error: a measurement way is not an IP address, a port and tcp or udp";
        // The address is stored in parse's text form, and repeats are compared on that form.
        const firewall::Server parsed{
            netlink::IpAddress::parse(address->get<std::string>())->text(),
            static_cast<uint16_t>(port->get<unsigned>()),
            *protocol == "tcp" ? firewall::Protocol::Tcp : firewall::Protocol::Udp};
        if (std::none_of(ways.begin(), ways.end(), [&](const firewall::Server& known) {
                return known.address == parsed.address && known.port == parsed.port &&
                       known.protocol == parsed.protocol;
            }))
            ways.push_back(parsed);
    }
    return {};
}

void setStateFolder(const std::string& folder) {
    stateFolder = folder;
}

// The measurement ways are written before the outbounds are checked, so a start refused later
// still leaves the new ways on disk.
std::string closeForEngine(Json& document, const Json* measure) {
    if (measure) {
        std::vector<firewall::Server> ways;
        if (std::string problem = parseWays(*measure, ways); !problem.empty())
            return problem;
        if (std::string problem = firewall::writeMeasureWays(stateFolder, ways); !problem.empty())
            return problem;
    }
    firewall::Policy policy;
    const auto outbounds = document.find("outbounds");
    if (outbounds != document.end() && outbounds->is_array()) {
        for (Json& outbound : *outbounds) {
            // Outbounds without "server" are neither checked nor marked.
            if (!outbound.is_object() || !outbound.contains("server"))
                continue;
            const auto server = outbound.find("server");
            const auto port = outbound.find("server_port");
            // Any outbound naming a server also needs a valid port; otherwise the start is refused
            // before the table changes.
            if (!server->is_string() || port == outbound.end() || !port->is_number_unsigned() ||
                port->get<unsigned>() == 0 || port->get<unsigned>() > 65535)
                return "Error: an outbound of the document names no server address and port";
            std::string problem;
            const std::vector<std::string> addresses =
                addressesOf(server->get<std::string>(), problem);
            // One unresolvable server refuses the whole start. Marks already written into earlier
            // outbounds stay in the document.
            if (addresses.empty())
                return "Error: the firewall table was not applied: " + problem;
            for (const std::string& address : addresses) {
                // Each address is paired with each protocol: a shadowsocks outbound without
                // network that resolves to two addresses on port 8388 gives four servers.
                for (const firewall::Protocol protocol : protocolsOf(outbound))
                    policy.servers.push_back(
                        {address, static_cast<uint16_t>(port->get<unsigned>()), protocol});
            }
            // Its own mark would take the place of the engine's, and the table would refuse it.
            outbound["routing_mark"] = firewall::kEngineMark;
        }
    }
    // operator[] creates route when absent; a non-object route is replaced, losing its content.
    Json& route = document["route"];
    if (!route.is_object())
        route = Json::object();
    route["default_mark"] = firewall::kEngineMark;

    const firewall::Lockdown state = lockdownState();
    policy.allowLan = state.allowLan;
    // The LAN list is gathered only when the LAN is allowed.
    if (policy.allowLan)
        policy.lan = firewall::connectedLan();
    policy.measure = measureWays();
    const std::string applied = firewall::apply(policy);
    // held and tunnelServers change only on success, so a failed apply leaves both as they were.
    if (applied == "success")
        tunnelServers = policy.servers;
    // Once set, held stays true until afterStop.
    held = held || applied == "success";
    libraryLog("firewall table for the engine (" + std::to_string(policy.servers.size()) +
               " way(s) to its servers, " + std::to_string(policy.measure.size()) +
               " measurement way(s)): " + applied);
    return applied == "success" ? std::string() : applied;
}

// held and tunnelServers are cleared before the apply, so even a failed apply leaves no tunnel
// table counted as up.
std::string afterStop() {
    held = false;
    tunnelServers.clear();
    const firewall::Lockdown state = lockdownState();
    const std::string result =
        state.on ? firewall::apply(lockdownWithWays(state)) : firewall::remove();
    libraryLog(std::string(state.on ? "lockdown table after the stop: "
                                    : "firewall table removed after the stop: ") +
               result);
    return result;
}

void atStart() {
    const firewall::Lockdown state = lockdownState();
    // A table an earlier run left is kept: its user has not stopped the tunnel.
    held = firewall::exists();
    if (!state.on || held)
        return;
    libraryLog("lockdown table at the start: " + firewall::apply(lockdownWithWays(state)));
}

std::string setLockdown(const Json& request) {
    const auto on = request.find("on");
    // "on" is required; allowLan is optional and keeps its stored value when absent.
    if (on == request.end() || !on->is_boolean())
        return "Error: the lockdown request says neither on nor off";
    firewall::Lockdown state = lockdownState();
    state.on = on->get<bool>();
    if (const auto lan = request.find("allowLan"); lan != request.end()) {
        if (!lan->is_boolean())
            return "Error: allowLan is not true or false";
        state.allowLan = lan->get<bool>();
    }
    // The choice is written before the table changes, so it persists even when the apply fails.
    if (const std::string problem = firewall::writeLockdown(stateFolder, state); !problem.empty())
        return problem;
    libraryLog(std::string("lockdown ") + (state.on ? "on" : "off") +
               (state.allowLan ? ", LAN allowed" : ", LAN blocked"));
    // A tunnel's own table stays as it is until the user stops the tunnel.
    if (held)
        return "success";
    return state.on ? firewall::apply(lockdownWithWays(state)) : firewall::remove();
}

std::string setMeasureWays(const Json& request) {
    const auto list = request.find("ways");
    // Only presence is checked here; parseWays checks the type.
    if (list == request.end())
        return "Error: the request names no measurement ways";
    std::vector<firewall::Server> ways;
    if (std::string problem = parseWays(*list, ways); !problem.empty())
        return problem;
    if (std::string problem = firewall::writeMeasureWays(stateFolder, ways); !problem.empty())
        return problem;
    const firewall::Lockdown state = lockdownState();
    std::string result = "success";
    if (held) {
        // The tunnel's table again, its servers as they are, with the new ways.
        firewall::Policy policy;
        // tunnelServers is empty when held came from atStart, so the servers are read back from
        // the live table.
        policy.servers =
            tunnelServers.empty() ? firewall::serversIn(firewall::listing()) : tunnelServers;
        // The tunnel's table is rebuilt with the current allowLan and LAN as they are now.
        policy.allowLan = state.allowLan;
        if (policy.allowLan)
            policy.lan = firewall::connectedLan();
        policy.measure = ways;
        result = firewall::apply(policy);
    } else if (state.on) {
        result = firewall::apply(lockdownWithWays(state));
    }
    libraryLog(std::to_string(ways.size()) + " measurement way(s)" +
               (held       ? " in the tunnel's table: "
                : state.on ? " in the lockdown table: "
                           : ": ") +
               result);
    return result;
}

Json status() {
    // lockdown and allowLan come from the state file, while table and tunnel come from the live
    // table; a listing containing "meta mark" counts as a tunnel's.
    const firewall::Lockdown state = lockdownState();
    return Json{{"result", "success"},
                {"lockdown", state.on},
                {"allowLan", state.allowLan},
                {"table", firewall::exists()},
                // A tunnel's table (with the way to a server) rather than lockdown's.
                {"tunnel", firewall::listing().find("meta mark") != std::string::npos}};
}

} // namespace orvikvpn::helperfirewall
