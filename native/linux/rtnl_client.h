// A small rtnetlink client: links, addresses and routes of the network namespace the calling
// process lives in. Every call opens its own socket, waits at most a few seconds for the
// kernel and answers an error text ("" on success).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvikvpn::netlink {

struct IpAddress {
    int family = 0; // AF_INET or AF_INET6; 0 when unset
    std::array<uint8_t, 16> bytes{};

    std::size_t size() const;
    std::string text() const;
    bool isSet() const { return family != 0; }
    // A literal IPv4 or IPv6 address (no brackets, no zone), or nothing.
    static std::optional<IpAddress> parse(const std::string& text);
    // Whether the first prefixLength bits of this address equal those of network.
    bool inPrefix(const IpAddress& network, int prefixLength) const;
};

struct Link {
    int index = 0;
    std::string name;
    std::string kind;   // the link kind, "tun" for TUN devices
    unsigned flags = 0; // IFF_*
};

struct Route {
    IpAddress destination; // family always set
    int prefixLength = 0;
    IpAddress gateway; // unset for a route straight onto the link
    int outputInterface = 0;
    uint32_t priority = 0;
    uint32_t table = 254; // RT_TABLE_MAIN
    uint8_t protocol = 0;
    uint8_t type = 1; // RTN_UNICAST
    uint8_t scope = 0;

    std::string describe() const;
};

// The link of that name or index; an unset optional when there is none.
std::string findLink(const std::string& name, std::optional<Link>& found);
std::string findLink(int index, std::optional<Link>& found);
// Deletes the link of that index (a TUN device even while a process holds it open).
std::string deleteLink(int index);
// The addresses of global scope the link has.
std::string globalAddresses(int index, std::vector<IpAddress>& found);
// Every route of the family (AF_INET or AF_INET6), of every table, except cached ones.
std::string routes(int family, std::vector<Route>& found);
// Adds a route; fails with "exists" in the text when an equal one (prefix, table, metric)
// is there already.
std::string addRoute(const Route& route);
// Adds the route, or puts it in place of the one of the same prefix, table and metric
// (NLM_F_REPLACE): a route that must follow a change (a new gateway) moves in one step.
std::string replaceRoute(const Route& route);
std::string deleteRoute(const Route& route);

// The priorities of the policy rules of the family (AF_INET or AF_INET6).
std::string rulePriorities(int family, std::vector<uint32_t>& found);
// Deletes the family's rule of that priority.
std::string deleteRule(int family, uint32_t priority);

} // namespace orvikvpn::netlink
