/*
 * Keeps a copy of the links, non-link-local addresses and main-table default routes seen on
 * rtnetlink, and reports only when that copy changes. open() binds a non-blocking socket to the
 * link, address and route groups, then fills the copy through reread(), which runs four blocking
 * dumps, each on its own socket. readChanges() later drains the subscribed socket. Both paths hand
 * each message to absorb(), which dispatches by type to absorbLink, absorbAddress or absorbRoute.
 * Each of those updates links_, addresses_ or defaults_ and returns true only when an entry was
 * added or removed, or a link's usability flipped.
 */
#include "platform/linux/netlink_watch_linux.h"

#include "linux/routing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace orvik::platform {
namespace {

// A link carries traffic when it is up and operational (IFF_RUNNING: its carrier is there, or
// it has none to tell). A link brought up comes up in two steps (up, then its carrier a moment
// later, sometimes after a second); only the second makes it usable.
bool usable(unsigned flags) {
    // Both bits are needed. Flags with IFF_UP set but IFF_RUNNING clear (just brought up, no
    // carrier yet) give false, so absorbLink reports nothing until the carrier arrives and the
    // result flips to true.
    return (flags & IFF_UP) && (flags & IFF_RUNNING);
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

template <typename Visit>
void forEachAttribute(const rtattr* first, int length, Visit visit) {
    // RTA_OK and RTA_NEXT shrink length as they step, so a truncated attribute ends the walk
    // instead of being read past the message's end.
    for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length))
        visit(a);
}

// Gives 0 when the payload is shorter than four bytes; the memcpy avoids an unaligned read of the
// attribute data.
uint32_t attribute32(const rtattr* a) {
    uint32_t value = 0;
    if (RTA_PAYLOAD(a) >= sizeof value)
        std::memcpy(&value, RTA_DATA(a), sizeof value);
    return value;
}

// Copies at most 16 bytes and leaves the rest zero, so an IPv4 address fills only the first 4
// bytes and still compares equal across messages as a set key.
std::array<uint8_t, 16> attributeAddress(const rtattr* a) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), bytes.size()));
    return bytes;
}

// One dump (links, addresses or routes) on a socket of its own, each answer handed to visit.
template <typename Visit>
bool dump(uint16_t type, int family, std::string& error, Visit visit) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        error = errnoText("netlink socket");
        return false;
    }
    // The receive timeout makes a dump that never ends with NLMSG_DONE fail with an error after 3
    // seconds instead of blocking open() or readChanges() forever.
    timeval limit{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    // The socket carries only this one request, so the sequence number is fixed and replies are
    // not matched against it.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = static_cast<unsigned char>(family);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = errnoText("netlink send");
        close(fd);
        return false;
    }
    // The uint64_t storage gives the buffer the alignment needed for the nlmsghdr casts below; one
    // recv can return several messages of a multi-part dump.
    std::vector<uint64_t> storage(32768 / sizeof(uint64_t));
    auto* buffer = reinterpret_cast<char*>(storage.data());
    for (;;) {
        const ssize_t got = recv(fd, buffer, storage.size() * sizeof(uint64_t), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errnoText("netlink receive") : "netlink: connection closed";
            close(fd);
            return false;
        }
        // A dump spans many datagrams. NLMSG_OK and NLMSG_NEXT walk the messages of one datagram,
        // and the outer loop keeps receiving until NLMSG_DONE or NLMSG_ERROR arrives.
        int remaining = static_cast<int>(got);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return true;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* answer = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // The kernel puts a negative errno in nlmsgerr, hence the negation before
                // strerror.
                error = std::string("netlink dump: ") + std::strerror(-answer->error);
                close(fd);
                return false;
            }
            visit(header);
        }
    }
}

} // namespace

NetlinkWatch::~NetlinkWatch() {
    if (socket_ >= 0)
        close(socket_);
}

bool NetlinkWatch::open(std::string& error) {
    // Non-blocking, so readChanges() can drain until EAGAIN without holding up the caller's event
    // loop.
    socket_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (socket_ < 0) {
        error = errnoText("netlink socket");
        return false;
    }
    // A burst (a network coming up) is several hundred messages; a larger buffer than the
    // default keeps them, and an overrun is still noticed (ENOBUFS) and read again.
    const int size = 1 << 20;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    if (bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error = errnoText("netlink bind");
        close(socket_);
        socket_ = -1;
        return false;
    }
    // Subscribed first, then read: what changes in between comes as a message that repeats
    // (and so changes nothing) or as a real change.
    if (!reread(error)) {
        close(socket_);
        socket_ = -1;
        return false;
    }
    return true;
}

bool NetlinkWatch::reread(std::string& error) {
    // The copy is cleared first, so a reread after an overrun rebuilds it from scratch and drops
    // entries whose removal messages were lost.
    links_.clear();
    addresses_.clear();
    defaults_.clear();
    const auto take = [this](const nlmsghdr* header) { absorb(header); };
    // The && stops at the first failed dump. Links come first so that ignored() already knows the
    // tunnel and loopback indexes while addresses and routes are absorbed. Routes are dumped once
    // per family, AF_INET and AF_INET6.
    return dump(RTM_GETLINK, AF_UNSPEC, error, take) && dump(RTM_GETADDR, AF_UNSPEC, error, take) &&
           dump(RTM_GETROUTE, AF_INET, error, take) && dump(RTM_GETROUTE, AF_INET6, error, take);
}

bool NetlinkWatch::readChanges() {
    if (socket_ < 0)
        return false;
    bool changed = false;
    std::vector<uint64_t> storage(65536 / sizeof(uint64_t));
    auto* buffer = reinterpret_cast<char*>(storage.data());
    for (;;) {
        const ssize_t got = recv(socket_, buffer, storage.size() * sizeof(uint64_t), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ENOBUFS) {
            // Messages were lost: what is there now is read again, and counts as a change.
            std::string ignoredError;
            // After rebuilding the copy, the loop goes on draining, since messages queued after
            // the overrun are still waiting on the socket.
            reread(ignoredError);
            changed = true;
            continue;
        }
        if (got <= 0)
            return changed; // EAGAIN: all read
        int remaining = static_cast<int>(got);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (absorb(header))
                changed = true;
        }
    }
}

// Any other message type changes nothing, including NLMSG_DONE and NLMSG_ERROR.
bool NetlinkWatch::absorb(const void* message) {
    const auto* header = static_cast<const nlmsghdr*>(message);
    switch (header->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
        return absorbLink(message, header->nlmsg_type == RTM_DELLINK);
    case RTM_NEWADDR:
    case RTM_DELADDR:
        return absorbAddress(message, header->nlmsg_type == RTM_DELADDR);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        return absorbRoute(message, header->nlmsg_type == RTM_DELROUTE);
    default:
        return false;
    }
}

// An index not yet in links_ is not ignored, so it counts as an ordinary link. Once the index is
// known, its stored name or IFF_LOOPBACK decides.
bool NetlinkWatch::ignored(int index) const {
    const auto link = links_.find(index);
    if (link == links_.end())
        return false;
    return link->second.name == orvikvpn::routing::kTunnelName ||
           (link->second.flags & IFF_LOOPBACK);
}

// Drops the default routes whose interface (third element of RouteKey) is index and, when asked,
// its addresses (first element of AddressKey). It reports nothing itself; the caller decides what
// counts as a change.
void NetlinkWatch::forgetInterface(int index, bool addressesToo) {
    std::erase_if(defaults_, [index](const RouteKey& key) { return std::get<2>(key) == index; });
    if (addressesToo)
        std::erase_if(addresses_,
                      [index](const AddressKey& key) { return std::get<0>(key) == index; });
}

bool NetlinkWatch::absorbLink(const void* message, bool removed) {
    const auto* header = static_cast<const nlmsghdr*>(message);
    // A message too short for the fixed ifinfomsg header is skipped as no change.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return false;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    LinkState now;
    now.flags = info->ifi_flags;
    forEachAttribute(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(header)), [&](const rtattr* a) {
        if (a->rta_type == IFLA_IFNAME) {
            const auto* text = static_cast<const char*>(RTA_DATA(a));
            // strnlen bounds the name by the payload, so a name without a terminating zero cannot
            // be read past the attribute.
            now.name.assign(text, strnlen(text, RTA_PAYLOAD(a)));
        }
    });
    const int index = info->ifi_index;
    const auto known = links_.find(index);
    const bool wasKnown = known != links_.end();
    const LinkState before = wasKnown ? known->second : LinkState{};
    // A message without IFLA_IFNAME keeps the name already known, so such an update cannot make
    // the tunnel look like an ordinary link.
    if (now.name.empty())
        now.name = before.name;
    // The stored state is checked through ignored() as well, so a link once known as the tunnel or
    // loopback stays ignored.
    const bool tunnelOrLoopback = now.name == orvikvpn::routing::kTunnelName ||
                                  (now.flags & IFF_LOOPBACK) || (wasKnown && ignored(index));
    if (removed) {
        links_.erase(index);
        forgetInterface(index, true);
        // A removal counts only for a link that was known and not ignored; deleting an index never
        // seen reports nothing.
        return wasKnown && !tunnelOrLoopback;
    }
    links_[index] = now;
    // The kernel drops IPv4 routes of a link that goes down without telling.
    if (wasKnown && (before.flags & IFF_UP) && !(now.flags & IFF_UP))
        forgetInterface(index, false);
    if (tunnelOrLoopback)
        return false;
    // A new index always counts. A known one counts only when usable() flips, for example before
    // IFF_UP alone and now IFF_UP with IFF_RUNNING gives false then true. A change of other flags
    // alone reports nothing.
    return !wasKnown || usable(before.flags) != usable(now.flags);
}

bool NetlinkWatch::absorbAddress(const void* message, bool removed) {
    const auto* header = static_cast<const nlmsghdr*>(message);
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return false;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    // A link-local address (IPv6 gives every link one, seconds after it comes up) leads
    // nowhere beyond the link: the path out does not change with it.
    if (info->ifa_scope != RT_SCOPE_UNIVERSE && info->ifa_scope != RT_SCOPE_SITE)
        return false;
    const int index = static_cast<int>(info->ifa_index);
    std::array<uint8_t, 16> local{};
    std::array<uint8_t, 16> address{};
    bool hasLocal = false;
    forEachAttribute(IFA_RTA(info), static_cast<int>(IFA_PAYLOAD(header)), [&](const rtattr* a) {
        if (a->rta_type == IFA_LOCAL) {
            local = attributeAddress(a);
            hasLocal = true;
        } else if (a->rta_type == IFA_ADDRESS) {
            address = attributeAddress(a);
        }
    });
    // IFA_LOCAL is preferred when present, because on a point-to-point link IFA_ADDRESS holds the
    // peer's address.
    const AddressKey key{index, info->ifa_family, hasLocal ? local : address, info->ifa_prefixlen};
    // insert().second and erase() > 0 are false for a repeat, so a refreshed address with the same
    // key reports nothing.
    const bool changed = removed ? addresses_.erase(key) > 0 : addresses_.insert(key).second;
    // The set is updated even for an ignored link; only the report is suppressed.
    return changed && !ignored(index);
}

bool NetlinkWatch::absorbRoute(const void* message, bool removed) {
    const auto* header = static_cast<const nlmsghdr*>(message);
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return false;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // Only default routes pass this check: prefix length 0, unicast type, not a cached clone, and
    // not installed under the library's own protocol number.
    if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST ||
        (info->rtm_flags & RTM_F_CLONED) || info->rtm_protocol == orvikvpn::routing::kRouteProtocol)
        return false;
    // rtm_table holds only 8 bits; an RTA_TABLE attribute, when present, overrides it with the
    // full 32-bit id.
    uint32_t table = info->rtm_table;
    uint32_t priority = 0;
    int interface = 0;
    std::array<uint8_t, 16> gateway{};
    forEachAttribute(RTM_RTA(info), static_cast<int>(RTM_PAYLOAD(header)), [&](const rtattr* a) {
        switch (a->rta_type) {
        case RTA_TABLE:
            table = attribute32(a);
            break;
        case RTA_PRIORITY:
            priority = attribute32(a);
            break;
        case RTA_OIF:
            interface = static_cast<int>(attribute32(a));
            break;
        case RTA_GATEWAY:
            gateway = attributeAddress(a);
            break;
        case RTA_MULTIPATH:
            // Several next hops: the first one stands for the route.
            if (interface == 0 && RTA_PAYLOAD(a) >= sizeof(rtnexthop))
                interface = static_cast<const rtnexthop*>(RTA_DATA(a))->rtnh_ifindex;
            break;
        default:
            break;
        }
    });
    // An engine's own table (and any other policy table) is not the path the system takes.
    if (table != RT_TABLE_MAIN || ignored(interface))
        return false;
    // Gateway and priority are part of the key, so the same default route through another gateway
    // or metric is a separate entry.
    const RouteKey key{info->rtm_family, priority, interface, gateway};
    if (removed)
        return defaults_.erase(key) > 0;
    bool changed = false;
    if (header->nlmsg_flags & NLM_F_REPLACE) {
        // The route of the same metric that this one replaced is gone.
        changed = std::erase_if(defaults_, [&](const RouteKey& other) {
                      return std::get<0>(other) == std::get<0>(key) &&
                             std::get<1>(other) == priority && other != key;
                  }) > 0;
    }
    // insert runs first, so the key is always stored; an erase done by a replace reports a change
    // even when the key itself was already present.
    return defaults_.insert(key).second || changed;
}

} // namespace orvik::platform
