// The kernel's routing messages (rtnetlink) about links, addresses and routes of the network
// namespace the watch was opened in, folded into the one thing the connection cares about:
// whether the path out of the machine, outside the tunnel, may have changed. Plain C++: the
// caller reads the socket when it is readable (on its event loop).
//
// What counts as a change:
//   - a link appearing or going away, or becoming usable or unusable (up and operational);
//   - an address added to or removed from a link (not a link-local one);
//   - a default route (either family) of the main table added, removed or replaced.
// What does not:
//   - anything on the tunnel's own interface (named as the native library names it, OrvikVPN)
//     and on the loopback interface;
//   - the policy rules and the routing tables of their own that an engine adds (the watch does
//     not subscribe to rules, and counts default routes of the main table only), and the
//     library's own routes (routing protocol 79: the tunnel's halves and the host route to the
//     server), so connecting the tunnel does not itself look like a new network;
//   - messages that repeat what is known already (an address the kernel refreshes, a route
//     told again): the watch keeps the links, addresses and default routes it has seen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace orvik::platform {

class NetlinkWatch {
public:
    NetlinkWatch() = default;
    ~NetlinkWatch();
    NetlinkWatch(const NetlinkWatch&) = delete;
    NetlinkWatch& operator=(const NetlinkWatch&) = delete;

    // Opens the socket (non-blocking, subscribed to the link, address and route groups of both
    // families) in the calling thread's network namespace and reads what is there now. False,
    // with the reason in error, when it cannot.
    bool open(std::string& error);
    // The socket to wait on for reading; -1 before open() succeeded.
    int descriptor() const { return socket_; }
    // Reads every message waiting on the socket; true when one of them changed the path (a
    // lost message counts as a change: the kernel's buffer overran, and what is there now is
    // read again).
    bool readChanges();

private:
    struct LinkState {
        std::string name;
        unsigned flags = 0;
    };
    // (interface, family, address, prefix length)
    using AddressKey = std::tuple<int, int, std::array<uint8_t, 16>, int>;
    // (family, priority, interface, gateway)
    using RouteKey = std::tuple<int, uint32_t, int, std::array<uint8_t, 16>>;

    bool absorb(const void* message);
    bool absorbLink(const void* message, bool removed);
    bool absorbAddress(const void* message, bool removed);
    bool absorbRoute(const void* message, bool removed);
    bool ignored(int index) const;
    void forgetInterface(int index, bool addressesToo);
    bool reread(std::string& error);

    int socket_ = -1;
    std::map<int, LinkState> links_;
    std::set<AddressKey> addresses_;
    std::set<RouteKey> defaults_;
};

} // namespace orvik::platform
