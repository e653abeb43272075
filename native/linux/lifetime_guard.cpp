#include "lifetime_guard.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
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

// Runs in the forked guard: only system calls. The socket becomes descriptor 3 and is all the
// guard keeps of the client.
void prepareGuard(int readEnd) {
    if (readEnd != 3) {
        dup2(readEnd, 3);
        close(readEnd);
    }
    fcntl(3, F_SETFD, 0);
    if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
        for (int fd = 4; fd < 65536; ++fd)
            close(fd);
    }
    // Out of the client's process group, so a Ctrl-C meant for the client does not end the
    // guard before it has done its work.
    setpgid(0, 0);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

// The guard when its program cannot be run: only system calls, no allocation, no locks.
[[noreturn]] void guardLoop(int readEnd) {

    static int pidfds[kMaxChildren];
    int count = 0;
    for (;;) {
        int32_t value = 0;
        int pidfd = -1;
        if (receiveGuardMessage(readEnd, value, pidfd) != 1)
            break; // the client is gone
        if (value != kGuardChild || pidfd < 0) {
            // Without the guard program, only the children are seen to.
            if (pidfd >= 0)
                close(pidfd);
            continue;
        }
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
        if (count < kMaxChildren)
            pidfds[count++] = pidfd;
        else
            close(pidfd);
    }
    for (int i = 0; i < count; ++i)
        syscall(SYS_pidfd_send_signal, pidfds[i], SIGKILL, nullptr, 0u);
    _exit(0);
}

// The guard program beside this library; "" when it cannot be found.
std::string guardProgram() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&guardChild), &info) == 0 || !info.dli_fname)
        return {};
    // Beside the library's file itself: the client may load it through a link.
    char* resolved = realpath(info.dli_fname, nullptr);
    std::string path = resolved ? resolved : info.dli_fname;
    std::free(resolved);
    const auto slash = path.rfind('/');
    path =
        (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/orvikvpn-guard";
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

std::string startGuard() {
    // Found before the fork: the forked child may only make system calls until it runs the
    // program.
    const std::string program = guardProgram();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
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
        prepareGuard(fds[0]);
        if (!program.empty()) {
            char* const arguments[] = {const_cast<char*>("orvikvpn-guard"), nullptr};
            execv(program.c_str(), arguments);
        }
        // Without the program the guard still ends the children.
        guardLoop(3);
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

namespace {

std::string guardSend(int32_t value, int descriptor = -1) {
    std::lock_guard lock(guardMutex);
    if (guardPipe < 0 && value == kGuardTunnelDown)
        return {}; // no guard, nothing to undo
    if (guardPipe < 0) {
        std::string error = startGuard();
        if (!error.empty())
            return error;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int err = sendGuardMessage(guardPipe, value, descriptor);
        if (err == 0)
            return {};
        // The guard has gone away: start a new one and try once more.
        close(guardPipe);
        guardPipe = -1;
        std::string error = startGuard();
        if (!error.empty() || attempt == 1)
            return error.empty() ? std::string("Error: guard: ") + std::strerror(err) : error;
    }
    return {};
}

} // namespace

std::string guardChild(pid_t pid) {
    if (pid <= 0)
        return "Error: invalid process id " + std::to_string(pid);
    // The descriptor first, then whose child the number names: while the process the descriptor
    // holds has not ended, nobody else can have its number, so a child that is still running
    // after the look is the child that was looked at.
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0)
        return "Error: process " + std::to_string(pid) + ": " + std::strerror(errno);
    const bool child = parentOf(pid) == getpid();
    struct pollfd ended = {pidfd, POLLIN, 0};
    const bool running = poll(&ended, 1, 0) == 0;
    std::string error;
    if (!running)
        error = child ? "" : "Error: process " + std::to_string(pid) + " has ended";
    else if (!child)
        error = "Error: process " + std::to_string(pid) + " is not a child of this process";
    else
        error = guardSend(kGuardChild, pidfd);
    close(pidfd);
    return error;
}

std::string noteTunnel(bool up) {
    return guardSend(up ? kGuardTunnelUp : kGuardTunnelDown);
}

} // namespace orvikvpn
