// The privileged helper's protocol, shared by the helper and the library.
//
// A Unix stream socket; every request is one JSON object on one line, answered by one JSON
// object on one line with a member "result": "success", a value, or a text containing "Error".
//   {"request":"start","document":TEXT}  + SCM_RIGHTS [working folder, error output]
//        starts the installed engine on the document, as the asking user; the folder and the
//        error-output descriptor become the engine's working directory and standard error.
//        Answer: "success" with "pid". The tunnel lives as long as this connection stays
//        open; when the engine ends by itself the connection gets {"event":"ended","code":N}.
//   {"request":"engine"}                 the engine's process id, as text
//   {"request":"interface"}              the tunnel interface's index, as text
//   {"request":"redirect","index":TEXT}  routes all traffic into the tunnel interface
//   {"request":"server-route","address":TEXT}   a host route to the server around the tunnel;
//        TEXT is an IP address (a name is resolved by the client first)
//   {"request":"install"}  + SCM_RIGHTS [the signed installer]
//        checks and runs a newer update as root; answered when the installer has ended
//   {"request":"stop"}                   removes every route and ends the engine (the user's
//                                        disconnect: the firewall table goes too)
//   {"request":"end"}                    the same, but the firewall table stays (a restart, or
//                                        a connection that ended by itself)
// Every request but "start" acts on the asking user's tunnel only.
#pragma once

#include <cstddef>

namespace orvikvpn::helper {

inline constexpr const char* kDefaultSocket = "/run/orvik-vpn/helper.sock";
// Names another socket (the tests' helpers, a helper run by hand elsewhere).
inline constexpr const char* kSocketVariable = "ORVIK_VPN_HELPER_SOCKET";
inline constexpr const char* kGroup = "orvik-vpn";
// The polkit action that lets a user outside the group ask (vpn.orvik.helper.policy).
inline constexpr const char* kConnectAction = "vpn.orvik.helper.connect";
// The polkit action that lets a user outside the group have an update installed (administrators).
inline constexpr const char* kInstallAction = "vpn.orvik.helper.install";
// The polkit action that lets a user outside the group turn lockdown on or off (it closes the
// whole machine, so the policy asks for an administrator).
inline constexpr const char* kLockdownAction = "vpn.orvik.helper.lockdown";
// Bounds of a request: its bytes (a connection document is a few kilobytes) and the nesting
// of its JSON, the document's included.
inline constexpr std::size_t kMostRequestBytes = 1024 * 1024;
inline constexpr int kMostDepth = 32;

} // namespace orvikvpn::helper
