// The end of a tunnel the helper started: the engine ended (a stopped one killed at once), then
// everything of the tunnel removed from the system, whether its engine tidied up or not. What
// there is to remove is known without asking the engine, since the helper composed its tunnel
// (helper_policy.h): the routes of the library's protocol, the engine's policy rules (the
// helper's rule range, both families, the IPv6 "unreachable" rule of a tunnel without IPv6
// among them), the routes of the helper's table and the tunnel interface.
#pragma once

#include <sys/types.h>

namespace orvikvpn::teardown {

// Ends the engine: asked to end, killed when it has not after graceMs, or at once when it is
// stopped (a stopped process never handles the request). Waits for it and gives its wait
// status.
int endEngine(pid_t pid, int pidfd, int graceMs);

// Removes everything a tunnel of the helper leaves: after every end of a tunnel and when the
// helper starts (an earlier run may have ended without it).
void removeTunnel();

// Whether an interface of the tunnel's name exists.
bool tunnelInterfaceExists();

} // namespace orvikvpn::teardown
