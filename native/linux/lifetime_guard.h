// Ties child processes to the life of the process that loaded the library: a small guard
// process, forked once, holds a pidfd of every registered child and kills them all when the
// client's end of a socket closes, which happens however the client ends (SIGKILL included).
#pragma once

#include <string>
#include <sys/types.h>

namespace orvikvpn {

// Registers a child of the calling process. Returns an empty text on success, else an error.
std::string guardChild(pid_t pid);

// Parent process id of pid, or -1 when it cannot be read.
pid_t parentOf(pid_t pid);

} // namespace orvikvpn
