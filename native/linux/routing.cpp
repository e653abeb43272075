/*
 * Sets and removes the routes and rules that carry traffic into the OrvikVPN tunnel or keep a
 * server outside it, talking to the kernel through the netlink helpers. Every route added here
 * carries kRouteProtocol in the main table, and isOurs uses that tag so only those routes are ever
 * removed or replaced. redirectTo sends all traffic into the tunnel with two /1 routes per family,
 * and routeServer gives each server address a host route over the path it would take without the
 * tunnel. removeOurRoutes and removeEngineRules undo both, and the public functions return
 * "success" or text that starts with "Error: ".
 */
#include "routing.h"

#include "library_log.h"
#include "rtnl_client.h"

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <optional>
#include <sys/socket.h>
#include <vector>

namespace orvikvpn::routing {
namespace {

using netlink::IpAddress;
using netlink::Link;
using netlink::Route;

std::string error(const std::string& text) {
    return "Error: " + text;
}

// An argument as it may appear in a message: bounded, control characters replaced.
std::string quoted(const char* text) {
    // Bounded at 64 characters, and a null text gives "\"\"": for example "a\nb" comes out as
    // "\"a?b\"".
    std::string shown;
    for (const char* c = text; c && *c && shown.size() < 64; ++c)
        shown += static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F ? '?' : *c;
    return "\"" + shown + "\"";
}

// An interface index as the client writes it: decimal digits only.
std::optional<int> parseIndex(const char* text) {
    // At most nine digits, so the value stays below INT_MAX and cannot overflow; "12" gives 12,
    // while "0", "007x" and "" give nothing.
    if (!text || !*text || std::strlen(text) > 9)
        return std::nullopt;
    int value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return std::nullopt;
        value = value * 10 + (*c - '0');
    }
    // Zero is refused, so "000" is refused too.
    return value > 0 ? std::optional<int>(value) : std::nullopt;
}

bool validHostName(const std::string& name) {
    // Only the length, the first character and the allowed characters are checked, not the labels
    // between dots, so a name such as "a..b" still passes.
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.')
        return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

// Adds to found without clearing it; "no address" is returned only when found is still empty after
// the lookup.
std::string resolve(const std::string& name, std::vector<IpAddress>& found) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int code = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    // A lookup failure returns the resolver's own message, which addressesOf puts after its
    // "cannot resolve" text.
    if (code != 0)
        return gai_strerror(code);
    for (const addrinfo* item = list; item; item = item->ai_next) {
        IpAddress address;
        if (item->ai_family == AF_INET) {
            address.family = AF_INET;
            const auto* in = reinterpret_cast<const sockaddr_in*>(item->ai_addr);
            std::memcpy(address.bytes.data(), &in->sin_addr, 4);
        } else if (item->ai_family == AF_INET6) {
            address.family = AF_INET6;
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(item->ai_addr);
            std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
        } else {
            continue;
        }
        // The resolver may list one address more than once; an address already in found (same
        // family and bytes) is skipped.
        bool known = false;
        for (const auto& other : found)
            known = known || (other.family == address.family && other.bytes == address.bytes);
        if (!known)
            found.push_back(address);
    }
    freeaddrinfo(list);
    return found.empty() ? "no address" : std::string();
}

// Addresses a host route makes no sense for: unspecified, multicast, limited broadcast.
bool isUnicast(const IpAddress& address) {
    const IpAddress zero{address.family, {}};
    if (address.bytes == zero.bytes)
        return false;
    if (address.family == AF_INET)
        return address.bytes[0] < 224;
    // ff00::/8 is IPv6 multicast.
    return address.bytes[0] != 0xFF;
}

bool isOurs(const Route& route) {
    return route.protocol == kRouteProtocol && route.table == RT_TABLE_MAIN;
}

// The tunnel interface's index, or 0 when there is none.
int tunnelInterface() {
    // A lookup failure counts as no tunnel (0), so pathOutside then leaves out no interface.
    std::optional<Link> link;
    netlink::findLink(kTunnelName, link);
    return link ? link->index : 0;
}

// A family whose table cannot be read is logged and skipped, and the other family is still
// handled; each route that is deleted, or fails to be, gets its own log line.
void removeRoutes(const std::function<bool(const Route&)>& which) {
    for (int family : {AF_INET, AF_INET6}) {
        std::vector<Route> table;
        std::string failure = netlink::routes(family, table);
        if (!failure.empty()) {
            libraryLog("Removing routes: " + failure);
            continue;
        }
        for (const Route& route : table) {
            if (!isOurs(route) || !which(route))
                continue;
            failure = netlink::deleteRoute(route);
            libraryLog("Removing route " + route.describe() +
                       (failure.empty() ? std::string() : ": " + failure));
        }
    }
}

// Whether the address belongs to this machine (a local route of the local table).
bool isLocal(const IpAddress& address, const std::vector<Route>& table) {
    for (const Route& route : table) {
        if (route.table == RT_TABLE_LOCAL && route.type == RTN_LOCAL &&
            address.inPrefix(route.destination, route.prefixLength))
            return true;
    }
    return false;
}

// The route of the main table the address would take without the tunnel: the longest
// matching prefix, then the lowest metric, leaving out the tunnel and our own routes.
std::optional<Route> pathOutside(const IpAddress& address, const std::vector<Route>& table,
                                 int tunnel) {
    std::optional<Route> best;
    for (const Route& route : table) {
        if (route.table != RT_TABLE_MAIN || route.type != RTN_UNICAST || isOurs(route) ||
            route.outputInterface <= 0 || route.outputInterface == tunnel ||
            !address.inPrefix(route.destination, route.prefixLength))
            continue;
        if (!best || route.prefixLength > best->prefixLength ||
            (route.prefixLength == best->prefixLength && route.priority < best->priority))
            best = route;
    }
    return best;
}

// Whether the main table has a host route to the address, not ours, where ours would go (the
// same metric: the kernel's default, 0 for IPv4 and 1024 for IPv6).
bool hasForeignHostRoute(const IpAddress& address, const std::vector<Route>& table) {
    // Only a route at the metric ours would get counts; a user route at another metric does not
    // stop ours from being added.
    const uint32_t metric = address.family == AF_INET6 ? 1024 : 0;
    for (const Route& route : table) {
        // A host route covers the whole address: 32 bits for IPv4, 128 for IPv6.
        if (route.table == RT_TABLE_MAIN && !isOurs(route) &&
            route.prefixLength == static_cast<int>(address.size()) * 8 &&
            route.destination.bytes == address.bytes && route.priority == metric)
            return true;
    }
    return false;
}

// The two halves have first bytes 0x00 and 0x80, so together they cover the whole space. As /1
// routes they are longer than a /0 default, so they win over it without removing it.
std::vector<Route> halves(int family, int interface) {
    std::vector<Route> wanted(2);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        Route& route = wanted[i];
        route.destination.family = family;
        route.destination.bytes[0] = i == 0 ? 0x00 : 0x80;
        route.prefixLength = 1;
        route.outputInterface = interface;
        route.protocol = kRouteProtocol;
    }
    return wanted;
}

} // namespace

// The checks run in this order, so the error names the first thing that is not ready; on success
// the index goes back as decimal text, which is the form redirectTo accepts.
std::string tunnelIndex() {
    std::optional<Link> link;
    std::string failure = netlink::findLink(kTunnelName, link);
    if (!failure.empty())
        return error(failure);
    if (!link)
        return error("the OrvikVPN interface does not exist yet");
    if (link->kind != "tun")
        return error("the OrvikVPN interface is not a TUN device");
    if (!(link->flags & IFF_UP))
        return error("the OrvikVPN interface is not up yet");
    std::vector<IpAddress> addresses;
    failure = netlink::globalAddresses(link->index, addresses);
    if (!failure.empty())
        return error(failure);
    if (addresses.empty())
        return error("the OrvikVPN interface has no address yet");
    return std::to_string(link->index);
}

std::string redirectTo(const char* indexText) {
    const std::optional<int> index = parseIndex(indexText);
    if (!index)
        return error("invalid interface index " + quoted(indexText));
    std::optional<Link> link;
    std::string failure = netlink::findLink(*index, link);
    if (!failure.empty())
        return error(failure);
    if (!link)
        return error("no network interface has the index " + std::to_string(*index));
    // Both the name and the kind must match, so an index that names any other interface is
    // refused.
    if (link->name != kTunnelName || link->kind != "tun")
        return error("interface " + std::to_string(*index) + " is not the OrvikVPN tunnel");
    if (!(link->flags & IFF_UP))
        return error("the OrvikVPN interface is not up");
    std::vector<IpAddress> addresses;
    failure = netlink::globalAddresses(*index, addresses);
    if (!failure.empty())
        return error(failure);
    bool hasIpv6 = false;
    for (const IpAddress& address : addresses)
        hasIpv6 = hasIpv6 || address.family == AF_INET6;

    // Routes of an earlier tunnel that is still there are replaced.
    removeRoutes([](const Route& route) { return route.prefixLength == 1; });
    std::vector<Route> wanted = halves(AF_INET, *index);
    std::vector<Route> six = halves(AF_INET6, *index);
    if (!hasIpv6) {
        // A tunnel without IPv6 cannot carry it; left alone, IPv6 traffic would go past the
        // tunnel (and show the machine's own address). It is refused while connected instead.
        for (Route& route : six) {
            // An unreachable route needs no interface, so the output interface is cleared.
            route.type = RTN_UNREACHABLE;
            route.outputInterface = 0;
        }
    }
    wanted.insert(wanted.end(), six.begin(), six.end());
    std::vector<Route> added;
    // Added in order IPv4 0/1 and 128/1, then IPv6 ::/1 and 8000::/1; on a failure the routes
    // already added are deleted again, so no partial set is left.
    for (const Route& route : wanted) {
        failure = netlink::addRoute(route);
        if (!failure.empty()) {
            for (const Route& done : added)
                netlink::deleteRoute(done);
            return error("cannot route " + route.destination.text() +
                         "/1 into OrvikVPN: " + failure);
        }
        added.push_back(route);
    }
    libraryLog("RedirectToTun: all traffic routed into interface " + std::to_string(*index) +
               (hasIpv6 ? " (IPv4 and IPv6)" : " (IPv4; IPv6 refused)"));
    return "success";
}

namespace {

// The addresses of a server given as an IP literal (in brackets or not) or a host name.
std::string addressesOf(const char* server, std::vector<IpAddress>& addresses) {
    if (!server || !*server)
        return error("no server address given");
    std::string name = server;
    // "[::1]" becomes "::1"; "[]" is kept as it is, because the size must be over 2, and is then
    // refused as a host name.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    // An IP literal is used as given, with no lookup.
    if (std::optional<IpAddress> literal = IpAddress::parse(name)) {
        addresses.push_back(*literal);
    } else if (!validHostName(name)) {
        return error("invalid server address " + quoted(server));
    } else if (std::string failure = resolve(name, addresses); !failure.empty()) {
        return error("cannot resolve the server " + quoted(server) + ": " + failure);
    }
    return {};
}

} // namespace

// Gives the addresses as text, for requests to the helper, which routes addresses only.
std::string serverAddresses(const char* server, std::vector<std::string>& addresses) {
    std::vector<IpAddress> found;
    if (std::string failure = addressesOf(server, found); !failure.empty())
        return failure;
    for (const IpAddress& address : found)
        addresses.push_back(address.text());
    return {};
}

std::string routeServer(const char* server) {
    std::vector<IpAddress> addresses;
    if (std::string failure = addressesOf(server, addresses); !failure.empty())
        return failure;

    const int tunnel = tunnelInterface();
    // Each family's table is read once, on its first address: slot 0 is IPv4 and slot 1 is IPv6.
    std::vector<Route> tables[2];
    bool listed[2] = {false, false};
    std::vector<std::string> problems;
    int handled = 0;
    for (const IpAddress& address : addresses) {
        if (!isUnicast(address)) {
            problems.push_back(address.text() + " is not a unicast address");
            continue;
        }
        const int slot = address.family == AF_INET ? 0 : 1;
        if (!listed[slot]) {
            std::string failure = netlink::routes(address.family, tables[slot]);
            // When the read fails, listed stays false, so the next address of that family tries
            // again.
            if (!failure.empty()) {
                problems.push_back(failure);
                continue;
            }
            listed[slot] = true;
        }
        // An address of this machine is counted as handled without a route.
        if (isLocal(address, tables[slot])) {
            libraryLog("CreatePingRoute: " + address.text() + " is local, no route needed");
            ++handled;
            continue;
        }
        const std::optional<Route> outside = pathOutside(address, tables[slot], tunnel);
        if (!outside) {
            problems.push_back("no route to " + address.text() + " outside the tunnel");
            continue;
        }
        Route host;
        host.destination = address;
        host.prefixLength = static_cast<int>(address.size()) * 8;
        host.gateway = outside->gateway;
        host.outputInterface = outside->outputInterface;
        host.protocol = kRouteProtocol;
        // A route of the same place that is not ours (the user's own) is kept. Ours is put in
        // place of the one there in one step (no moment without it), so calling this again
        // after the network changed moves the route onto the new default gateway.
        if (hasForeignHostRoute(address, tables[slot])) {
            libraryLog("CreatePingRoute: kept the existing route to " + address.text());
            ++handled;
            continue;
        }
        // Replacing rather than adding means a second call overwrites our earlier route in one
        // step.
        const std::string failure = netlink::replaceRoute(host);
        if (!failure.empty()) {
            problems.push_back("cannot add the route " + host.describe() + ": " + failure);
            continue;
        }
        libraryLog("CreatePingRoute: route " + host.describe());
        ++handled;
    }
    for (const std::string& problem : problems)
        libraryLog("CreatePingRoute: " + problem);
    // One handled address is enough: of a multicast address and a routed one, the result is
    // "success" and the problem goes only to the log. When none is handled, all the problems are
    // joined with "; ".
    if (handled == 0) {
        std::string text;
        for (const std::string& problem : problems)
            text += (text.empty() ? "" : "; ") + problem;
        return error(text);
    }
    return "success";
}

void removeOurRoutes() {
    removeRoutes([](const Route&) { return true; });
}

void removeEngineRules() {
    // The engine's rules are taken to be those with priorities 9000 to 9010, both ends included;
    // rules at any other priority are left alone.
    constexpr uint32_t kFirst = 9000;
    constexpr uint32_t kLast = kFirst + 10;
    for (int family : {AF_INET, AF_INET6}) {
        std::vector<uint32_t> priorities;
        std::string failure = netlink::rulePriorities(family, priorities);
        if (!failure.empty()) {
            libraryLog("Removing rules: " + failure);
            continue;
        }
        for (uint32_t priority : priorities) {
            if (priority < kFirst || priority > kLast)
                continue;
            failure = netlink::deleteRule(family, priority);
            libraryLog("Removing rule " + std::to_string(priority) +
                       (family == AF_INET6 ? " (IPv6)" : "") +
                       (failure.empty() ? std::string() : ": " + failure));
        }
    }
}

} // namespace orvikvpn::routing
