/*
 * Reads and changes the kernel's network state through a routing netlink socket: links, interface
 * addresses, routes and policy rules. Each public call builds one Request (a netlink header, a
 * fixed body and attributes), opens its own Channel, and lets exchange send it and hand every
 * answer of the same sequence number to a callback. The callback parses links, routes, addresses
 * or rule priorities into the caller's optional or vector. The exchange ends on the kernel's
 * acknowledgement or the end of a dump. Callers get an empty string on success and an error text
 * otherwise; a kernel error keeps its errno and, when the kernel sent one, its own explanation.
 */
#include "rtnl_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace orvikvpn::netlink {
namespace {

// Limit for each send and receive on the socket; a receive that waits longer ends the exchange
// with ETIMEDOUT.
constexpr int kAnswerSeconds = 3;

// For example ("netlink bind", EPERM) gives "netlink bind: Operation not permitted".
std::string errnoText(const char* what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

// One request message: a header, a fixed body and attributes.
class Request {
public:
    // The buffer starts zero-filled at NLMSG_SPACE(size), with the body placed right after the
    // aligned header. The port id stays 0, and the sequence number is written later by
    // Channel::exchange.
    Request(uint16_t type, uint16_t flags, const void* body, std::size_t size)
        : bytes_(NLMSG_SPACE(size), 0) {
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        std::memcpy(bytes_.data(), &header, sizeof header);
        std::memcpy(bytes_.data() + NLMSG_HDRLEN, body, size);
        setLength();
    }

    void attribute(uint16_t type, const void* data, std::size_t size) {
        // Each attribute starts at the aligned end of the message. rta_len counts the header and
        // payload without padding, while the buffer grows by the padded size. For example, a name
        // of 5 bytes including its NUL gets rta_len 9 and takes 12 bytes.
        const std::size_t offset = NLMSG_ALIGN(bytes_.size());
        rtattr head{};
        head.rta_type = type;
        head.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        bytes_.resize(offset + RTA_SPACE(size), 0);
        std::memcpy(bytes_.data() + offset, &head, sizeof head);
        std::memcpy(bytes_.data() + offset + RTA_LENGTH(0), data, size);
        setLength();
    }
    // The value is sent in host byte order.
    void attribute32(uint16_t type, uint32_t value) { attribute(type, &value, sizeof value); }

    void setSequence(uint32_t sequence) {
        std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_seq), &sequence, sizeof sequence);
    }
    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    // nlmsg_len is the whole buffer, including the zero padding after the last attribute, so it is
    // rewritten after every append.
    void setLength() {
        const auto length = static_cast<uint32_t>(bytes_.size());
        std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
    }

    std::vector<char> bytes_;
};

// A default Outcome means success, which is why Channel::failure_ starts out ok.
struct Outcome {
    int code = 0; // errno value of a failure, 0 on success
    std::string text;
    bool ok() const { return code == 0; }
};

// The text the kernel attached to an error (extended acknowledgement), if any.
std::string extendedMessage(const nlmsghdr* header) {
    // Attributes follow only when the kernel set NLM_F_ACK_TLVS. Unless NLM_F_CAPPED is set, the
    // kernel copies the whole failed request after nlmsgerr, so its payload must be skipped. For
    // example, with a 44-byte request the offset is 16 + 20 + 28 = 64.
    if (!(header->nlmsg_flags & NLM_F_ACK_TLVS))
        return {};
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    std::size_t offset = NLMSG_HDRLEN + sizeof(nlmsgerr);
    if (!(header->nlmsg_flags & NLM_F_CAPPED))
        offset += error->msg.nlmsg_len - NLMSG_HDRLEN;
    offset = NLMSG_ALIGN(offset);
    // Nothing after the echoed request means there is no extended text.
    if (offset >= header->nlmsg_len)
        return {};
    const char* base = reinterpret_cast<const char*>(header);
    int length = static_cast<int>(header->nlmsg_len - offset);
    for (auto* a = reinterpret_cast<const rtattr*>(base + offset); RTA_OK(a, length);
         a = RTA_NEXT(a, length)) {
        // strnlen keeps the text inside the payload even if it carries no terminating NUL.
        if (a->rta_type == NLMSGERR_ATTR_MSG && RTA_PAYLOAD(a) > 0)
            return std::string(static_cast<const char*>(RTA_DATA(a)),
                               strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
    }
    return {};
}

// One netlink socket, used for a single request by each public function. Setup errors are stored
// in failure_ and reported by the first exchange instead of being thrown.
class Channel {
public:
    Channel() {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) {
            failure_ = {errno, errnoText("netlink socket", errno)};
            return;
        }
        // Without these timeouts, a kernel that never answers would block recv forever. EAGAIN
        // after the limit is turned into ETIMEDOUT below.
        timeval limit{kAnswerSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int one = 1;
        // Asks the kernel to attach an error text to failures. Its return value is ignored, so
        // without it errors carry only the errno text.
        setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
        // Binding with nl_pid 0 lets the kernel choose this socket's port id.
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            failure_ = {errno, errnoText("netlink bind", errno)};
    }
    ~Channel() {
        if (fd_ >= 0)
            close(fd_);
    }
    // Not copyable, so the descriptor is closed exactly once.
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Sends the request and hands every answer message to onMessage, until the kernel
    // acknowledges the request or ends its dump.
    Outcome exchange(Request& request, const std::function<void(const nlmsghdr*)>& onMessage) {
        // A socket or bind failure from the constructor is returned before anything is sent.
        if (!failure_.ok())
            return failure_;
        // Numbers start at 1 on each channel. Only answers carrying this number are accepted.
        const uint32_t sequence = ++sequence_;
        request.setSequence(sequence);
        // nl_pid 0 addresses the kernel.
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(fd_, request.data(), request.size(), 0,
                   reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
            return {errno, errnoText("netlink send", errno)};
        // 64 KiB of uint64_t, so that messages cast to nlmsghdr are aligned. A dump may span
        // several datagrams, which is why recv is looped.
        std::vector<uint64_t> storage(65536 / sizeof(uint64_t));
        auto* buffer = reinterpret_cast<char*>(storage.data());
        for (;;) {
            ssize_t got = recv(fd_, buffer, storage.size() * sizeof(uint64_t), 0);
            // A receive interrupted by a signal is simply retried.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return {ETIMEDOUT, "netlink: the kernel did not answer"};
            if (got < 0)
                return {errno, errnoText("netlink receive", errno)};
            if (got == 0)
                return {EIO, "netlink: connection closed"};
            int remaining = static_cast<int>(got);
            for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
                 NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
                // Messages that belong to another sequence, such as stale answers, are skipped.
                if (header->nlmsg_seq != sequence)
                    continue;
                // A dump request has no NLM_F_ACK, so NLMSG_DONE is its only successful end.
                if (header->nlmsg_type == NLMSG_DONE)
                    return {};
                // An NLMSG_ERROR with error 0 is the acknowledgement; otherwise the kernel sends a
                // negated errno. For example, -17 becomes code EEXIST with the text "File exists",
                // plus the kernel's detail in parentheses.
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                    if (error->error == 0)
                        return {};
                    const int code = -error->error;
                    std::string text = std::strerror(code);
                    std::string detail = extendedMessage(header);
                    if (!detail.empty())
                        text += " (" + detail + ")";
                    return {code, text};
                }
                // Data answers, such as RTM_NEWLINK for a get request, come before the
                // acknowledgement and go to the callback.
                onMessage(header);
            }
        }
    }

private:
    int fd_ = -1;
    uint32_t sequence_ = 0;
    Outcome failure_;
};

template <typename Visit>
void forEachAttribute(const rtattr* first, int length, Visit visit) {
    // RTA_OK stops at the first attribute whose length does not fit the remaining bytes, so
    // trailing data that is cut short is ignored.
    for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length))
        visit(a);
}

std::string attributeText(const rtattr* a) {
    const auto* text = static_cast<const char*>(RTA_DATA(a));
    return std::string(text, strnlen(text, RTA_PAYLOAD(a)));
}

uint32_t attribute32(const rtattr* a) {
    // A payload shorter than 4 bytes gives 0.
    uint32_t value = 0;
    if (RTA_PAYLOAD(a) >= sizeof value)
        std::memcpy(&value, RTA_DATA(a), sizeof value);
    return value;
}

IpAddress attributeAddress(int family, const rtattr* a) {
    // The result stays a default IpAddress unless the family is IPv4 or IPv6 and the payload holds
    // 4 or 16 bytes.
    IpAddress address;
    const std::size_t size = family == AF_INET ? 4 : 16;
    if ((family == AF_INET || family == AF_INET6) && RTA_PAYLOAD(a) >= size) {
        address.family = family;
        std::memcpy(address.bytes.data(), RTA_DATA(a), size);
    }
    return address;
}

// Index and flags come from the fixed body. The name comes from IFLA_IFNAME and the kind from
// IFLA_INFO_KIND nested inside IFLA_LINKINFO. Fields whose attributes are absent keep their
// defaults.
Link parseLink(const nlmsghdr* header) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    Link link;
    link.index = info->ifi_index;
    link.flags = info->ifi_flags;
    forEachAttribute(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(header)), [&](const rtattr* a) {
        if (a->rta_type == IFLA_IFNAME) {
            link.name = attributeText(a);
        } else if (a->rta_type == IFLA_LINKINFO) {
            forEachAttribute(static_cast<const rtattr*>(RTA_DATA(a)),
                             static_cast<int>(RTA_PAYLOAD(a)), [&](const rtattr* inner) {
                                 if (inner->rta_type == IFLA_INFO_KIND)
                                     link.kind = attributeText(inner);
                             });
        }
    });
    return link;
}

std::string findLinkBy(int index, const std::string& name, std::optional<Link>& found) {
    // A nonzero index selects the link by index; otherwise the IFLA_IFNAME attribute, sent with
    // its NUL, selects it by name.
    found.reset();
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = index;
    Request request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, &body, sizeof body);
    if (!name.empty())
        request.attribute(IFLA_IFNAME, name.c_str(), name.size() + 1);
    Channel channel;
    Outcome outcome = channel.exchange(request, [&](const nlmsghdr* header) {
        if (header->nlmsg_type == RTM_NEWLINK)
            found = parseLink(header);
    });
    // ENODEV means no such link. That is not an error: found stays empty, and callers tell
    // "absent" apart from "failed" by the empty text.
    if (outcome.code == ENODEV) {
        found.reset();
        return {};
    }
    return outcome.ok() ? std::string() : "link lookup: " + outcome.text;
}

Route parseRoute(const nlmsghdr* header) {
    // Family and prefix length are taken from the body, so a default route, which has no RTA_DST,
    // still keeps its family with prefix 0. The 8-bit rtm_table is overwritten by RTA_TABLE, which
    // carries table ids above 255.
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
    Route route;
    route.destination.family = info->rtm_family;
    route.prefixLength = info->rtm_dst_len;
    route.table = info->rtm_table;
    route.protocol = info->rtm_protocol;
    route.type = info->rtm_type;
    route.scope = info->rtm_scope;
    forEachAttribute(RTM_RTA(info), static_cast<int>(RTM_PAYLOAD(header)), [&](const rtattr* a) {
        switch (a->rta_type) {
        case RTA_DST:
            route.destination = attributeAddress(info->rtm_family, a);
            break;
        case RTA_GATEWAY:
            route.gateway = attributeAddress(info->rtm_family, a);
            break;
        case RTA_OIF:
            route.outputInterface = static_cast<int>(attribute32(a));
            break;
        case RTA_PRIORITY:
            route.priority = attribute32(a);
            break;
        case RTA_TABLE:
            route.table = attribute32(a);
            break;
        case RTA_MULTIPATH: {
            // Several next hops: the route is taken through the first one.
            if (RTA_PAYLOAD(a) < sizeof(rtnexthop) || route.outputInterface != 0)
                break;
            const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
            route.outputInterface = hop->rtnh_ifindex;
            // The hop length is clamped to the attribute's payload. Its own attributes start after
            // the rtnexthop header. For example, rtnh_len 16 leaves 16 - 8 = 8 bytes, which is one
            // IPv4 RTA_GATEWAY.
            const int hopLength = std::min<int>(hop->rtnh_len, static_cast<int>(RTA_PAYLOAD(a)));
            forEachAttribute(RTNH_DATA(hop), hopLength - static_cast<int>(RTNH_LENGTH(0)),
                             [&](const rtattr* inner) {
                                 if (inner->rta_type == RTA_GATEWAY)
                                     route.gateway = attributeAddress(info->rtm_family, inner);
                             });
            break;
        }
        default:
            break;
        }
    });
    return route;
}

Request routeRequest(uint16_t type, uint16_t flags, const Route& route, uint8_t scope) {
    rtmsg body{};
    body.rtm_family = static_cast<unsigned char>(route.destination.family);
    body.rtm_dst_len = static_cast<unsigned char>(route.prefixLength);
    // rtm_table holds only 0 to 255. Larger ids put 0 here and rely on the RTA_TABLE attribute,
    // which is always sent.
    body.rtm_table = static_cast<unsigned char>(route.table < 256 ? route.table : 0u);
    body.rtm_protocol = route.protocol;
    body.rtm_scope = scope;
    body.rtm_type = route.type;
    Request request(type, flags, &body, sizeof body);
    // RTA_DST is always sent with the family's full address size, even for prefix 0. Gateway,
    // interface and priority are added only when they are set.
    request.attribute(RTA_DST, route.destination.bytes.data(), route.destination.size());
    request.attribute32(RTA_TABLE, route.table);
    if (route.gateway.isSet())
        request.attribute(RTA_GATEWAY, route.gateway.bytes.data(), route.gateway.size());
    if (route.outputInterface > 0)
        request.attribute32(RTA_OIF, static_cast<uint32_t>(route.outputInterface));
    if (route.priority != 0)
        request.attribute32(RTA_PRIORITY, route.priority);
    return request;
}

// A route through a gateway (and every IPv6 route) reaches beyond the link.
uint8_t scopeOf(const Route& route) {
    return route.gateway.isSet() || route.destination.family == AF_INET6 ? RT_SCOPE_UNIVERSE
                                                                         : RT_SCOPE_LINK;
}

} // namespace

std::size_t IpAddress::size() const {
    // An unset address has size 0, which also makes inPrefix accept only prefix 0 for it.
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    // Both an unset address and a failed conversion print as "?".
    if (!isSet() || !inet_ntop(family, bytes.data(), buffer, sizeof buffer))
        return "?";
    return buffer;
}

std::optional<IpAddress> IpAddress::parse(const std::string& text) {
    IpAddress address;
    if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

bool IpAddress::inPrefix(const IpAddress& network, int prefixLength) const {
    // Families must match, and the prefix may not exceed the address's bit count.
    if (family != network.family || prefixLength < 0 || prefixLength > static_cast<int>(size()) * 8)
        return false;
    const int whole = prefixLength / 8;
    if (std::memcmp(bytes.data(), network.bytes.data(), static_cast<std::size_t>(whole)) != 0)
        return false;
    const int rest = prefixLength % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (bytes[static_cast<std::size_t>(whole)] & mask) ==
           (network.bytes[static_cast<std::size_t>(whole)] & mask);
}

std::string Route::describe() const {
    std::string text = destination.text() + "/" + std::to_string(prefixLength);
    if (gateway.isSet())
        text += " via " + gateway.text();
    if (outputInterface > 0)
        text += " on interface " + std::to_string(outputInterface);
    return text;
}

std::string findLink(const std::string& name, std::optional<Link>& found) {
    return findLinkBy(0, name, found);
}

std::string findLink(int index, std::optional<Link>& found) {
    return findLinkBy(index, {}, found);
}

std::string deleteLink(int index) {
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = index;
    Request request(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, &body, sizeof body);
    Channel channel;
    Outcome outcome = channel.exchange(request, [](const nlmsghdr*) {});
    // A link that is already gone counts as removed.
    return outcome.ok() || outcome.code == ENODEV ? std::string() : "link removal: " + outcome.text;
}

std::string globalAddresses(int index, std::vector<IpAddress>& found) {
    // Dumps the addresses of every interface of both families, keeping those of this index with
    // universe scope, which drops link-local and host addresses. IFA_LOCAL is preferred because on
    // a point-to-point link IFA_ADDRESS is the peer; when only IFA_ADDRESS exists, that one is
    // used.
    found.clear();
    ifaddrmsg body{};
    body.ifa_family = AF_UNSPEC;
    Request request(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, &body, sizeof body);
    Channel channel;
    Outcome outcome = channel.exchange(request, [&](const nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWADDR)
            return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
        if (static_cast<int>(info->ifa_index) != index || info->ifa_scope != RT_SCOPE_UNIVERSE)
            return;
        IpAddress local;
        IpAddress peer;
        forEachAttribute(IFA_RTA(info), static_cast<int>(IFA_PAYLOAD(header)),
                         [&](const rtattr* a) {
                             if (a->rta_type == IFA_LOCAL)
                                 local = attributeAddress(info->ifa_family, a);
                             else if (a->rta_type == IFA_ADDRESS)
                                 peer = attributeAddress(info->ifa_family, a);
                         });
        if (local.isSet() || peer.isSet())
            found.push_back(local.isSet() ? local : peer);
    });
    return outcome.ok() ? std::string() : "address list: " + outcome.text;
}

std::string routes(int family, std::vector<Route>& found) {
    // Dumps the routes of every table of this family. Cloned cache entries and other families are
    // left out.
    found.clear();
    rtmsg body{};
    body.rtm_family = static_cast<unsigned char>(family);
    Request request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, &body, sizeof body);
    Channel channel;
    Outcome outcome = channel.exchange(request, [&](const nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
        if (info->rtm_family != family || (info->rtm_flags & RTM_F_CLONED))
            return;
        found.push_back(parseRoute(header));
    });
    return outcome.ok() ? std::string() : "route list: " + outcome.text;
}

std::string addRoute(const Route& route) {
    // NLM_F_EXCL makes an existing matching route fail with EEXIST, reported with its destination
    // and prefix.
    Request request = routeRequest(
        RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, route, scopeOf(route));
    Channel channel;
    Outcome outcome = channel.exchange(request, [](const nlmsghdr*) {});
    if (outcome.code == EEXIST)
        return "a route to " + route.destination.text() + "/" + std::to_string(route.prefixLength) +
               " exists already";
    return outcome.ok() ? std::string() : outcome.text;
}

std::string replaceRoute(const Route& route) {
    // CREATE with REPLACE overwrites a matching route, or adds it when none exists.
    Request request =
        routeRequest(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, route,
                     scopeOf(route));
    Channel channel;
    Outcome outcome = channel.exchange(request, [](const nlmsghdr*) {});
    return outcome.ok() ? std::string() : outcome.text;
}

std::string deleteRoute(const Route& route) {
    // Scope RT_SCOPE_NOWHERE in a delete request matches a route of any scope.
    Request request =
        routeRequest(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, route, RT_SCOPE_NOWHERE);
    Channel channel;
    Outcome outcome = channel.exchange(request, [](const nlmsghdr*) {});
    return outcome.ok() ? std::string() : outcome.text;
}

std::string rulePriorities(int family, std::vector<uint32_t>& found) {
    found.clear();
    fib_rule_hdr body{};
    body.family = static_cast<uint8_t>(family);
    Request request(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP, &body, sizeof body);
    Channel channel;
    Outcome outcome = channel.exchange(request, [&](const nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWRULE)
            return;
        const auto* info = static_cast<const fib_rule_hdr*>(NLMSG_DATA(header));
        if (info->family != family)
            return;
        // No macro walks rule attributes, so their start and length are computed from the aligned
        // fib_rule_hdr by hand.
        const int length =
            static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *info));
        const auto* first = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(info) +
                                                            NLMSG_ALIGN(sizeof *info));
        // A rule without FRA_PRIORITY is listed as priority 0. Every rule adds one entry, so equal
        // priorities can repeat.
        uint32_t priority = 0;
        forEachAttribute(first, length, [&](const rtattr* a) {
            if (a->rta_type == FRA_PRIORITY)
                priority = attribute32(a);
        });
        found.push_back(priority);
    });
    return outcome.ok() ? std::string() : "rule list: " + outcome.text;
}

std::string deleteRule(int family, uint32_t priority) {
    fib_rule_hdr body{};
    body.family = static_cast<uint8_t>(family);
    // Only the family and priority are given, so any rule of that family at that priority matches.
    Request request(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, &body, sizeof body);
    request.attribute32(FRA_PRIORITY, priority);
    Channel channel;
    Outcome outcome = channel.exchange(request, [](const nlmsghdr*) {});
    return outcome.ok() ? std::string() : outcome.text;
}

} // namespace orvikvpn::netlink
