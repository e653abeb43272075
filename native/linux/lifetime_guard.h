// Ties child processes to the life of the process that loaded the library: a small guard
// process (orvikvpn-guard beside the library, started once) holds a pidfd of every registered
// child and kills them all when the client's end of a socket closes, which happens however the
// client ends (SIGKILL included). While the client holds a tunnel (routes or the desktop's proxy
// set) the guard also knows it, and a client that ends without its disconnect leaves the guard
// to put back the desktop's proxy settings, remove the tunnel's routes and rules and the
// connection document.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace orvikvpn {

// Registers a child of the calling process. Returns an empty text on success, else an error.
std::string guardChild(pid_t pid);

// Tells the guard that a tunnel's system settings are in place (up) or have been undone.
std::string noteTunnel(bool up);

// What the library sends its guard: a child's process id (positive), or one of these.
inline constexpr int32_t kGuardTunnelUp = -1;
inline constexpr int32_t kGuardTunnelDown = -2;

// Parent process id of pid, or -1 when it cannot be read.
pid_t parentOf(pid_t pid);

} // namespace orvikvpn
