/*
 * Builds, applies and checks the tunnel's nftables table, finds the machine's directly connected
 * LAN subnets through netlink routes, and keeps the root-owned lockdown and measurement-way state
 * files. tableText() turns a Policy into the exact text that `nft list table` prints. applyTable()
 * sends "add, delete, then the table text" as one command text through Nft. It then reads the
 * table back with listing() and compares the two, so the prefix helpers must render subnets the
 * way nftables does: disjoint() sorts and deduplicates them, and valueOrSet() merges ranges.
 * serversIn() parses the server rules back out of that same listing, so it must follow the rule
 * shape tableText() writes.
 */
#include "firewall_linux.h"

#include "rtnl_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <nftables/libnftables.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace orvikvpn::firewall {
namespace {

using netlink::IpAddress;

// An address with a prefix length. When it comes from network() or parsePrefix(), the bits past
// the length are zero.
struct Prefix {
    IpAddress address;
    int length = 0;

    // As nftables prints it: the network's address, "/length" unless it is a single address.
    std::string text() const {
        const int full = static_cast<int>(address.size()) * 8;
        return length == full ? address.text() : address.text() + "/" + std::to_string(length);
    }
};

// The network of the address: the bits past the prefix length cleared.
Prefix network(IpAddress address, int length) {
    const int full = static_cast<int>(address.size()) * 8;
    length = std::clamp(length, 0, full);
    for (int bit = length; bit < full; ++bit)
        address.bytes[static_cast<std::size_t>(bit / 8)] &=
            static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    return {address, length};
}

std::optional<Prefix> parsePrefix(const std::string& text) {
    const std::size_t slash = text.find('/');
    const std::optional<IpAddress> address = IpAddress::parse(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    const int full = static_cast<int>(address->size()) * 8;
    int length = full;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        length = std::stoi(digits);
        if (length > full)
            return std::nullopt;
    }
    return network(*address, length);
}

// The prefixes of one family in address order, each once, none inside another (an nftables
// interval set takes no overlaps).
std::vector<Prefix> disjoint(std::vector<Prefix> prefixes, int family) {
    // Only prefixes of the asked family survive. Sorting by bytes, then by length, is numeric
    // address order, and it puts a wider prefix before the narrower ones that share its address.
    std::erase_if(prefixes, [family](const Prefix& p) { return p.address.family != family; });
    std::sort(prefixes.begin(), prefixes.end(), [](const Prefix& a, const Prefix& b) {
        return a.address.bytes != b.address.bytes ? a.address.bytes < b.address.bytes
                                                  : a.length < b.length;
    });
    std::vector<Prefix> kept;
    for (const Prefix& prefix : prefixes) {
        if (!kept.empty() && prefix.address.inPrefix(kept.back().address, kept.back().length))
            continue;
        kept.push_back(prefix);
    }
    return kept;
}

// A 128-bit unsigned integer, wide enough for an IPv6 address, so ranges can be computed with
// plain arithmetic.
__extension__ typedef unsigned __int128 Wide;

Wide wideOf(const IpAddress& address) {
    Wide value = 0;
    for (std::size_t i = 0; i < address.size(); ++i)
        value = (value << 8) | address.bytes[i];
    return value;
}

// The reverse of wideOf(): it fills the bytes from the last one, taking the low byte each time.
IpAddress addressOf(int family, Wide value) {
    IpAddress address;
    address.family = family;
    for (std::size_t i = address.size(); i-- > 0;) {
        address.bytes[i] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return address;
}

// One element of an interval set as nftables prints it: an address, a prefix where the range
// is one, else "first-last".
std::string elementText(int family, Wide first, Wide last) {
    // The width of the family decides the prefix length when a range turns out to be one prefix.
    const int bits = family == AF_INET ? 32 : 128;
    if (first == last)
        return addressOf(family, first).text();
    const Wide size = last - first + 1;
    if (size != 0 && (size & (size - 1)) == 0 && (first & (size - 1)) == 0) {
        int length = bits;
        for (Wide s = size; s > 1; s >>= 1)
            --length;
        return addressOf(family, first).text() + "/" + std::to_string(length);
    }
    return addressOf(family, first).text() + "-" + addressOf(family, last).text();
}

// "a" or "{ a, b }": one value, or an anonymous set, its elements as nftables keeps them
// (neighbouring and overlapping ranges merged into one).
std::string valueOrSet(const std::vector<Prefix>& prefixes) {
    // Expects a non-empty list of one family in address order, which is how lanRules() passes the
    // output of disjoint().
    const int family = prefixes.front().address.family;
    const int bits = family == AF_INET ? 32 : 128;
    std::vector<std::pair<Wide, Wide>> ranges;
    for (const Prefix& prefix : prefixes) {
        const Wide first = wideOf(prefix.address);
        const int hostBits = bits - prefix.length;
        // A shift by 128 would be undefined, so ::/0 takes the all-ones span directly.
        const Wide span = hostBits >= 128 ? ~Wide(0) : (Wide(1) << hostBits) - 1;
        const Wide last = first | span;
        if (!ranges.empty() && ranges.back().second != ~Wide(0) &&
            first <= ranges.back().second + 1)
            ranges.back().second = std::max(ranges.back().second, last);
        else
            ranges.emplace_back(first, last);
    }
    std::vector<std::string> elements;
    for (const auto& [first, last] : ranges)
        elements.push_back(elementText(family, first, last));
    // A single element is printed bare, without braces.
    if (elements.size() == 1)
        return elements.front();
    std::string text = "{ ";
    for (std::size_t i = 0; i < elements.size(); ++i)
        text += (i ? ", " : "") + elements[i];
    return text + " }";
}

// True when the prefix lies wholly inside one of the private, link-local or unique-local ranges,
// which requires a length at least the range's own. The list is parsed once, on the first call.
bool privateOrLinkLocal(const Prefix& prefix) {
    static const std::vector<Prefix> ranges = [] {
        std::vector<Prefix> found;
        for (const char* text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                 "fc00::/7", "fe80::/10"})
            found.push_back(*parsePrefix(text));
        return found;
    }();
    for (const Prefix& range : ranges) {
        if (range.address.family == prefix.address.family && prefix.length >= range.length &&
            prefix.address.inPrefix(range.address, range.length))
            return true;
    }
    return false;
}

// Allows up to 15 characters, because Linux interface names take 16 bytes with the terminator. The
// allowed characters exclude quotes and whitespace, so the name cannot close the double quotes it
// is put in within the rule text.
bool validInterfaceName(const std::string& name) {
    if (name.empty() || name.size() > 15)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

std::string markText(uint32_t mark) {
    char text[16];
    // Eight zero-padded hex digits, so 255 becomes "0x000000ff". The 16-byte buffer holds the 10
    // characters and the terminator.
    std::snprintf(text, sizeof text, "0x%08x", mark);
    return text;
}

// One libnftables context for one command text (one transaction), its output and errors kept.
class Nft {
public:
    // The context may be null, and run() reports that. Buffering sends nftables' output and errors
    // to memory, where output() and run() read them.
    Nft() : context_(nft_ctx_new(NFT_CTX_DEFAULT)) {
        if (context_) {
            nft_ctx_buffer_output(context_);
            nft_ctx_buffer_error(context_);
        }
    }
    ~Nft() {
        if (context_)
            nft_ctx_free(context_);
    }
    Nft(const Nft&) = delete;
    Nft& operator=(const Nft&) = delete;

    // Runs the commands; the empty text on success, else nftables' own words.
    std::string run(const std::string& commands) {
        if (!context_)
            return "libnftables cannot make a context";
        // libnftables returns 0 when the whole command text was accepted.
        if (nft_run_cmd_from_buffer(context_, commands.c_str()) == 0)
            return {};
        // The first line says it; the lines after it point into the commands.
        std::string error = nft_ctx_get_error_buffer(context_);
        error = error.substr(0, error.find('\n'));
        // The callers put their own "Error: " in front, so nftables' prefix of 7 characters is
        // dropped. "Error: No such file or directory" becomes "No such file or directory".
        if (error.starts_with("Error: "))
            error.erase(0, 7);
        return error.empty() ? std::string("nftables refused the commands") : error;
    }
    // Holds what the last listing command printed.
    std::string output() const { return context_ ? nft_ctx_get_output_buffer(context_) : ""; }

private:
    nft_ctx* context_;
};

std::string tableHeader() {
    return std::string("table inet ") + kTable;
}

// Removes our table if it is there; nothing else in the same transaction fails because of it.
std::string replacing() {
    // "add table" creates the table when it is missing and leaves it alone when present, so the
    // "delete" after it always finds a table. Any text that follows in the same command text then
    // builds the table afresh.
    return "add " + tableHeader() + "\ndelete " + tableHeader() + "\n";
}

// Only trailing newlines, spaces and tabs are cut, so the written text and the read-back text
// compare equal apart from their endings.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

} // namespace

// A tunnel or loopback that findLink() cannot find excludes no route. A family whose route dump
// reports an error is skipped. Only kernel-made unicast routes of the main table are kept, and
// only when they have no gateway, a non-zero length, and an output interface other than the tunnel
// and loopback. The result lists IPv4 first, then IPv6, each passed through disjoint().
std::vector<std::string> connectedLan(const std::string& tunnel) {
    std::optional<netlink::Link> tunnelLink;
    std::optional<netlink::Link> loopback;
    netlink::findLink(tunnel, tunnelLink);
    netlink::findLink("lo", loopback);
    std::vector<Prefix> found;
    for (int family : {AF_INET, AF_INET6}) {
        std::vector<netlink::Route> table;
        if (!netlink::routes(family, table).empty())
            continue;
        for (const netlink::Route& route : table) {
            if (route.table != RT_TABLE_MAIN || route.type != RTN_UNICAST ||
                route.protocol != RTPROT_KERNEL || route.gateway.isSet() ||
                route.prefixLength <= 0 ||
                (tunnelLink && route.outputInterface == tunnelLink->index) ||
                (loopback && route.outputInterface == loopback->index))
                continue;
            // network() clears any host bits before the private-range test.
            const Prefix prefix = network(route.destination, route.prefixLength);
            if (privateOrLinkLocal(prefix))
                found.push_back(prefix);
        }
    }
    std::vector<std::string> texts;
    for (int family : {AF_INET, AF_INET6}) {
        for (const Prefix& prefix : disjoint(found, family))
            texts.push_back(prefix.text());
    }
    return texts;
}

std::string tableText(const Policy& policy, std::string& error) {
    // An empty returned text always comes with a reason in error, and apply() relies on that.
    // Quoted inputs are cut to 64 characters to keep the message short.
    error.clear();
    if (!validInterfaceName(policy.tunnel)) {
        error = "invalid tunnel interface name";
        return {};
    }
    std::vector<std::string> serverRules;
    for (const Server& server : policy.servers) {
        const std::optional<IpAddress> address = IpAddress::parse(server.address);
        if (!address || server.port == 0) {
            error = "the server " + server.address.substr(0, 64) + " is not an IP address and port";
            return {};
        }
        const bool four = address->family == AF_INET;
        // Only packets carrying the mark may reach the server. serversIn() parses exactly this
        // word order back, so the two must change together.
        serverRules.push_back("meta mark " + markText(policy.mark) + (four ? " ip" : " ip6") +
                              " daddr " + address->text() +
                              (server.protocol == Protocol::Tcp ? " tcp" : " udp") + " dport " +
                              std::to_string(server.port) + " accept");
    }
    // The count is checked before any way is parsed.
    if (policy.measure.size() > kMostMeasureWays) {
        error = "more than " + std::to_string(kMostMeasureWays) + " measurement ways";
        return {};
    }
    std::vector<std::string> measureRules;
    for (const Server& way : policy.measure) {
        const std::optional<IpAddress> address = IpAddress::parse(way.address);
        if (!address || way.port == 0) {
            error = "the measurement way " + way.address.substr(0, 64) +
                    " is not an IP address and port";
            return {};
        }
        const std::string rule = std::string(address->family == AF_INET ? "ip" : "ip6") +
                                 " daddr " + address->text() +
                                 (way.protocol == Protocol::Tcp ? " tcp" : " udp") + " dport " +
                                 std::to_string(way.port) + " accept";
        // Duplicate ways give a single rule.
        if (std::find(measureRules.begin(), measureRules.end(), rule) == measureRules.end())
            measureRules.push_back(rule);
    }
    std::vector<Prefix> lan;
    for (const std::string& text : policy.lan) {
        const std::optional<Prefix> prefix = parsePrefix(text);
        if (!prefix) {
            error = "the LAN subnet " + text.substr(0, 64) + " is no address/length";
            return {};
        }
        lan.push_back(*prefix);
    }
    // From the LAN: its subnets and link-local IPv6. To it also the link's multicast (mDNS,
    // SSDP, IPv6 link scope) and the broadcast address.
    std::vector<Prefix> from = lan;
    from.push_back(*parsePrefix("fe80::/10"));
    std::vector<Prefix> to = from;
    for (const char* text : {"224.0.0.0/24", "239.255.255.250", "255.255.255.255", "ff02::/16"})
        to.push_back(*parsePrefix(text));

    const std::string tunnel = "\"" + policy.tunnel + "\"";
    std::string t = tableHeader() + " {\n";
    // Rules append in call order, and nftables matches them in chain order. The tabs and line
    // layout follow nftables' own printing, because applyTable() compares the two texts.
    const auto rule = [&t](const std::string& text) { t += "\t\t" + text + "\n"; };
    // Adds nothing when the LAN is blocked; otherwise it adds one rule per family that has
    // prefixes, with a single value or an anonymous set.
    const auto lanRules = [&](const char* direction, const std::vector<Prefix>& prefixes) {
        if (!policy.allowLan)
            return;
        const std::vector<Prefix> four = disjoint(prefixes, AF_INET);
        const std::vector<Prefix> six = disjoint(prefixes, AF_INET6);
        if (!four.empty())
            rule(std::string("ip ") + direction + " " + valueOrSet(four) + " accept");
        if (!six.empty())
            rule(std::string("ip6 ") + direction + " " + valueOrSet(six) + " accept");
    };

    t += "\tchain input {\n";
    rule("type filter hook input priority filter; policy drop;");
    rule("iifname \"lo\" accept");
    rule("iifname " + tunnel + " accept");
    rule("ct state established,related accept");
    // DHCPv4 replies from server port 67. The table is inet, so meta nfproto restricts the rule to
    // IPv4.
    rule("meta nfproto ipv4 udp sport 67 udp dport 68 accept");
    rule("ip6 saddr fe80::/10 udp sport 547 udp dport 546 accept");
    // A hop limit of 255 admits only neighbour-discovery packets that no router forwarded.
    rule("icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit "
         "255 accept");
    // Inbound LAN traffic is accepted after the fixed rules, and everything else meets the drop
    // policy.
    lanRules("saddr", from);
    t += "\t}\n\n";

    t += "\tchain output {\n";
    rule("type filter hook output priority filter; policy drop;");
    rule("oifname \"lo\" accept");
    rule("oifname " + tunnel + " accept");
    // Server and measurement rules come before the DNS rejects, so a server or measurement way on
    // port 53 still gets out.
    for (const std::string& server : serverRules)
        rule(server);
    for (const std::string& way : measureRules)
        rule(way);
    rule("meta nfproto ipv4 udp sport 68 udp dport 67 accept");
    rule("ip6 daddr { fe80::/10, ff02::1:2 } udp sport 546 udp dport 547 accept");
    rule("icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit "
         "255 accept");
    rule("icmpv6 type mld2-listener-report ip6 daddr ff02::16 accept");
    // DNS outside the tunnel goes nowhere, not even to a resolver on the LAN.
    rule("udp dport 53 reject");
    rule("tcp dport 53 reject with tcp reset");
    // LAN rules come after the DNS rejects, so DNS to a LAN resolver is refused first.
    lanRules("daddr", to);
    // TCP gets a reset and everything else an ICMP admin-prohibited reply, so blocked connections
    // fail at once instead of timing out.
    rule("meta l4proto tcp reject with tcp reset");
    rule("reject with icmpx admin-prohibited");
    t += "\t}\n\n";

    // Forwarding is let through only into the tunnel, and out of it only for replies.
    t += "\tchain forward {\n";
    rule("type filter hook forward priority filter; policy drop;");
    rule("oifname " + tunnel + " accept");
    rule("iifname " + tunnel + " ct state established,related accept");
    t += "\t}\n}\n";
    return t;
}

std::string applyTable(const std::string& text) {
    {
        // The block ends this context before listing() opens its own.
        Nft nft;
        if (const std::string failure = nft.run(replacing() + text); !failure.empty())
            return "Error: the firewall table was not applied: " + failure;
    }
    const std::string found = listing();
    // A failed listing reads as empty, so it also counts as a mismatch; the text nftables holds is
    // returned for comparison.
    if (trimmed(found) != trimmed(text))
        return "Error: the firewall table reads back otherwise than it was written:\n" + found;
    return "success";
}

std::string apply(const Policy& policy) {
    std::string error;
    const std::string text = tableText(policy, error);
    // tableText() returns empty text only together with a reason.
    if (text.empty())
        return "Error: the firewall table was not applied: " + error;
    return applyTable(text);
}

std::vector<Server> serversIn(const std::string& listing) {
    std::vector<Server> found;
    std::istringstream lines(listing);
    std::string line;
    const std::string start = "meta mark " + markText(kEngineMark) + " ";
    while (std::getline(lines, line)) {
        line.erase(0, line.find_first_not_of(" \t"));
        if (!line.starts_with(start))
            continue;
        std::istringstream words(line.substr(start.size()));
        std::string family, daddr, address, protocol, dport, port, verdict;
        words >> family >> daddr >> address >> protocol >> dport >> port >> verdict;
        if ((family != "ip" && family != "ip6") || daddr != "daddr" || dport != "dport" ||
            verdict != "accept" || (protocol != "tcp" && protocol != "udp") || port.empty() ||
            port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Up to five digits, so stoi cannot overflow; 0 and values above 65535 are skipped.
        const int number = std::stoi(port);
        if (number < 1 || number > 65535 || !IpAddress::parse(address))
            continue;
        found.push_back({address, static_cast<uint16_t>(number),
                         protocol == "tcp" ? Protocol::Tcp : Protocol::Udp});
    }
    return found;
}

std::string remove() {
    Nft nft;
    // The add before the delete makes a missing table succeed as well.
    if (const std::string failure = nft.run(replacing()); !failure.empty())
        return "Error: the firewall table was not removed: " + failure;
    return "success";
}

bool exists() {
    return !listing().empty();
}

std::string listing() {
    Nft nft;
    // Listing a missing table fails, which gives empty text.
    if (!nft.run("list " + tableHeader()).empty())
        return {};
    return nft.output();
}

namespace {

// Reads a state file of the folder: root's, writable by root alone, under 4096 bytes (without
// limit when large). A missing file reads as the empty text.
std::string readStateFile(const std::string& folder, const char* name, std::string& text,
                          std::size_t most = 4096) {
    text.clear();
    const std::string path = folder + "/" + name;
    // O_NOFOLLOW refuses a symbolic link as the last component. The checks that follow run fstat()
    // on this open descriptor, so they test the same file that is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::string() : "Error: " + path + ": " + std::strerror(errno);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) || static_cast<std::size_t>(info.st_size) >= most) {
        close(fd);
        return "Error: " + path + " is not a root-owned file that only root may change";
    }
    // The buffer takes the size fstat() reported. The loop stops at end of file or on an error,
    // and the resize keeps only the bytes actually read.
    std::string buffer(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t part = read(fd, buffer.data() + got, buffer.size() - got);
        if (part <= 0)
            break;
        got += static_cast<std::size_t>(part);
    }
    close(fd);
    buffer.resize(got);
    text = buffer;
    return {};
}

// Writes a state file of the folder whole (root's folder 0755 and file 0644).
std::string writeStateFile(const std::string& folder, const char* name, const std::string& text) {
    // An existing folder keeps its mode. The text goes to "name.new" first, and rename() replaces
    // the file in one step, so a reader sees the old file or the new one whole.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return "Error: " + folder + ": " + std::strerror(errno);
    const std::string path = folder + "/" + name;
    const std::string fresh = path + ".new";
    // A leftover ".new" is removed first, because O_EXCL below refuses an existing file.
    unlink(fresh.c_str());
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return "Error: " + fresh + ": " + std::strerror(errno);
    // fchmod() sets 0644 whatever the umask removed at open(). fsync() puts the contents on disk
    // before the rename.
    const bool written = fchmod(fd, 0644) == 0 &&
                         write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         fsync(fd) == 0;
    close(fd);
    if (!written || rename(fresh.c_str(), path.c_str()) != 0) {
        // errno is taken before unlink(), which could change it.
        const std::string failure = std::strerror(errno);
        unlink(fresh.c_str());
        return "Error: " + path + ": " + failure;
    }
    return {};
}

} // namespace

std::string readLockdown(const std::string& folder, Lockdown& state) {
    // The state is reset first, so any error leaves lockdown off and the LAN allowed.
    state = Lockdown{};
    std::string text;
    if (const std::string problem = readStateFile(folder, kLockdownFile, text); !problem.empty())
        return problem;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Lines must match exactly; other lines and other values leave the defaults, and a last
        // line without a newline still counts.
        if (line == "lockdown=on")
            state.on = true;
        else if (line == "allow-lan=off")
            state.allowLan = false;
    }
    return {};
}

std::string writeLockdown(const std::string& folder, const Lockdown& state) {
    // Always writes both keys, for example "lockdown=on\nallow-lan=off\n".
    return writeStateFile(folder, kLockdownFile,
                          std::string("lockdown=") + (state.on ? "on" : "off") +
                              "\nallow-lan=" + (state.allowLan ? "on" : "off") + "\n");
}

std::string readMeasureWays(const std::string& folder, std::vector<Server>& ways) {
    ways.clear();
    std::string text;
    if (const std::string problem = readStateFile(folder, kMeasureFile, text, 1 << 20);
        !problem.empty())
        return problem;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line) && ways.size() < kMostMeasureWays) {
        std::istringstream words(line);
        std::string address, port, protocol;
        words >> address >> port >> protocol;
        if (!IpAddress::parse(address) || (protocol != "tcp" && protocol != "udp") ||
            port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const int number = std::stoi(port);
        // Port 0 and ports above 65535 are skipped.
        if (number >= 1 && number <= 65535)
            ways.push_back({address, static_cast<uint16_t>(number),
                            protocol == "tcp" ? Protocol::Tcp : Protocol::Udp});
    }
    return {};
}

std::string writeMeasureWays(const std::string& folder, const std::vector<Server>& ways) {
    // Writes the same "address port protocol" lines that readMeasureWays() parses.
    std::string text;
    for (const Server& way : ways)
        text += way.address + " " + std::to_string(way.port) +
                (way.protocol == Protocol::Tcp ? " tcp\n" : " udp\n");
    return writeStateFile(folder, kMeasureFile, text);
}

Policy lockdownPolicy(const Lockdown& state) {
    // No servers and no measurement ways; the tunnel name and mark keep their defaults, and
    // connectedLan() runs only when the LAN is allowed.
    Policy policy;
    policy.allowLan = state.allowLan;
    if (state.allowLan)
        policy.lan = connectedLan();
    return policy;
}

} // namespace orvikvpn::firewall
