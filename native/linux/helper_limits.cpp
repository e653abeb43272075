/*
 * Decides which connections the helper keeps and asks polkit about a connected process without
 * blocking the helper's loop. admissionRefusal tallies the current holders against the limits in
 * the header. peerProcess pins the peer by a pidfd and a start time, which stillTheSame compares
 * again later. askPolkit forks pkcheck and returns its pid, pidfd and deadline for the caller to
 * poll. Once that pidfd turns readable, polkitAnswer reaps the child, while abandon kills and
 * reaps a question that is no longer wanted.
 */
#include "helper_limits.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace orvikvpn::helper {
namespace {

// The start time of a process (field 22 of its stat line); 0 when it cannot be read.
unsigned long long startTimeOf(pid_t pid) {
    const std::string text = procText("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold spaces: the fields are counted after its end.
    const char* field = std::strrchr(text.c_str(), ')');
    // The pointer starts on the ')' that ends field 2, and each step lands on the space before the
    // next field, so 20 steps reach field 22: in "7 (a b) S 1 ...", the first step lands before
    // "S", field 3.
    for (int i = 2; field && i < 22; ++i)
        field = std::strchr(field + 1, ' ');
    // A line with fewer fields runs the pointer to null and gives 0.
    return field ? std::strtoull(field + 1, nullptr, 10) : 0;
}

// The process id a pidfd stands for (its "Pid:" line); 0 when it has ended or is unknown.
pid_t pidOf(int pidfd) {
    const std::string text = procText("/proc/self/fdinfo/" + std::to_string(pidfd));
    // The leading newline matches only a line that starts with "Pid:"; adding 5 skips those
    // characters, and strtol skips the tab after them.
    const char* line = std::strstr(text.c_str(), "\nPid:");
    const long pid = line ? std::strtol(line + 5, nullptr, 10) : 0;
    // A missing value, zero or a negative one gives 0.
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Whether the process of the pidfd has not ended (a pidfd turns readable when it does).
bool alive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    // With a timeout of 0, poll only looks and returns 0 while the pidfd is not readable; a
    // negative pidfd is never polled.
    return pidfd >= 0 && poll(&p, 1, 0) == 0;
}

} // namespace

std::string procText(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[1024];
    // A single read of at most 1024 bytes: a longer file is cut there, and a failed or empty read
    // gives the empty text.
    const ssize_t got = read(fd, text, sizeof text);
    close(fd);
    return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

long long nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 5 s and 250000000 ns give 5250.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string admissionRefusal(const std::vector<Holder>& current, uid_t uid, Standing standing) {
    std::size_t everyone = 0, notRoot = 0, outsiders = 0, ofUser = 0, waitingOfUser = 0;
    for (const Holder& holder : current) {
        ++everyone;
        if (holder.standing != Standing::Root)
            ++notRoot;
        if (holder.standing == Standing::Outsider)
            ++outsiders;
        if (holder.uid == uid) {
            ++ofUser;
            if (holder.standing == Standing::Outsider && !holder.authorized)
                ++waitingOfUser;
        }
    }
    const std::string user = "user " + std::to_string(uid);
    // The checks run from widest to narrowest, and each standing returns once its own checks pass:
    // root meets only the total, members also meet the non-root and per-user limits.
    if (everyone >= kMostConnections)
        return "the Orvik VPN helper serves " + std::to_string(kMostConnections) +
               " connections already";
    if (standing == Standing::Root)
        return {};
    // Example: with 56 non-root holders (64 - 8), a member is refused while root may still take 8
    // more.
    if (notRoot >= kMostConnections - kRootSlots)
        return "the Orvik VPN helper's connections for users are all taken";
    // Every connection of this uid counts here, whatever its standing.
    if (ofUser >= kMostPerUser)
        return user + " holds " + std::to_string(kMostPerUser) +
               " connections to the Orvik VPN helper already";
    if (standing == Standing::Member)
        return {};
    if (outsiders >= kMostOutsiderConnections)
        return "the Orvik VPN helper's connections for users outside the group are all taken";
    // Only this user's outsider connections not yet let in count: with 4 of them a fifth is
    // refused, however many let-in ones the user holds.
    if (waitingOfUser >= kMostUnauthorizedPerUser)
        return user + " has " + std::to_string(kMostUnauthorizedPerUser) +
               " connections to the Orvik VPN helper waiting to be let in already";
    return {};
}

PeerProcess peerProcess(int socket, pid_t pid) {
    PeerProcess peer;
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        // Marked close-on-exec so that programs the helper execs do not inherit it.
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        peer.fromKernel = true;
        // The pid the kernel recorded at connect() is this pidfd's as long as it lives.
        if (pidOf(pidfd) != pid) {
            close(pidfd);
            return peer;
        }
    } else {
        // Older kernels: the pid as credentials gave it, and its start time, which polkit also
        // compares.
        pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
        if (pidfd < 0)
            return peer;
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    }
    peer.pid = pid;
    peer.pidfd = pidfd;
    peer.startTime = startTimeOf(pid);
    // Read while the pidfd shows the process alive: the start time is that process's.
    if (!alive(pidfd))
        peer.startTime = 0;
    return peer;
}

bool stillTheSame(const PeerProcess& peer) {
    // The start time is read between two alive checks: while the pidfd's process lives its pid
    // cannot pass to another, so a match read inside that window is that process's.
    return peer.pidfd >= 0 && peer.startTime != 0 && alive(peer.pidfd) &&
           startTimeOf(peer.pid) == peer.startTime && alive(peer.pidfd);
}

void release(PeerProcess& peer) {
    if (peer.pidfd >= 0)
        close(peer.pidfd);
    // Set to -1 so that a second release closes nothing.
    peer.pidfd = -1;
}

std::optional<PolkitQuestion> askPolkit(const PeerProcess& peer, uid_t uid, const char* action) {
    if (peer.pid <= 0 || peer.startTime == 0 || !stillTheSame(peer))
        return std::nullopt;
    const char* pkcheck = nullptr;
    // The first of the two paths that is executable is used; with neither, nothing is asked.
    for (const char* candidate : {"/usr/bin/pkcheck", "/bin/pkcheck"}) {
        if (access(candidate, X_OK) == 0) {
            pkcheck = candidate;
            break;
        }
    }
    if (!pkcheck)
        return std::nullopt;
    // pkcheck's --process form pid,start-time,uid, e.g. 4321,987654,1000.
    const std::string subject =
        std::to_string(peer.pid) + "," + std::to_string(peer.startTime) + "," + std::to_string(uid);
    // Only where the system bus is (set by whoever started the helper) passes on.
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string busEntry = bus ? std::string("DBUS_SYSTEM_BUS_ADDRESS=") + bus : "";
    const pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        // The child starts with no signal blocked and default actions, its standard streams on
        // /dev/null so pkcheck cannot ask anyone, and every inherited descriptor from 3 up closed.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
            signal(sig, SIG_DFL);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(127);
        syscall(SYS_close_range, 3, ~0U, 0);
        char path[] = "PATH=/usr/bin:/bin";
        std::vector<char*> env{path};
        if (!busEntry.empty())
            env.push_back(const_cast<char*>(busEntry.c_str()));
        env.push_back(nullptr);
        const char* argv[] = {"pkcheck",   "--action-id",   action,
                              "--process", subject.c_str(), nullptr};
        execve(pkcheck, const_cast<char* const*>(argv), env.data());
        _exit(127);
    }
    PolkitQuestion question;
    question.child = child;
    question.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    question.deadline = nowMs() + kPolkitDeadlineMs;
    // Without a pidfd the child could not be watched, so abandon kills and reaps it.
    if (question.pidfd < 0) {
        abandon(question);
        return std::nullopt;
    }
    fcntl(question.pidfd, F_SETFD, FD_CLOEXEC);
    return question;
}

bool polkitAnswer(PolkitQuestion& question) {
    int status = 0;
    pid_t reaped;
    // Called once the pidfd is readable, the blocking wait reaps at once; EINTR only retries.
    do
        reaped = waitpid(question.child, &status, 0);
    while (reaped < 0 && errno == EINTR);
    if (question.pidfd >= 0)
        close(question.pidfd);
    question = PolkitQuestion{};
    // Only a normal exit with code 0 counts as authorized; a signal or any other code is a
    // refusal.
    return reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void abandon(PolkitQuestion& question) {
    if (question.child > 0) {
        // SIGKILL cannot be caught, so the blocking waitpid after it ends and leaves no zombie.
        kill(question.child, SIGKILL);
        while (waitpid(question.child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (question.pidfd >= 0)
        close(question.pidfd);
    question = PolkitQuestion{};
}

} // namespace orvikvpn::helper
