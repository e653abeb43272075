#include "lifetime_guard.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace orvikvpn {
namespace {

constexpr int kMaxChildren = 1024;
std::mutex guardMutex;
int guardPipe = -1;

int pidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Runs in the forked guard: only system calls, no allocation, no locks.
[[noreturn]] void guardLoop(int readEnd) {
    // Keep only the pipe: the guard must hold nothing of the client open.
    if (readEnd != 3) {
        dup2(readEnd, 3);
        readEnd = 3;
    }
    if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
        for (int fd = 4; fd < 65536; ++fd)
            close(fd);
    }
    // Out of the client's process group, so a Ctrl-C meant for the client does not end the
    // guard before it has done its work.
    setpgid(0, 0);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    static int pidfds[kMaxChildren];
    int count = 0;
    for (;;) {
        int32_t pid = 0;
        ssize_t got = read(readEnd, &pid, sizeof pid);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof pid))
            break; // the client is gone
        if (count == kMaxChildren) {
            // Forget children that have already ended.
            int kept = 0;
            for (int i = 0; i < count; ++i) {
                struct pollfd p = {pidfds[i], POLLIN, 0};
                if (poll(&p, 1, 0) == 1)
                    close(pidfds[i]);
                else
                    pidfds[kept++] = pidfds[i];
            }
            count = kept;
        }
        int fd = pidfdOpen(pid);
        if (fd >= 0 && count < kMaxChildren)
            pidfds[count++] = fd;
        else if (fd >= 0)
            close(fd);
    }
    for (int i = 0; i < count; ++i)
        syscall(SYS_pidfd_send_signal, pidfds[i], SIGKILL, nullptr, 0u);
    _exit(0);
}

std::string startGuard() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return std::string("Error: socketpair: ") + std::strerror(errno);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return std::string("Error: fork: ") + std::strerror(err);
    }
    if (pid == 0) {
        close(fds[1]);
        guardLoop(fds[0]);
    }
    close(fds[0]);
    guardPipe = fds[1];
    return {};
}

} // namespace

pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields go on after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state = 0;
    int ppid = -1;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        return -1;
    return ppid;
}

std::string guardChild(pid_t pid) {
    if (pid <= 0)
        return "Error: invalid process id " + std::to_string(pid);
    if (parentOf(pid) != getpid())
        return "Error: process " + std::to_string(pid) + " is not a child of this process";
    std::lock_guard lock(guardMutex);
    if (guardPipe < 0) {
        std::string error = startGuard();
        if (!error.empty())
            return error;
    }
    int32_t value = pid;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t written;
        do {
            written = send(guardPipe, &value, sizeof value, MSG_NOSIGNAL);
        } while (written < 0 && errno == EINTR);
        if (written == static_cast<ssize_t>(sizeof value))
            return {};
        // The guard has gone away: start a new one and try once more.
        int err = errno;
        close(guardPipe);
        guardPipe = -1;
        std::string error = startGuard();
        if (!error.empty() || attempt == 1)
            return error.empty() ? std::string("Error: guard: ") + std::strerror(err) : error;
    }
    return {};
}

} // namespace orvikvpn
