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

// What the library sends its guard over a SOCK_SEQPACKET socket: one value a message. A child
// comes as its pidfd, opened by its parent (which has not reaped it, so the descriptor is that
// child's); the guard never sees a process id, which another process may have taken over by the
// time it reads the message.
inline constexpr int32_t kGuardChild = 1;     // with the child's pidfd attached
inline constexpr int32_t kGuardTunnelUp = -1; // nothing attached
inline constexpr int32_t kGuardTunnelDown = -2;

// Sends one message (descriptor -1: none). Returns 0, or the errno of the failure. Only system
// calls, so a forked child may use it.
int sendGuardMessage(int socket, int32_t value, int descriptor);

// Reads one message. Returns 1 with the value and the descriptor that came with it (-1: none;
// close-on-exec, the caller's to close), 0 when the other end has closed, -1 on an error. Extra
// descriptors are closed. Only system calls, so the guard forked without its program may use it.
int receiveGuardMessage(int socket, int32_t& value, int& descriptor);

// Removes the connection document lib_win/config.json below the folder open as workFolder
// without following a link on the way: a lib_win that is a link is not entered and a
// config.json that is not a plain file (a link planted in its place) is left alone. Returns
// what was done, for the log.
std::string removeConnectionDocument(int workFolder);

// Parent process id of pid, or -1 when it cannot be read.
pid_t parentOf(pid_t pid);

} // namespace orvikvpn
