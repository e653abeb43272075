// A line sent over a connected Unix socket with open descriptors attached to it (SCM_RIGHTS), as
// the privileged helper takes its requests: the engine's working folder and error output with a
// start, the open installer with an install. Linux only; plain C++ (no Qt) so that the test
// programs that talk to the helper send the same way.
#pragma once

#include <span>
#include <string_view>

namespace orvik::platform {

// Sends all of bytes with the descriptors attached to the first part the socket takes; what a
// long line leaves over is sent after it, without descriptors. No descriptors: the bytes alone
// (none: nothing is sent). Never raises SIGPIPE. False with errno set when any of it cannot be
// sent, or when descriptors come without bytes to carry them (EINVAL).
bool sendWithDescriptors(int socket, std::string_view bytes, std::span<const int> descriptors);

} // namespace orvik::platform
