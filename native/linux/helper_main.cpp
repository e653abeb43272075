// orvik-vpn-helper: the privileged part of a vpn-mode connect, for the user who asks.
//
//   orvik-vpn-helper                  under systemd: the socket comes from socket activation
//   orvik-vpn-helper --socket PATH    in the foreground, listening on PATH
//   options: --group NAME (the group whose members may ask; default orvik-vpn)
//            --publisher FILE (the update publisher's certificate; default the one installed
//            with the package, ../../share/orvik-vpn/update-publisher.pem from this program)
//            --state-dir DIR (where the lockdown state is kept; default /var/lib/orvik-vpn)
//   orvik-vpn-helper --apply-lockdown   applies the lockdown table when the state says so (boot)
//   orvik-vpn-helper --remove-firewall  removes the firewall table and the lockdown state
//
// Who may ask: root, members of the group and, where polkit runs, whom polkit lets in for the
// helper's action (vpn.orvik.helper.connect: active local sessions), asked through pkcheck
// about the very process that connected (its pid, start time and uid).
//
// It starts only the engine installed beside it, on a document handed over as content, as the
// asking user with the network-administration capability alone; it adds and removes the
// tunnel's routes (all of the library's routing protocol) and ends the engine when the user
// disconnects, when the user's connection closes, or when the helper itself ends or starts
// again. One tunnel on the machine at a time. Everything a client sends is outside input.
//
// It also installs an update for a member: the installer comes as an open file (never a path),
// is copied into a sealed in-memory file, checked against the publisher's certificate installed
// with the package (never one the client names), and only then run as root with "--silent".
#include "firewall_linux.h"
#include "helper_firewall.h"
#include "helper_protocol.h"
#include "library_log.h"
#include "routing.h"
#include "signed_installer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <linux/capability.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace orvikvpn {

// The helper's log is its standard error (the journal under systemd).
void libraryLog(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace orvikvpn

namespace {

using orvikvpn::libraryLog;
using Json = nlohmann::json;
namespace helper = orvikvpn::helper;

// How long an asked-to-end engine gets before it is killed.
constexpr int kEngineGraceMs = 1500;
// Descriptors a start request carries: the working folder and the error output.
constexpr std::size_t kStartDescriptors = 2;
// Connections at one time; more are closed at once.
constexpr std::size_t kMostConnections = 64;
// Where the package installs the update publisher's certificate, from the helper's folder.
constexpr const char* kInstalledPublisher = "/../../share/orvik-vpn/update-publisher.pem";
// The installer's only argument: install without a question.
constexpr const char* kSilentArgument = "--silent";

// How long polkit may take to answer before the asker counts as refused.
constexpr int kPolkitWaitMs = 10000;

struct Peer {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    // When that process started (clock ticks after boot), read when it connected: polkit is asked
    // about that process and no other that may have got its pid since.
    unsigned long long startTime = 0;
};

struct Connection {
    int fd = -1;
    Peer peer;
    std::optional<bool> allowed; // decided at its first request
    std::string input;
    std::vector<int> descriptors;
    bool closing = false;
};

struct Tunnel {
    uid_t uid = 0;
    int owner = -1; // the connection that started it
    pid_t pid = -1;
    int pidfd = -1;
};

std::string engineFolder;
std::string groupName = helper::kGroup;
std::map<int, Connection> connections;
std::optional<Tunnel> tunnel;

// An update being installed: the installer's process and the connection that asked for it.
struct Install {
    uid_t uid = 0;
    int owner = -1;
    pid_t pid = -1;
    int pidfd = -1;
};
std::optional<Install> installing;
std::string publisherCertificate;
// Where the lockdown state is kept (a test names another folder).
std::string stateFolder = orvikvpn::firewall::kStateFolder;
// A firewall step to take alone instead of serving (--apply-lockdown, --remove-firewall).
std::string firewallStep;
// Started by systemd's socket activation: the helper's own sandbox (a read-only system) cannot
// install a package, so the installer runs as a unit of its own, from a root-only file.
bool socketActivated = false;
constexpr const char* kActivatedInstaller = "/run/orvik-vpn/update.run";
// The package's maintainer scripts leave the helper running while kActivatedInstaller exists;
// it ends after the update, and the next connection starts the new one.
bool endAfterUpdate = false;

std::string errnoText(const std::string& what) {
    return "Error: " + what + ": " + std::strerror(errno);
}

// Forks a child that runs child(report): it ends by an exec, which closes the report pipe, or
// writes why a step failed into report and exits. Gives the child's process id in pid and the
// empty text, or an error text naming what was to be started (the child reaped).
std::string forkReporting(const std::function<void(int report)>& child, const std::string& what,
                          pid_t& pid) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errnoText("pipe");
    pid = fork();
    if (pid == 0) {
        close(report[0]);
        child(report[1]);
        _exit(127); // child() does not return
    }
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return errnoText("fork");
    }
    char failure[256];
    ssize_t got;
    do
        got = read(report[0], failure, sizeof failure - 1);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got > 0) {
        waitpid(pid, nullptr, 0);
        return "Error: " + what +
               " could not be started: " + std::string(failure, static_cast<std::size_t>(got));
    }
    return {};
}

void closeAll(std::vector<int>& fds) {
    for (int fd : fds)
        close(fd);
    fds.clear();
}

void send(int fd, const Json& message) {
    const std::string line = message.dump(-1, ' ', true, Json::error_handler_t::replace) + '\n';
    // A client that does not read its answers loses them; the helper never waits for one.
    [[maybe_unused]] const ssize_t sent =
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void answer(Connection& connection, const std::string& result) {
    send(connection.fd, Json{{"result", result}});
}

// Members of the group (as their primary or a supplementary group), and root.
bool inGroup(uid_t uid) {
    if (uid == 0)
        return true;
    const group* wanted = getgrnam(groupName.c_str());
    const passwd* user = getpwuid(uid);
    if (!wanted || !user)
        return false;
    const gid_t wantedGid = wanted->gr_gid;
    if (user->pw_gid == wantedGid)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), wantedGid) != groups.end();
}

// The start time of a process (field 22 of its stat line); 0 when it cannot be read.
unsigned long long startTimeOf(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[1024];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    // The command name in parentheses may hold spaces: the fields are counted after its end.
    const char* field = std::strrchr(text, ')');
    for (int i = 2; field && i < 22; ++i)
        field = std::strchr(field + 1, ' ');
    return field ? std::strtoull(field + 1, nullptr, 10) : 0;
}

// Whether polkit authorizes the process for the action, without asking its user anything
// (pkcheck exits with 0 only then). No polkit, no answer in time, or a subject that is gone:
// not authorized.
bool polkitAllows(const Peer& peer, const char* action) {
    if (peer.pid <= 0 || peer.startTime == 0)
        return false;
    const char* pkcheck = nullptr;
    for (const char* candidate : {"/usr/bin/pkcheck", "/bin/pkcheck"}) {
        if (access(candidate, X_OK) == 0) {
            pkcheck = candidate;
            break;
        }
    }
    if (!pkcheck)
        return false;
    const std::string subject = std::to_string(peer.pid) + "," + std::to_string(peer.startTime) +
                                "," + std::to_string(peer.uid);
    // Only where the system bus is (set by whoever started the helper) passes on.
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string busEntry = bus ? std::string("DBUS_SYSTEM_BUS_ADDRESS=") + bus : "";
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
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
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || poll(&p, 1, kPolkitWaitMs) != 1)
        kill(child, SIGKILL);
    if (pidfd >= 0)
        close(pidfd);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The one decision of who may ask the helper for an action: root, members of the group, and
// whom polkit authorizes for the action.
bool authorized(const Peer& peer, const char* action) {
    if (inGroup(peer.uid))
        return true;
    const bool allowed = polkitAllows(peer, action);
    libraryLog((allowed ? "polkit allowed user " : "refused user ") + std::to_string(peer.uid));
    return allowed;
}

// Ends the engine (asked first, killed after the grace period), removes every route of the
// library's protocol and forgets the tunnel. The owner hears of an engine that ended by
// itself.
void endTunnel(const char* why, bool tellOwner) {
    if (!tunnel)
        return;
    Tunnel ending = *tunnel;
    tunnel.reset();
    int status = 0;
    if (waitpid(ending.pid, &status, WNOHANG) == 0) {
        kill(ending.pid, SIGTERM);
        pollfd p{ending.pidfd, POLLIN, 0};
        if (poll(&p, 1, kEngineGraceMs) != 1)
            kill(ending.pid, SIGKILL);
        waitpid(ending.pid, &status, 0);
    }
    close(ending.pidfd);
    orvikvpn::routing::removeOurRoutes();
    libraryLog("tunnel of user " + std::to_string(ending.uid) + " ended: " + why);
    if (tellOwner && connections.count(ending.owner)) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        send(ending.owner, Json{{"event", "ended"}, {"code", code}});
    }
}

// Parses a request: one JSON object, its nesting bounded.
std::optional<Json> parseBounded(const std::string& text, std::string& error) {
    try {
        Json parsed = Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
            if (depth > helper::kMostDepth)
                throw std::runtime_error("nested deeper than " +
                                         std::to_string(helper::kMostDepth));
            return true;
        });
        if (!parsed.is_object()) {
            error = "not a JSON object";
            return std::nullopt;
        }
        return parsed;
    } catch (const std::exception& problem) {
        error = problem.what();
        return std::nullopt;
    }
}

std::optional<std::string> textMember(const Json& request, const char* name) {
    const auto found = request.find(name);
    if (found == request.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// A child's failed step: its text and errno's into the report pipe, then the end.
[[noreturn]] void failStep(int report, const char* step) {
    const std::string text = std::string(step) + ": " + std::strerror(errno);
    [[maybe_unused]] const ssize_t written = write(report, text.data(), text.size());
    _exit(127);
}

// A child starts with no signal blocked and the default action for those the helper handles.
void defaultSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
        signal(sig, SIG_DFL);
}

// The child's side of the start: the asking user, the network-administration capability alone
// (ambient, so that the engine keeps it), then the engine. Never returns.
[[noreturn]] void runEngine(const passwd& user, const std::vector<gid_t>& groups, int document,
                            int folder, int errors, int report, pid_t helperPid) {
    auto fail = [&report](const char* step) { failStep(report, step); };
    defaultSignals();
    // Descriptors 0-4 in their places: input and output to nothing, the error output, the
    // document, the working folder. The report pipe goes to 5; everything else is closed. All of
    // them are first moved out of the way of those numbers.
    const int high[5] = {fcntl(report, F_DUPFD_CLOEXEC, 100), fcntl(errors, F_DUPFD_CLOEXEC, 100),
                         fcntl(document, F_DUPFD_CLOEXEC, 100), fcntl(folder, F_DUPFD_CLOEXEC, 100),
                         open("/dev/null", O_RDWR | O_CLOEXEC)};
    for (int fd : high) {
        if (fd < 0)
            fail("descriptors");
    }
    const int null = fcntl(high[4], F_DUPFD_CLOEXEC, 100);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(high[1], 2) < 0 ||
        dup2(high[2], 3) < 0 || dup2(high[3], 4) < 0 || dup2(high[0], 5) < 0)
        fail("descriptors");
    report = 5;
    fcntl(report, F_SETFD, FD_CLOEXEC);
    syscall(SYS_close_range, 6, ~0U, 0);

    for (int cap = 0; cap < 64; ++cap) {
        if (cap != CAP_NET_ADMIN && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            fail("capability bounding set");
    }
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        fail("keep capabilities");
    if (setgroups(groups.size(), groups.data()) != 0)
        fail("groups");
    if (setresgid(user.pw_gid, user.pw_gid, user.pw_gid) != 0)
        fail("group id");
    if (setresuid(user.pw_uid, user.pw_uid, user.pw_uid) != 0)
        fail("user id");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const unsigned bit = 1u << (CAP_NET_ADMIN % 32);
    data[CAP_NET_ADMIN / 32] = {bit, bit, bit};
    if (syscall(SYS_capset, &header, data) != 0)
        fail("capabilities");
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0)
        fail("ambient capability");
    // Ends with the helper (set after the change of user, which clears it).
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != helperPid)
        _exit(127);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail("no new privileges");
    // The user's own working folder, entered as the user.
    if (fchdir(4) != 0)
        fail("working folder");
    close(4);

    const std::string engine = engineFolder + "/sing-box";
    const std::string home = std::string("HOME=") + user.pw_dir;
    const std::string name = std::string("USER=") + user.pw_name;
    const std::string logName = std::string("LOGNAME=") + user.pw_name;
    char arg0[] = "sing-box", arg1[] = "run", arg2[] = "-c", arg3[] = "/proc/self/fd/3";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    char deprecated[] = "ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS=true";
    char path[] = "PATH=/usr/bin:/bin";
    std::vector<char*> env{deprecated,
                           path,
                           const_cast<char*>(home.c_str()),
                           const_cast<char*>(name.c_str()),
                           const_cast<char*>(logName.c_str()),
                           nullptr};
    execve(engine.c_str(), argv, env.data());
    fail("engine");
    _exit(127);
}

// A sealed in-memory copy of the document: the engine reads it, nobody changes it.
int documentFile(const std::string& text) {
    const int fd = static_cast<int>(
        syscall(SYS_memfd_create, "orvik-vpn-config", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd < 0)
        return -1;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(written);
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string start(Connection& connection, const Json& request) {
    std::vector<int> fds;
    fds.swap(connection.descriptors);
    struct Closer {
        std::vector<int>& fds;
        ~Closer() { closeAll(fds); }
    } closer{fds};
    const auto document = textMember(request, "document");
    if (!document)
        return "Error: the start request has no document";
    if (fds.size() != kStartDescriptors)
        return "Error: the start request needs the working folder and the error output";
    struct stat folderInfo {
    }, errorsInfo{};
    if (fstat(fds[0], &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode))
        return "Error: the working folder handed over is not a folder";
    if (fstat(fds[1], &errorsInfo) != 0 ||
        !(S_ISFIFO(errorsInfo.st_mode) || S_ISSOCK(errorsInfo.st_mode)))
        return "Error: the error output handed over is not a pipe";
    if ((fcntl(fds[1], F_GETFL) & O_ACCMODE) == O_RDONLY)
        return "Error: the error output handed over cannot be written";
    std::string problem;
    auto parsed = parseBounded(*document, problem);
    if (!parsed)
        return "Error: the document is not a JSON object: " + problem;
    const auto closed = request.find("firewall");
    const bool failClosed = closed != request.end() && closed->is_boolean() && closed->get<bool>();

    if (tunnel && tunnel->uid != connection.peer.uid)
        return "Error: another user's VPN tunnel is up on this machine";
    endTunnel("a new start of the same user", false);

    const passwd* found = getpwuid(connection.peer.uid);
    if (!found)
        return "Error: user " + std::to_string(connection.peer.uid) + " is unknown";
    const passwd user = *found;
    const std::string userName = user.pw_name;
    const std::string userHome = user.pw_dir;
    passwd copy = user;
    copy.pw_name = const_cast<char*>(userName.c_str());
    copy.pw_dir = const_cast<char*>(userHome.c_str());
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(userName.c_str(), user.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(userName.c_str(), user.pw_gid, groups.data(), &count) < 0)
            return "Error: the groups of user " + userName + " cannot be read";
    }
    groups.resize(static_cast<std::size_t>(count));

    // Fail closed: the table goes up before the engine starts (replacing any of an earlier
    // tunnel in one step), and the engine's sockets carry the mark it lets through.
    if (failClosed) {
        if (const std::string refused = orvikvpn::helperfirewall::closeForEngine(*parsed);
            !refused.empty())
            return refused;
    }
    const int documentFd = documentFile(failClosed ? parsed->dump() : *document);
    if (documentFd < 0)
        return errnoText("document");
    const pid_t helperPid = getpid();
    pid_t pid = -1;
    const std::string failed = forkReporting(
        [&](int report) { runEngine(copy, groups, documentFd, fds[0], fds[1], report, helperPid); },
        "the engine", pid);
    close(documentFd);
    if (!failed.empty())
        return failed;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return errnoText("pidfd");
    }
    tunnel = Tunnel{connection.peer.uid, connection.fd, pid, pidfd};
    libraryLog("engine " + std::to_string(pid) + " started for user " +
               std::to_string(connection.peer.uid));
    return "success";
}

// The publisher's certificate may only be one that nobody but root can change.
std::string checkPublisher() {
    struct stat info {};
    if (publisherCertificate.empty() || stat(publisherCertificate.c_str(), &info) != 0)
        return "no update publisher is installed (" + publisherCertificate + ")";
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)))
        return "the publisher's certificate " + publisherCertificate +
               " is not a root-owned file that only root may change";
    return {};
}

// The child's side of an install: a session of its own (the installer outlives the helper,
// which the package's own scripts may restart), nothing of the helper's but its log, then the
// checked copy with "--silent". Never returns.
[[noreturn]] void runInstaller(int installer, int report) {
    auto fail = [&report](const char* step) { failStep(report, step); };
    defaultSignals();
    setsid();
    // Input from nothing, output and errors to the helper's log, the installer as 3 (a script's
    // interpreter opens it by that number), the report pipe as 4; everything else is closed.
    const int high[3] = {fcntl(installer, F_DUPFD_CLOEXEC, 100),
                         fcntl(report, F_DUPFD_CLOEXEC, 100),
                         open("/dev/null", O_RDONLY | O_CLOEXEC)};
    for (int fd : high) {
        if (fd < 0)
            fail("descriptors");
    }
    if (dup2(high[2], 0) < 0 || dup2(2, 1) < 0 || dup2(high[0], 3) < 0 || dup2(high[1], 4) < 0)
        fail("descriptors");
    report = 4;
    fcntl(report, F_SETFD, FD_CLOEXEC);
    syscall(SYS_close_range, 5, ~0U, 0);
    char arg0[] = "update.run";
    char arg1[sizeof "--silent"];
    std::strcpy(arg1, kSilentArgument);
    char* argv[] = {arg0, arg1, nullptr};
    char path[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    char home[] = "HOME=/root";
    char language[] = "LANG=C.UTF-8";
    char frontend[] = "DEBIAN_FRONTEND=noninteractive";
    char* env[] = {path, home, language, frontend, nullptr};
    if (socketActivated) {
        // A transient unit outside this sandbox runs the root-only copy; its end is this one's.
        std::string placed = kActivatedInstaller;
        char run[] = "systemd-run", quiet[] = "--quiet", wait[] = "--wait", collect[] = "--collect",
             type[] = "--service-type=exec", unit[] = "--unit=orvik-vpn-update",
             setting[] = "--setenv=DEBIAN_FRONTEND=noninteractive";
        char* systemdArgv[] = {run,  quiet,   wait,          collect, type,
                               unit, setting, placed.data(), arg1,    nullptr};
        execve("/usr/bin/systemd-run", systemdArgv, env);
        fail("systemd-run");
    }
    execve("/proc/self/fd/3", argv, env);
    fail("installer");
    _exit(127);
}

// The checked copy as kActivatedInstaller: a fresh file in root's folder of the socket, that
// only root can change.
bool placeActivatedInstaller(int copy, std::string& problem) {
    unlink(kActivatedInstaller);
    const int file =
        open(kActivatedInstaller, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (file < 0) {
        problem = std::string("the installer cannot be placed: ") + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    bool copied = true;
    for (off_t offset = 0; copied;) {
        const ssize_t got = pread(copy, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        offset += got;
        for (ssize_t written = 0; copied && written < got;) {
            const ssize_t put = write(file, buffer.data() + written, size_t(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            copied = put > 0;
            written += put > 0 ? put : 0;
        }
    }
    copied = copied && fsync(file) == 0;
    close(file);
    if (!copied) {
        problem = std::string("the installer cannot be placed: ") + std::strerror(errno);
        unlink(kActivatedInstaller);
    }
    return copied;
}

// {"request":"install"} with the installer as the one descriptor: copied, checked, then run.
std::string installUpdate(Connection& connection, const Json& request) {
    std::vector<int> fds;
    fds.swap(connection.descriptors);
    struct Closer {
        std::vector<int>& fds;
        ~Closer() { closeAll(fds); }
    } closer{fds};
    if (request.contains("path") || fds.empty())
        return "Error: the install request takes the installer as an open file, not a path";
    if (fds.size() != 1)
        return "Error: the install request takes exactly one open file";
    if (installing)
        return "Error: an update is being installed already";
    struct stat info {};
    if (fstat(fds[0], &info) != 0 || !S_ISREG(info.st_mode))
        return "Error: the installer handed over is not a file";
    const std::string refused = "Error: the update was not installed: ";
    if (const std::string problem = checkPublisher(); !problem.empty())
        return refused + problem;
    // What is checked and run is a copy that nobody can change, not the client's file.
    std::string problem;
    const int copy = orvikvpn::installer::sealedCopy(fds[0], problem);
    if (copy < 0)
        return refused + problem;
    if (!orvikvpn::installer::verify(copy, publisherCertificate, problem)) {
        close(copy);
        libraryLog("refused the update of user " + std::to_string(connection.peer.uid) + ": " +
                   problem);
        return refused + problem;
    }
    if (socketActivated && !placeActivatedInstaller(copy, problem)) {
        close(copy);
        return refused + problem;
    }
    pid_t pid = -1;
    const std::string failed =
        forkReporting([&](int report) { runInstaller(copy, report); }, "the installer", pid);
    close(copy);
    if (!failed.empty())
        return failed;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Not watched beside the other connections: waited for here.
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0
                   ? std::string("success")
                   : "Error: the installer failed (status " + std::to_string(status) + ")";
    }
    installing = Install{connection.peer.uid, connection.fd, pid, pidfd};
    libraryLog("installer " + std::to_string(pid) + " started for user " +
               std::to_string(connection.peer.uid));
    return {};
}

// The installer has ended: its asker hears how.
void installEnded() {
    const Install ended = *installing;
    installing.reset();
    int status = 0;
    waitpid(ended.pid, &status, 0);
    close(ended.pidfd);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    libraryLog("installer of user " + std::to_string(ended.uid) + " ended with code " +
               std::to_string(code));
    const auto owner = connections.find(ended.owner);
    if (owner != connections.end())
        answer(owner->second, code == 0
                                  ? std::string("success")
                                  : "Error: the installer ended with code " + std::to_string(code));
    if (socketActivated) {
        unlink(kActivatedInstaller);
        endAfterUpdate = code == 0;
    }
}

void handle(Connection& connection, const std::string& line) {
    if (!connection.allowed)
        connection.allowed = authorized(connection.peer, helper::kConnectAction);
    if (!*connection.allowed) {
        closeAll(connection.descriptors);
        answer(connection, "Error: user " + std::to_string(connection.peer.uid) +
                               " may not use the Orvik VPN helper. Add the user to the group " +
                               groupName + " (sudo adduser USER " + groupName +
                               ", then log in again), or use System proxy mode.");
        return;
    }
    std::string problem;
    const auto request = parseBounded(line, problem);
    const auto kind = request ? textMember(*request, "request") : std::nullopt;
    if (!kind) {
        closeAll(connection.descriptors);
        answer(connection, request ? "Error: the request names no request"
                                   : "Error: the request is not a JSON object: " + problem);
        return;
    }
    if (*kind == "start") {
        const std::string result = start(connection, *request);
        if (result == "success")
            send(connection.fd, Json{{"result", "success"}, {"pid", tunnel->pid}});
        else
            answer(connection, result);
        return;
    }
    if (*kind == "install") {
        // Answered when the installer has ended (or at once when it is refused).
        const std::string result = installUpdate(connection, *request);
        if (!result.empty())
            answer(connection, result);
        return;
    }
    closeAll(connection.descriptors); // only a start and an install take descriptors
    const bool own = tunnel && (tunnel->uid == connection.peer.uid || connection.peer.uid == 0);
    if (*kind == "stop") {
        if (tunnel && !own)
            answer(connection, "Error: the VPN tunnel on this machine is another user's");
        else {
            endTunnel("stopped by its user", false);
            answer(connection, orvikvpn::helperfirewall::afterStop());
        }
        return;
    }
    if (*kind == "lockdown") {
        // It closes the whole machine: members of the group, or whom polkit lets in for it.
        if (!inGroup(connection.peer.uid) &&
            !polkitAllows(connection.peer, helper::kLockdownAction)) {
            libraryLog("lockdown refused to user " + std::to_string(connection.peer.uid));
            answer(connection, "Error: user " + std::to_string(connection.peer.uid) +
                                   " may not change lockdown. Add the user to the group " +
                                   groupName + " or ask an administrator.");
            return;
        }
        answer(connection, orvikvpn::helperfirewall::setLockdown(*request));
        return;
    }
    if (*kind == "firewall") {
        send(connection.fd, orvikvpn::helperfirewall::status());
        return;
    }
    if (*kind != "engine" && *kind != "interface" && *kind != "redirect" &&
        *kind != "server-route") {
        answer(connection, "Error: unknown request");
        return;
    }
    if (!own) {
        answer(connection, tunnel ? "Error: the VPN tunnel on this machine is another user's"
                                  : "Error: no VPN tunnel has been started");
        return;
    }
    if (*kind == "engine") {
        answer(connection, std::to_string(tunnel->pid));
    } else if (*kind == "interface") {
        answer(connection, orvikvpn::routing::tunnelIndex());
    } else if (*kind == "redirect") {
        const auto index = textMember(*request, "index");
        // Only the tunnel's own interface takes the traffic.
        const std::string current = orvikvpn::routing::tunnelIndex();
        if (!index || *index != current)
            answer(connection, "Error: interface " + (index ? index->substr(0, 12) : "(none)") +
                                   " is not the tunnel's");
        else
            answer(connection, orvikvpn::routing::redirectTo(index->c_str()));
    } else {
        const auto address = textMember(*request, "address");
        answer(connection, address ? orvikvpn::routing::routeServer(address->c_str())
                                   : "Error: the request names no server address");
    }
}

void dropConnection(int fd) {
    auto found = connections.find(fd);
    if (found == connections.end())
        return;
    if (tunnel && tunnel->owner == fd)
        endTunnel("its client's connection closed", false);
    if (installing && installing->owner == fd)
        installing->owner = -1; // the installer goes on; nobody is left to tell
    closeAll(found->second.descriptors);
    close(fd);
    connections.erase(found);
}

// Reads what the connection has sent, with any descriptors, and handles each whole line.
void readFrom(Connection& connection) {
    char buffer[16384];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(connection.fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            connection.descriptors.push_back(fd);
        }
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0 || (message.msg_flags & MSG_CTRUNC) ||
        connection.descriptors.size() > kStartDescriptors) {
        if (got > 0)
            answer(connection, "Error: too many descriptors");
        connection.closing = true;
        return;
    }
    connection.input.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while (!connection.closing && (end = connection.input.find('\n')) != std::string::npos) {
        const std::string line = connection.input.substr(0, end);
        connection.input.erase(0, end + 1);
        handle(connection, line);
    }
    if (connection.input.size() > helper::kMostRequestBytes) {
        answer(connection, "Error: the request is larger than " +
                               std::to_string(helper::kMostRequestBytes) + " bytes");
        connection.closing = true;
    }
}

void accept(int listener) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    if (connections.size() >= kMostConnections) {
        close(fd);
        return;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        close(fd);
        return;
    }
    Connection connection;
    connection.fd = fd;
    connection.peer = {credentials.uid, credentials.gid, credentials.pid,
                       startTimeOf(credentials.pid)};
    connections.emplace(fd, std::move(connection));
}

// The listening socket: from systemd's socket activation, or bound to the path given.
int listener(const char* path, std::string& error) {
    const char* fds = std::getenv("LISTEN_FDS");
    const char* pid = std::getenv("LISTEN_PID");
    if (!path) {
        if (!fds || !pid || std::strtol(pid, nullptr, 10) != getpid() ||
            std::strtol(fds, nullptr, 10) != 1) {
            error = "no socket: start with --socket PATH, or from the systemd socket unit";
            return -1;
        }
        fcntl(3, F_SETFD, FD_CLOEXEC);
        socketActivated = true;
        fcntl(3, F_SETFL, fcntl(3, F_GETFL) | O_NONBLOCK);
        return 3;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        error = "socket path too long";
        return -1;
    }
    std::strcpy(address.sun_path, path);
    struct stat old {};
    if (lstat(path, &old) == 0 && S_ISSOCK(old.st_mode))
        unlink(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const mode_t mask = umask(0);
    // Anyone may connect; who may ask is decided per connection.
    const bool bound =
        fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(mask);
    if (!bound || chmod(path, 0666) != 0 || listen(fd, 16) != 0) {
        error = errnoText(path);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The steps the helper takes by itself, without serving: at boot the lockdown table when the
// user has turned lockdown on (orvik-vpn-lockdown.service), and on the package's removal the
// table and the lockdown state gone. Exit code 0 on success.
int firewallStepAlone(const std::string& step) {
    namespace firewall = orvikvpn::firewall;
    if (step == "--remove-firewall") {
        const std::string removed = firewall::remove();
        const std::string state = stateFolder + "/" + firewall::kLockdownFile;
        const bool cleared = unlink(state.c_str()) == 0 || errno == ENOENT;
        libraryLog("firewall removed: " + removed + (cleared ? "" : "; " + errnoText(state)));
        return removed == "success" && cleared ? 0 : 1;
    }
    firewall::Lockdown state;
    if (const std::string problem = firewall::readLockdown(stateFolder, state); !problem.empty()) {
        libraryLog(problem);
        return 1;
    }
    if (!state.on) {
        libraryLog("lockdown is off: no firewall table applied");
        return 0;
    }
    const std::string applied = firewall::apply(firewall::lockdownPolicy(state));
    libraryLog("lockdown table: " + applied);
    return applied == "success" ? 0 : 1;
}

// The folder of this executable, where the installed engine is.
std::string ownFolder() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return {};
    std::string path(self, static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/'));
}

// The engine may only be one that nobody but root can change.
std::string checkEngine() {
    const std::string engine = engineFolder + "/sing-box";
    struct stat info {};
    if (stat(engine.c_str(), &info) != 0)
        return errnoText(engine);
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)))
        return "Error: " + engine + " is not a root-owned program that only root may change";
    return {};
}

} // namespace

int main(int argc, char* argv[]) {
    const char* socketPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc)
            socketPath = argv[++i];
        else if (arg == "--group" && i + 1 < argc)
            groupName = argv[++i];
        else if (arg == "--publisher" && i + 1 < argc)
            publisherCertificate = argv[++i];
        else if (arg == "--state-dir" && i + 1 < argc)
            stateFolder = argv[++i];
        else if (arg == "--apply-lockdown" || arg == "--remove-firewall")
            firewallStep = arg;
        else {
            std::fprintf(stderr, "usage: orvik-vpn-helper [--socket PATH] [--group NAME] "
                                 "[--publisher FILE] [--state-dir DIR]\n"
                                 "       orvik-vpn-helper --apply-lockdown|--remove-firewall "
                                 "[--state-dir DIR]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "orvik-vpn-helper: must run as root\n");
        return 1;
    }
    orvikvpn::helperfirewall::setStateFolder(stateFolder);
    if (!firewallStep.empty())
        return firewallStepAlone(firewallStep);
    umask(077);
    engineFolder = ownFolder();
    if (publisherCertificate.empty())
        publisherCertificate = engineFolder + kInstalledPublisher;
    if (const std::string problem = checkEngine(); !problem.empty()) {
        std::fprintf(stderr, "orvik-vpn-helper: %s\n", problem.c_str());
        return 1;
    }
    std::string error;
    const int listening = listener(socketPath, error);
    if (listening < 0) {
        std::fprintf(stderr, "orvik-vpn-helper: %s\n", error.c_str());
        return 1;
    }
    // Routes an earlier run of the helper left (it ended without removing them); its engines
    // ended with it.
    orvikvpn::routing::removeOurRoutes();
    // Its firewall table stays (the user has not stopped the tunnel); lockdown closes the
    // machine also when there was none.
    orvikvpn::helperfirewall::atStart();

    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopping, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signals = signalfd(-1, &stopping, SFD_CLOEXEC);
    libraryLog("listening");
    for (;;) {
        std::vector<pollfd> waiting{{listening, POLLIN, 0}, {signals, POLLIN, 0}};
        if (tunnel)
            waiting.push_back({tunnel->pidfd, POLLIN, 0});
        const std::size_t installerAt = waiting.size();
        if (installing)
            waiting.push_back({installing->pidfd, POLLIN, 0});
        const std::size_t first = waiting.size();
        for (const auto& [fd, connection] : connections)
            waiting.push_back({fd, POLLIN, 0});
        if (poll(waiting.data(), waiting.size(), -1) < 0 && errno != EINTR)
            break;
        if (waiting[1].revents)
            break;
        if (tunnel && waiting[2].revents)
            endTunnel("its engine ended", true);
        if (installing && installerAt < first && waiting[installerAt].revents) {
            installEnded();
            if (endAfterUpdate)
                break;
        }
        for (std::size_t i = first; i < waiting.size(); ++i) {
            if (!waiting[i].revents)
                continue;
            auto found = connections.find(waiting[i].fd);
            if (found == connections.end())
                continue;
            readFrom(found->second);
            if (found->second.closing)
                dropConnection(waiting[i].fd);
        }
        if (waiting[0].revents)
            accept(listening);
    }
    endTunnel("the helper is ending", true);
    for (auto it = connections.begin(); it != connections.end();)
        dropConnection((it++)->first);
    if (socketPath)
        unlink(socketPath);
    libraryLog("ended");
    return 0;
}
