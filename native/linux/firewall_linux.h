// The tunnel's firewall: one nftables table of ours (inet "orvik", so IPv4 and IPv6 alike) that
// lets nothing leave, arrive or pass outside the tunnel while the user wants the tunnel. Its
// chains drop by default; what they let through is loopback, the tunnel interface (by name, so
// the rule holds before the interface exists and after it is gone), the VPN server's address,
// port and protocol for packets that carry the engine's mark, what the link itself needs (DHCP,
// IPv6 neighbour and router discovery), the service's own locations' ways for the delay
// measurement (unmarked: its engines run as the user), and the directly connected LAN subnets
// unless they are blocked. DNS (port 53, UDP and TCP) outside the tunnel is refused before any LAN
// rule, and what is refused on the way out is answered at once (a TCP reset, an ICMP unreachable).
//
// The table is kernel state: it stays when the process that applied it ends, and is replaced or
// removed only on purpose. Every change is one nftables transaction, read back after it.
#pragma once

#include "helper_policy.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvikvpn::firewall {

// The table's name ("table inet orvik").
inline constexpr const char* kTable = "orvik";
// The meta mark the engine puts on its own sockets (sing-box's route.default_mark). Only a
// process with the network-administration capability can set a mark, so no other program of
// the user's can send as the engine.
inline constexpr uint32_t kEngineMark = policy::kEngineMark;
// The name of the tunnel interface the rules let through.
inline constexpr const char* kTunnelName = policy::kInterface;

enum class Protocol { Tcp, Udp };

// One way to the VPN server: an IP literal (no names), a port and a protocol.
struct Server {
    std::string address;
    uint16_t port = 0;
    Protocol protocol = Protocol::Tcp;
};

// The most measurement ways a table takes.
inline constexpr std::size_t kMostMeasureWays = 4096;

struct Policy {
    // The servers the engine may reach outside the tunnel; none while disconnected in lockdown.
    std::vector<Server> servers;
    // The ways to the key's locations the delay measurement may take outside the tunnel, with
    // or without a mark (the measurement's engines run as the user and cannot mark): exactly
    // these addresses, ports and protocols, at most kMostMeasureWays.
    std::vector<Server> measure;
    std::string tunnel = kTunnelName;
    uint32_t mark = kEngineMark;
    // Whether the LAN subnets below are let through (they and link-local multicast).
    bool allowLan = true;
    // The LAN subnets as "address/length"; connectedLan() gives the machine's own.
    std::vector<std::string> lan;
};

// The directly connected subnets of private, link-local or unique-local addresses (the prefix
// routes the kernel made for the addresses of every interface but loopback and the tunnel).
std::vector<std::string> connectedLan(const std::string& tunnel = kTunnelName);

// The table as `nft list table inet orvik` prints it; an empty text and the reason in error
// when the policy cannot be written (a server that is no IP literal, a bad interface name).
std::string tableText(const Policy& policy, std::string& error);

// Puts the policy's table in place of any table of ours, in one transaction, then reads it back
// and compares. "success" or an "Error" text; on a failure before the transaction the previous
// table stays as it was.
std::string apply(const Policy& policy);
// The same for a table text given whole (how tableText() writes it).
std::string applyTable(const std::string& text);
// The servers of the engine's mark in a table as listing() gives it (how a helper that started
// again finds the tunnel's ways).
std::vector<Server> serversIn(const std::string& listing);
// Removes our table. "success" (also when there was none) or an "Error" text.
std::string remove();
// Whether our table exists.
bool exists();
// Our table as nftables prints it; empty when there is none.
std::string listing();

// Lockdown: the user's choice that traffic stays closed also while disconnected. The helper
// keeps it in a root-owned file, so that an early-boot unit closes the machine before any
// network comes up.
struct Lockdown {
    bool on = false;
    bool allowLan = true;
};
// The folder of the state file (a test names another).
inline constexpr const char* kStateFolder = "/var/lib/orvik-vpn";
// The file in that folder.
inline constexpr const char* kLockdownFile = "lockdown";
// Reads the state. A missing file is lockdown off; a file not root's or writable by others is
// an error (and counts as off).
std::string readLockdown(const std::string& folder, Lockdown& state);
// Writes it (root's folder 0755 and file 0644, replaced whole).
std::string writeLockdown(const std::string& folder, const Lockdown& state);
// The file of the measurement ways (one "address port tcp|udp" a line), in the same folder: the
// helper keeps them there so that every table it builds, also after it started again, has them.
inline constexpr const char* kMeasureFile = "measure";
// Reads them (a missing file: none; checked like the lockdown file); at most kMostMeasureWays.
std::string readMeasureWays(const std::string& folder, std::vector<Server>& ways);
// Writes them (replaced whole).
std::string writeMeasureWays(const std::string& folder, const std::vector<Server>& ways);
// The policy of lockdown while disconnected: no server, the LAN when allowed.
Policy lockdownPolicy(const Lockdown& state);

} // namespace orvikvpn::firewall
