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
// helper's action (vpn.orvik.helper.connect: active local sessions; vpn.orvik.helper.install:
// administrators), asked through pkcheck about the very process that connected (held by its
// pidfd, checked to be the same process after the answer). No user holds up the others: the
// connections each may hold are bounded, a request must come whole within a deadline, and
// polkit's answer and an update's copy and check are waited for beside the loop
// (helper_limits.h, helper_update.h).
//
// It starts only the engine installed beside it, on a document handed over as content, as the
// asking user with the network-administration capability alone; it adds and removes the
// tunnel's routes (all of the library's routing protocol) and ends the engine when the user
// disconnects, when the user's connection closes, or when the helper itself ends or starts
// again. One tunnel on the machine at a time. Everything a client sends is outside input.
//
// It also installs an update for a member: the installer comes as an open file (never a path)
// of bounded size, is copied into a sealed in-memory file, checked against the publisher's
// certificate installed with the package (never one the client names) and against the installed
// version (only a newer one), and only then run as root with "--silent".
#include "firewall_linux.h"
#include "helper_firewall.h"
#include "helper_limits.h"
#include "helper_policy.h"
#include "helper_protocol.h"
#include "helper_teardown.h"
#include "helper_update.h"
#include "library_log.h"
#include "routing.h"
#include "rtnl_client.h"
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
// Where the package installs the update publisher's certificate, from the helper's folder.
constexpr const char* kInstalledPublisher = "/../../share/orvik-vpn/update-publisher.pem";
// The installer's only argument: install without a question.
constexpr const char* kSilentArgument = "--silent";

struct Peer {
    uid_t uid = 0;
    gid_t gid = 0;
    helper::Standing standing = helper::Standing::Outsider;
    // The process that connected, held by its pidfd: polkit is asked about that process and no
    // other that may have got its pid since.
    helper::PeerProcess process;
};

struct Connection {
    int fd = -1;
    Peer peer;
    // What polkit said for an outsider, per action (root and members need no asking).
    std::optional<bool> allowed;
    std::optional<bool> mayInstall;
    std::optional<bool> mayLockdown;
    std::string input;
    std::vector<int> descriptors;
    bool closing = false;
    // When its current request must have come whole; 0 while it holds a tunnel or an install
    // and sends nothing.
    long long deadline = 0;
    // A polkit question under way, and the request that waits for its answer.
    std::optional<helper::PolkitQuestion> question;
    std::optional<bool>* asking = nullptr;
    std::string waiting;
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
// An update being copied and checked beside the loop, before it may run.
struct Checking {
    uid_t uid = 0;
    int owner = -1;
    helper::UpdateCheck check;
};
std::optional<Checking> checking;
std::string publisherCertificate;
// Where the lockdown state is kept (a test names another folder).
std::string stateFolder = orvikvpn::firewall::kStateFolder;
// A firewall step to take alone instead of serving (--apply-lockdown, --remove-firewall).
std::string firewallStep;
// This program (the installed version is that of the package holding it) and its build's version.
std::string helperPath;
#ifndef ORVIK_HELPER_VERSION
#define ORVIK_HELPER_VERSION "0"
#endif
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

// Ends the engine (asked first, killed after the grace period or at once when it is stopped),
// removes everything of the tunnel (helper_teardown.h) and forgets it. The owner hears of an
// engine that ended by itself.
void endTunnel(const char* why, bool tellOwner) {
    if (!tunnel)
        return;
    Tunnel ending = *tunnel;
    tunnel.reset();
    const int status = orvikvpn::teardown::endEngine(ending.pid, ending.pidfd, kEngineGraceMs);
    close(ending.pidfd);
    orvikvpn::teardown::removeTunnel();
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
    // What the engine gets is the helper's own composition of the document (helper_policy.h).
    const orvikvpn::policy::Composed composed =
        orvikvpn::policy::compose(*document, helper::kMostDepth);
    if (!composed.ok())
        return composed.error;
    const auto closed = request.find("firewall");
    const bool failClosed = closed != request.end() && closed->is_boolean() && closed->get<bool>();

    if (tunnel && tunnel->uid != connection.peer.uid)
        return "Error: another user's VPN tunnel is up on this machine";
    endTunnel("a new start of the same user", false);
    if (orvikvpn::teardown::tunnelInterfaceExists())
        return std::string("Error: a network interface named ") + orvikvpn::policy::kInterface +
               " exists already";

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
    std::string engineDocument = composed.document;
    if (failClosed) {
        auto parsed = Json::parse(composed.document);
        const auto measure = request.find("measure");
        if (const std::string refused = orvikvpn::helperfirewall::closeForEngine(
                parsed, measure == request.end() ? nullptr : &*measure);
            !refused.empty())
            return refused;
        engineDocument = parsed.dump();
    }
    const int documentFd = documentFile(engineDocument);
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

void serve(Connection& connection);

// The tunnel of a user other than this one, when one is up.
bool othersTunnel(uid_t uid) {
    return tunnel && tunnel->uid != uid;
}

// {"request":"install"} with the installer as the one descriptor: bounded in size, then copied
// and checked beside the loop (checkEnded() goes on).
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
    if (installing || checking)
        return "Error: an update is being installed already";
    struct stat info {};
    if (fstat(fds[0], &info) != 0 || !S_ISREG(info.st_mode))
        return "Error: the installer handed over is not a file";
    const std::string refused = "Error: the update was not installed: ";
    // Told by the file's size before anything of it is copied.
    if (static_cast<std::uint64_t>(info.st_size) > helper::kMostUpdateBytes)
        return refused + "the installer is larger than " +
               std::to_string(helper::kMostUpdateBytes) + " bytes (" +
               std::to_string(info.st_size) + " bytes)";
    // An update ends every tunnel on the machine: only its own user's may be up.
    if (othersTunnel(connection.peer.uid))
        return refused + "another user's VPN tunnel is up on this machine";
    if (const std::string problem = checkPublisher(); !problem.empty())
        return refused + problem;
    // What is checked and run is a copy that nobody can change, not the client's file; it is
    // made and checked by a child, so that the loop goes on serving the others.
    Checking started{connection.peer.uid, connection.fd, {}};
    if (const std::string problem = helper::startUpdateCheck(
            fds[0], publisherCertificate, helperPath, ORVIK_HELPER_VERSION, started.check);
        !problem.empty())
        return refused + problem;
    checking = started;
    return {};
}

// The check of an update has ended (or run out of time): a checked, newer copy runs, as root.
void checkEnded(bool timedOut) {
    Checking ended = std::move(*checking);
    checking.reset();
    const auto owner = connections.find(ended.owner);
    const std::string refused = "Error: the update was not installed: ";
    std::string result;
    std::string version;
    if (timedOut) {
        helper::abandon(ended.check);
        result = refused + "its check did not end within " +
                 std::to_string(helper::kUpdateCheckDeadlineMs / 1000) + " s";
    } else if (const std::string problem = helper::updateCheckVerdict(ended.check, version);
               !problem.empty()) {
        result = refused + problem;
    } else if (othersTunnel(ended.uid)) {
        result = refused + "another user's VPN tunnel is up on this machine";
    } else if (std::string placing;
               socketActivated && !placeActivatedInstaller(ended.check.copy, placing)) {
        result = refused + placing;
    } else {
        pid_t pid = -1;
        const int copy = ended.check.copy;
        result =
            forkReporting([&](int report) { runInstaller(copy, report); }, "the installer", pid);
        if (result.empty()) {
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) {
                // Not watched beside the other connections: waited for here.
                int status = 0;
                waitpid(pid, &status, 0);
                result =
                    WIFEXITED(status) && WEXITSTATUS(status) == 0
                        ? std::string("success")
                        : "Error: the installer failed (status " + std::to_string(status) + ")";
            } else {
                installing = Install{ended.uid, ended.owner, pid, pidfd};
                libraryLog("installer " + std::to_string(pid) + " of version " + version +
                           " started for user " + std::to_string(ended.uid));
            }
        }
    }
    helper::abandon(ended.check); // the copy: the installer has its own
    if (result.empty())
        return; // told when the installer has ended
    if (result != "success")
        libraryLog("refused the update of user " + std::to_string(ended.uid) + ": " + result);
    if (owner != connections.end()) {
        answer(owner->second, result);
        owner->second.deadline = helper::nowMs() + helper::kRequestDeadlineMs;
        serve(owner->second);
    }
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
    if (owner != connections.end()) {
        answer(owner->second, code == 0
                                  ? std::string("success")
                                  : "Error: the installer ended with code " + std::to_string(code));
        owner->second.deadline = helper::nowMs() + helper::kRequestDeadlineMs;
        serve(owner->second);
    }
    if (socketActivated) {
        unlink(kActivatedInstaller);
        endAfterUpdate = code == 0;
    }
}

// The address of {"request":"server-route","address":TEXT}: an IP address only (in brackets or
// not). A name is resolved by the client before it asks: the helper's loop never waits for a
// name server. Empty, with error set, when it is not one.
std::string serverAddress(const Json& request, std::string& error) {
    const auto address = textMember(request, "address");
    if (!address) {
        error = "Error: the request names no server address";
        return {};
    }
    std::string literal = *address;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    if (!orvikvpn::netlink::IpAddress::parse(literal)) {
        std::string shown;
        for (char c : address->substr(0, 64))
            shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
        error = "Error: the server route takes an IP address, not a name: " + shown +
                " (the client resolves a name first)";
        return {};
    }
    return literal;
}

enum class Decision { Allowed, Refused, Asking };

// Whether an outsider may go on to this request for the action: polkit's answer, asked once per
// connection and action. While the question is under way the request waits (in waiting).
Decision decide(Connection& connection, std::optional<bool>& decided, const char* action,
                const std::string& line) {
    if (connection.peer.standing != helper::Standing::Outsider)
        return Decision::Allowed;
    if (decided)
        return *decided ? Decision::Allowed : Decision::Refused;
    connection.question = helper::askPolkit(connection.peer.process, connection.peer.uid, action);
    if (!connection.question) {
        decided = false;
        libraryLog("refused user " + std::to_string(connection.peer.uid) + " (" + action +
                   "): polkit cannot be asked about its process");
        return Decision::Refused;
    }
    connection.asking = &decided;
    connection.waiting = line;
    return Decision::Asking;
}

void handle(Connection& connection, const std::string& line) {
    const Decision may = decide(connection, connection.allowed, helper::kConnectAction, line);
    if (may == Decision::Asking)
        return;
    if (may == Decision::Refused) {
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
        // Installing runs a package as root: outsiders need polkit's word for that action too.
        const Decision install =
            decide(connection, connection.mayInstall, helper::kInstallAction, line);
        if (install == Decision::Asking)
            return;
        if (install == Decision::Refused) {
            closeAll(connection.descriptors);
            answer(connection, "Error: user " + std::to_string(connection.peer.uid) +
                                   " may not install updates through the Orvik VPN helper. Add "
                                   "the user to the group " +
                                   groupName + ", or install the update as root.");
            return;
        }
        // Answered when the installer has ended (or at once when it is refused).
        const std::string result = installUpdate(connection, *request);
        if (!result.empty())
            answer(connection, result);
        return;
    }
    closeAll(connection.descriptors); // only a start and an install take descriptors
    const bool own = tunnel && (tunnel->uid == connection.peer.uid || connection.peer.uid == 0);
    // "stop" is the user's disconnect: the tunnel ends and its firewall table goes with it.
    // "end" ends the engine and its routes only, for a restart of the same tunnel or a
    // connection that ended by itself: the table keeps the network closed meanwhile.
    if (*kind == "stop" || *kind == "end") {
        if (tunnel && !own)
            answer(connection, "Error: the VPN tunnel on this machine is another user's");
        else {
            endTunnel(*kind == "stop" ? "stopped by its user" : "ended by its user", false);
            answer(connection, *kind == "stop" ? orvikvpn::helperfirewall::afterStop() : "success");
        }
        return;
    }
    if (*kind == "lockdown") {
        // It closes the whole machine: outsiders need polkit's word for lockdown's own action too
        // (the policy wants an administrator).
        const Decision lockdown =
            decide(connection, connection.mayLockdown, helper::kLockdownAction, line);
        if (lockdown == Decision::Asking)
            return;
        if (lockdown == Decision::Refused) {
            answer(connection, "Error: user " + std::to_string(connection.peer.uid) +
                                   " may not change lockdown. Add the user to the group " +
                                   groupName + " or ask an administrator.");
            return;
        }
        answer(connection, orvikvpn::helperfirewall::setLockdown(*request));
        return;
    }
    if (*kind == "measure-ways") {
        // Only ways out of the machine, never into it; a member may remove the table anyway.
        answer(connection, orvikvpn::helperfirewall::setMeasureWays(*request));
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
    std::string server;
    if (*kind == "server-route") {
        std::string error;
        server = serverAddress(*request, error);
        if (server.empty()) {
            answer(connection, error);
            return;
        }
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
        answer(connection, orvikvpn::routing::routeServer(server.c_str()));
    }
}

// Whether a connection holds something of its user's that outlives a request: the tunnel, an
// install, a question or a check under way.
bool holdsSomething(const Connection& connection) {
    return (tunnel && tunnel->owner == connection.fd) ||
           (installing && installing->owner == connection.fd) ||
           (checking && checking->owner == connection.fd) || connection.question;
}

// Whether the connection waits for something beside the loop: its next request is not read yet.
bool busy(const Connection& connection) {
    return connection.question || (checking && checking->owner == connection.fd);
}

// Handles each whole line the connection has sent, until one has to wait.
void serve(Connection& connection) {
    std::size_t end;
    while (!connection.closing && !busy(connection) &&
           (end = connection.input.find('\n')) != std::string::npos) {
        const std::string line = connection.input.substr(0, end);
        connection.input.erase(0, end + 1);
        handle(connection, line);
        // The next request has its own time; one that holds something may wait for it.
        connection.deadline = !connection.input.empty() || !holdsSomething(connection)
                                  ? helper::nowMs() + helper::kRequestDeadlineMs
                                  : 0;
    }
    if (connection.input.size() > helper::kMostRequestBytes) {
        answer(connection, "Error: the request is larger than " +
                               std::to_string(helper::kMostRequestBytes) + " bytes");
        connection.closing = true;
    }
}

// Polkit has answered (or has run out of time): the waiting request goes on, or is refused.
void questionEnded(Connection& connection, bool timedOut) {
    bool allowed = false;
    std::string why;
    if (timedOut) {
        helper::abandon(*connection.question);
        why = "polkit did not answer within " + std::to_string(helper::kPolkitDeadlineMs / 1000) +
              " s";
    } else {
        allowed = helper::polkitAnswer(*connection.question);
        // Asked about this very process: it must still be the one that connected.
        if (allowed && !helper::stillTheSame(connection.peer.process)) {
            allowed = false;
            why = "its process ended while polkit was asked";
        }
    }
    connection.question.reset();
    *connection.asking = allowed;
    connection.asking = nullptr;
    libraryLog((allowed ? "polkit allowed user " : "refused user ") +
               std::to_string(connection.peer.uid) + (why.empty() ? "" : ": " + why));
    const std::string line = std::move(connection.waiting);
    connection.waiting.clear();
    handle(connection, line);
    connection.deadline = helper::nowMs() + helper::kRequestDeadlineMs;
    serve(connection);
}

void dropConnection(int fd) {
    auto found = connections.find(fd);
    if (found == connections.end())
        return;
    if (tunnel && tunnel->owner == fd)
        endTunnel("its client's connection closed", false);
    if (installing && installing->owner == fd)
        installing->owner = -1; // the installer goes on; nobody is left to tell
    if (checking && checking->owner == fd) {
        helper::abandon(checking->check);
        checking.reset();
    }
    if (found->second.question)
        helper::abandon(*found->second.question);
    helper::release(found->second.peer.process);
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
    // A connection that may wait without a request gets the request's time from its first byte.
    if (connection.input.empty() && connection.deadline == 0)
        connection.deadline = helper::nowMs() + helper::kRequestDeadlineMs;
    connection.input.append(buffer, static_cast<std::size_t>(got));
    serve(connection);
}

helper::Standing standingOf(uid_t uid) {
    if (uid == 0)
        return helper::Standing::Root;
    return inGroup(uid) ? helper::Standing::Member : helper::Standing::Outsider;
}

void accept(int listener) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        close(fd);
        return;
    }
    // Slots are kept for members and root: a user outside the group, or any one user, cannot
    // take them all.
    const helper::Standing standing = standingOf(credentials.uid);
    std::vector<helper::Holder> current;
    current.reserve(connections.size());
    for (const auto& [held, connection] : connections)
        current.push_back(
            {connection.peer.uid, connection.peer.standing, connection.allowed.value_or(false)});
    if (const std::string refusal = helper::admissionRefusal(current, credentials.uid, standing);
        !refusal.empty()) {
        send(fd, Json{{"result", "Error: " + refusal}});
        close(fd);
        return;
    }
    Connection connection;
    connection.fd = fd;
    connection.peer.uid = credentials.uid;
    connection.peer.gid = credentials.gid;
    connection.peer.standing = standing;
    // Only outsiders are asked about at polkit, for which the process is held.
    if (standing == helper::Standing::Outsider)
        connection.peer.process = helper::peerProcess(fd, credentials.pid);
    connection.deadline = helper::nowMs() + helper::kRequestDeadlineMs;
    connections.emplace(fd, std::move(connection));
}

// A connection whose request has not come whole in time: told, and closed.
void dropLate(Connection& connection) {
    answer(connection, "Error: no whole request came within " +
                           std::to_string(helper::kRequestDeadlineMs / 1000) + " s");
    connection.closing = true;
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
    // Anyone may connect; who may ask is decided per connection. The mode is the socket's own
    // (set on its descriptor, which bind gives the file it makes, less the umask): nothing is
    // changed by path, where a link planted after bind would be followed.
    const mode_t mask = umask(0);
    const bool bound = fd >= 0 && fchmod(fd, 0666) == 0 &&
                       bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(mask);
    if (!bound || listen(fd, 16) != 0) {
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
        const std::string ways = stateFolder + "/" + firewall::kMeasureFile;
        unlink(ways.c_str());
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
    firewall::Policy policy = firewall::lockdownPolicy(state);
    if (const std::string problem = firewall::readMeasureWays(stateFolder, policy.measure);
        !problem.empty())
        libraryLog(problem);
    const std::string applied = firewall::apply(policy);
    libraryLog("lockdown table: " + applied);
    return applied == "success" ? 0 : 1;
}

// This executable.
std::string ownPath() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string();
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
    helperPath = ownPath();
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
    // What an earlier run of the helper left (it ended without removing it); its engines ended
    // with it.
    orvikvpn::teardown::removeTunnel();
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
    // What each entry of the poll set stands for.
    enum class Watch { Listener, Signals, Engine, Installer, Check, Question, Connection };
    struct Watched {
        Watch what;
        int fd; // the connection's, for Question and Connection
    };
    for (;;) {
        std::vector<pollfd> waiting{{listening, POLLIN, 0}, {signals, POLLIN, 0}};
        std::vector<Watched> watched{{Watch::Listener, -1}, {Watch::Signals, -1}};
        if (tunnel) {
            waiting.push_back({tunnel->pidfd, POLLIN, 0});
            watched.push_back({Watch::Engine, -1});
        }
        if (installing) {
            waiting.push_back({installing->pidfd, POLLIN, 0});
            watched.push_back({Watch::Installer, -1});
        }
        const long long now = helper::nowMs();
        long long next = -1; // the nearest deadline
        const auto nearest = [&next](long long deadline) {
            if (deadline > 0 && (next < 0 || deadline < next))
                next = deadline;
        };
        if (checking) {
            waiting.push_back({checking->check.pidfd, POLLIN, 0});
            watched.push_back({Watch::Check, -1});
            nearest(checking->check.deadline);
        }
        for (auto& [fd, connection] : connections) {
            if (connection.question) {
                waiting.push_back({connection.question->pidfd, POLLIN, 0});
                watched.push_back({Watch::Question, fd});
                nearest(connection.question->deadline);
            }
            // A connection that waits for a question or a check is not read meanwhile; its
            // closing is still seen.
            waiting.push_back({fd, static_cast<short>(busy(connection) ? 0 : POLLIN), 0});
            watched.push_back({Watch::Connection, fd});
            if (!busy(connection)) {
                if (connection.deadline == 0 && !holdsSomething(connection))
                    connection.deadline = now + helper::kRequestDeadlineMs;
                nearest(connection.deadline);
            }
        }
        const int timeout = next < 0 ? -1 : static_cast<int>(std::max(0LL, next - now));
        if (poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR)
            break;
        if (waiting[1].revents)
            break;
        bool ending = false;
        for (std::size_t i = 2; i < waiting.size(); ++i) {
            const bool ready = waiting[i].revents != 0;
            const Watched& entry = watched[i];
            if (entry.what == Watch::Engine && ready && tunnel) {
                endTunnel("its engine ended", true);
            } else if (entry.what == Watch::Installer && ready && installing) {
                installEnded();
                ending = endAfterUpdate;
            } else if (entry.what == Watch::Check && checking) {
                if (ready || helper::nowMs() >= checking->check.deadline)
                    checkEnded(!ready);
            } else if (entry.what == Watch::Question) {
                auto found = connections.find(entry.fd);
                if (found == connections.end() || !found->second.question ||
                    found->second.question->pidfd != waiting[i].fd)
                    continue;
                if (ready || helper::nowMs() >= found->second.question->deadline)
                    questionEnded(found->second, !ready);
                if (found->second.closing)
                    dropConnection(entry.fd);
            } else if (entry.what == Watch::Connection) {
                auto found = connections.find(entry.fd);
                if (found == connections.end())
                    continue;
                Connection& connection = found->second;
                if (ready && busy(connection))
                    connection.closing = true; // it hung up while it waited
                else if (ready)
                    readFrom(connection);
                else if (!busy(connection) && connection.deadline > 0 &&
                         helper::nowMs() >= connection.deadline)
                    dropLate(connection);
                if (connection.closing)
                    dropConnection(entry.fd);
            }
        }
        if (ending)
            break;
        if (waiting[0].revents)
            accept(listening);
    }
    endTunnel("the helper is ending", true);
    for (auto it = connections.begin(); it != connections.end();)
        dropConnection((it++)->first);
    if (checking)
        helper::abandon(checking->check);
    if (socketPath)
        unlink(socketPath);
    libraryLog("ended");
    return 0;
}
