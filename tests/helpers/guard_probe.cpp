// Test helper: the client's side of the real guard program (orvikvpn-guard), spoken as the
// library speaks it (lifetime_guard.h): a SOCK_SEQPACKET socket that is the guard's descriptor 3.
// usage: guard_probe GUARD children         two children registered (their pidfds), the client's
//                                           end closed: prints "ended N", the children the guard
//                                           killed
//        guard_probe GUARD reuse            in a PID namespace of its own: a child is registered
//                                           while the guard is stopped, the child ends and
//                                           another process takes its number before the guard
//                                           reads the registration, then the client's end
//                                           closes: prints "spared" when the guard leaves that
//                                           process alone ("killed" when it ends it), then
//                                           "ended" when it ended a second child registered
//                                           beside, which is still running ("running" if not)
//        guard_probe GUARD tunnel FOLDER    the guard run in FOLDER and in a network namespace of
//                                           its own, told that a tunnel is up, then the client's
//                                           end closed: it undoes the tunnel (its routes, the
//                                           proxy settings of a desktop it finds none of, the
//                                           connection document below FOLDER); prints "undone"
// Exit 77: this cannot be done here (the reason on standard error); 1: a step failed.
#include "lifetime_guard.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* guardProgram = nullptr;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "guard_probe: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void cannot(const std::string& why) {
    std::fprintf(stderr, "guard_probe: %s\n", why.c_str());
    std::exit(77);
}

// A child that waits to be ended.
pid_t sleeper() {
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Holds no copy of the client's end (which would keep the guard waiting), and goes with
        // the probe.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            pause();
    }
    return pid;
}

// The guard, started as the library starts it; client is the library's end of the socket.
// folder: its working folder (nullptr: this one); ownNetwork: in a network namespace of its own.
pid_t startGuard(int& client, const char* folder, bool ownNetwork) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair");
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        if (ownNetwork && unshare(CLONE_NEWNET) != 0)
            _exit(77);
        if (folder && chdir(folder) != 0)
            _exit(126);
        if (dup2(fds[0], 3) != 3 || fcntl(3, F_SETFD, 0) != 0)
            _exit(126);
        // A desktop it finds none of, and settings that stay in memory.
        std::string home = std::string("HOME=") + (folder ? folder : "/nonexistent");
        std::vector<std::string> kept{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                      "GSETTINGS_BACKEND=memory", home};
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name))
                kept.push_back(std::string(name) + "=" + value);
        }
        std::vector<char*> env;
        for (std::string& entry : kept)
            env.push_back(entry.data());
        env.push_back(nullptr);
        char arg0[] = "orvikvpn-guard";
        char* argv[] = {arg0, nullptr};
        execve(guardProgram, argv, env.data());
        _exit(127);
    }
    close(fds[0]);
    client = fds[1];
    return pid;
}

void registerChild(int client, pid_t child) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0)
        fail("pidfd_open");
    if (const int err = orvikvpn::sendGuardMessage(client, orvikvpn::kGuardChild, pidfd); err) {
        errno = err;
        fail("send");
    }
    close(pidfd);
}

// The guard's end, after the client's end has closed.
void awaitGuard(pid_t guard) {
    int status = 0;
    if (waitpid(guard, &status, 0) != guard)
        fail("waitpid guard");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        cannot("no network namespace can be made here");
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 126)
        cannot("the guard did not start (" + std::to_string(WEXITSTATUS(status)) + ")");
}

bool killedBySigkill(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        fail("waitpid child");
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int children() {
    int client = -1;
    const pid_t guard = startGuard(client, nullptr, false);
    const pid_t first = sleeper();
    const pid_t second = sleeper();
    registerChild(client, first);
    registerChild(client, second);
    close(client);
    awaitGuard(guard);
    std::printf("ended %d\n", int(killedBySigkill(first)) + int(killedBySigkill(second)));
    return 0;
}

// Run as the first process of a PID namespace of its own, where nobody else takes numbers.
int reuseInNamespace() {
    int client = -1;
    const pid_t guard = startGuard(client, nullptr, false);
    // A guard that is busy elsewhere reads the registration late.
    if (kill(guard, SIGSTOP) != 0)
        fail("stop the guard");
    const pid_t registered = sleeper();
    registerChild(client, registered);
    const pid_t beside = sleeper();
    registerChild(client, beside);
    kill(registered, SIGKILL);
    if (!killedBySigkill(registered))
        fail("the registered child did not end");
    // The next process takes the number that was the registered child's.
    const int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string before = std::to_string(registered - 1);
    if (last < 0 || write(last, before.data(), before.size()) != ssize_t(before.size()))
        cannot(std::string("cannot choose the next process id: ") + std::strerror(errno));
    close(last);
    const pid_t successor = sleeper();
    if (successor != registered) {
        kill(successor, SIGKILL);
        cannot("the number " + std::to_string(registered) + " went to " +
               std::to_string(successor));
    }
    kill(guard, SIGCONT);
    close(client);
    awaitGuard(guard);
    int status = 0;
    const bool running = waitpid(successor, &status, WNOHANG) == 0;
    const bool besideRunning = waitpid(beside, &status, WNOHANG) == 0;
    std::printf("%s %s\n", running ? "spared" : "killed", besideRunning ? "running" : "ended");
    std::fflush(stdout);
    kill(successor, SIGKILL);
    waitpid(successor, &status, 0);
    kill(beside, SIGKILL);
    waitpid(beside, &status, 0);
    return 0;
}

[[noreturn]] void reuse() {
    if (unshare(CLONE_NEWPID) != 0)
        cannot(std::string("no PID namespace can be made here: ") + std::strerror(errno));
    std::fflush(stdout);
    const pid_t first = fork();
    if (first < 0)
        fail("fork");
    if (first == 0)
        _exit(reuseInNamespace());
    int status = 0;
    if (waitpid(first, &status, 0) != first)
        fail("waitpid");
    // Ended without the exit handlers: a leak check at exit would start a task of its own, in
    // the namespace whose first process has ended.
    std::fflush(stdout);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int tunnel(const char* folder) {
    int client = -1;
    const pid_t guard = startGuard(client, folder, true);
    if (const int err = orvikvpn::sendGuardMessage(client, orvikvpn::kGuardTunnelUp, -1); err) {
        errno = err;
        fail("send");
    }
    close(client);
    awaitGuard(guard);
    std::printf("undone\n");
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc >= 3 ? argv[2] : "";
    guardProgram = argc >= 2 ? argv[1] : nullptr;
    signal(SIGPIPE, SIG_IGN);
    if (mode == "children")
        return children();
    if (mode == "reuse")
        reuse();
    if (mode == "tunnel" && argc == 4)
        return tunnel(argv[3]);
    std::fprintf(stderr, "usage: guard_probe GUARD children|reuse|tunnel FOLDER\n");
    return 2;
}
