// The library's side of the privileged helper: where the process may not administer the
// network itself, the tunnel's privileged steps are asked of the helper.
#pragma once

#include <string>

namespace orvikvpn::helper {

// Whether this process holds the network-administration capability.
bool canAdministerNetwork();
// The helper's socket path (ORVIK_VPN_HELPER_SOCKET, else the installed one).
std::string socketPath();
// True when this process must ask the helper: it cannot administer the network, and the
// helper's socket exists.
bool wanted();
// One request on a connection of its own; the helper's "result" text, else an "Error" text.
// Only members "request", "index" and "address" are sent.
std::string ask(const std::string& request, const std::string& name = {},
                const std::string& value = {});

} // namespace orvikvpn::helper
