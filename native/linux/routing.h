// Routes of the tunnel: everything into the engine's TUN interface, and a host route to the
// VPN server through the path the main table had before, so that the engine's own traffic to
// the server does not loop back into the tunnel. The routes are marked with a protocol number
// of their own, which is how they are found again and removed, also after a crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvikvpn::routing {

// The name the engine gives its TUN interface.
inline constexpr const char* kTunnelName = "OrvikVPN";
// The routing protocol number of the routes this library adds ("proto 79" in `ip route`).
inline constexpr uint8_t kRouteProtocol = 79;

// The decimal index of the tunnel interface once it exists, is up and has an address; an
// "Error" text until then.
std::string tunnelIndex();
// Routes all traffic into the tunnel interface of that index (decimal text): 0.0.0.0/1 and
// 128.0.0.0/1, and ::/1 and 8000::/1 when the interface has an IPv6 address; without one, ::/1
// and 8000::/1 are unreachable while the routes stand, so IPv6 never goes past the tunnel.
// "success" or an "Error" text; on failure nothing of it is left behind.
std::string redirectTo(const char* indexText);
// A host route to each address of the server (an IP literal or a host name) through the path
// the main table takes outside the tunnel, put in place of the one this library added before:
// called again after the network changed, it moves the route onto the new default gateway. A
// host route to the server that is not the library's is left as it is. "success" or an "Error"
// text.
std::string routeServer(const char* server);
// The addresses of the server (an IP literal, or a host name resolved here), as IP literals, for
// the privileged helper, which takes addresses only. Empty, or an "Error" text.
std::string serverAddresses(const char* server, std::vector<std::string>& addresses);
// Removes every route this library added.
void removeOurRoutes();
// Removes the policy rules an engine that routes by itself (DNS hiding on) adds, which an engine
// that was killed leaves behind: the rules of priority 9000 to 9010 of both families, as the
// engine's own clean-up does.
void removeEngineRules();

} // namespace orvikvpn::routing
