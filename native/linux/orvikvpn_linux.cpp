// Linux implementation of the orvikvpn exports. Paths are relative to the working directory,
// as the client addresses its engine files.
#include "orvikvpn.h"

#include "helper_client.h"
#include "library_log.h"
#include "lifetime_guard.h"
#include "routing.h"
#include "system_proxy.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace {

const char* const kDllLog = "lib_win/liborvikvpn.log";
const char* const kSingLog = "lib_win/sing-box.log";

} // namespace

namespace {

using orvikvpn::libraryLog;

// A result the caller hands back through FreeString.
char* result(const std::string& text) {
    return strdup(text.c_str());
}

// A result the caller reads and does not hand back (SetSystemProxy, CreatePingRoute): it lives
// in a buffer of the calling thread until that thread's next such call.
char* keptResult(const std::string& text) {
    // In the static TLS block that the loader sets aside for libraries opened later: a block
    // allocated per thread on first use is misread by LeakSanitizer's thread scan.
    __attribute__((tls_model("initial-exec"))) thread_local std::string buffer;
    buffer = text;
    return buffer.data();
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Emptied, and from now on readable by the user only (the engine's log names every
// destination).
void truncateFile(const char* path) {
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
    }
}

std::vector<std::string> commandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The tunnel engine: a child of ours started as "sing-box run -c .../config.json".
bool isTunnelEngine(pid_t pid) {
    if (orvikvpn::parentOf(pid) != getpid())
        return false;
    auto args = commandLine(pid);
    return args.size() >= 4 && baseName(args[0]) == "sing-box" && args[1] == "run" &&
           args[2] == "-c" && baseName(args[3]) == "config.json";
}

// The children of this process, from each of its threads' "children" list (a child belongs to
// the thread that started it); false when the kernel keeps no such lists.
bool ownChildren(std::vector<pid_t>& children) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool listed = false;
    while (dirent* entry = readdir(tasks)) {
        if (*entry->d_name == '.')
            continue;
        std::ifstream list(std::string("/proc/self/task/") + entry->d_name + "/children");
        if (!list)
            continue; // a thread that has just ended
        listed = true;
        long pid = 0;
        while (list >> pid)
            children.push_back(static_cast<pid_t>(pid));
    }
    closedir(tasks);
    return listed;
}

std::vector<pid_t> tunnelEngines() {
    std::vector<pid_t> found;
    // Looking at this process's children is enough and quick; every process of the system is
    // looked at only where the kernel keeps no lists of children.
    std::vector<pid_t> children;
    if (ownChildren(children)) {
        for (pid_t pid : children) {
            if (isTunnelEngine(pid))
                found.push_back(pid);
        }
        return found;
    }
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*entry->d_name && *end == '\0' && pid > 0 && isTunnelEngine(static_cast<pid_t>(pid)))
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

// Asks the process to end, and kills it when it has not ended after the grace period. Waits
// on a pidfd, which also sees a child that has ended but not yet been reaped by its parent.
void endProcess(pid_t pid, std::chrono::milliseconds grace) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return;
    kill(pid, SIGTERM);
    struct pollfd p = {pidfd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(grace.count())) != 1) {
        libraryLog("StopSingBox: process " + std::to_string(pid) + " did not end, killing it");
        kill(pid, SIGKILL);
        poll(&p, 1, 1000);
    }
    close(pidfd);
}

std::string lockPath() {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir && *runtimeDir)
        return std::string(runtimeDir) + "/orvikvpn.lock";
    return "/tmp/orvikvpn-" + std::to_string(getuid()) + ".lock";
}

int instanceLock = -1;

void noteGuard(bool tunnelUp) {
    const std::string error = orvikvpn::noteTunnel(tunnelUp);
    if (!error.empty())
        libraryLog("Guard: " + error);
}

// The helper routes addresses only: a name is resolved here, in the client's own process, and each
// of its addresses asked for; a route to any of them is success, as routeServer counts it.
std::string routeServerThroughHelper(const char* server) {
    std::vector<std::string> addresses;
    if (std::string failure = orvikvpn::routing::serverAddresses(server, addresses);
        !failure.empty())
        return failure;
    std::string failed;
    bool routed = false;
    for (const std::string& address : addresses) {
        const std::string answer = orvikvpn::helper::ask("server-route", "address", address);
        if (answer == "success")
            routed = true;
        else if (failed.empty())
            failed = answer;
    }
    return routed ? std::string("success") : failed;
}

} // namespace

extern "C" {

char* SetSystemProxy(const char* enable) {
    const std::string wanted = enable ? enable : "";
    std::string answer;
    if (wanted == "1") {
        answer = orvikvpn::proxy::enable();
        // The guard puts the user's settings back should the client end without this switch
        // being undone.
        if (answer == "success")
            noteGuard(true);
    } else if (wanted == "0") {
        answer = orvikvpn::proxy::disable();
        noteGuard(false);
    } else
        answer = "Error: unknown system proxy switch (use \"1\" or \"0\")";
    libraryLog("SetSystemProxy " + wanted.substr(0, 8) + ": " + answer);
    return keptResult(answer);
}

void StopSingBox(void) {
    for (pid_t pid : tunnelEngines()) {
        libraryLog("StopSingBox: ending process " + std::to_string(pid));
        endProcess(pid, std::chrono::milliseconds(1500));
    }
    if (orvikvpn::helper::wanted()) {
        // The helper's engine and routes: it removes them for this user's tunnel only. Its
        // firewall table stays: only the user's own disconnect opens it (the "stop" request).
        const std::string answer = orvikvpn::helper::ask("end");
        if (answer != "success")
            libraryLog("StopSingBox: helper: " + answer);
    } else {
        // The tunnel's own routes went with its interface; the server routes, and routes of an
        // interface that outlived its engine, are removed here.
        orvikvpn::routing::removeOurRoutes();
        // An engine that routes by itself removes its rules when it is asked to end; one that
        // had to be killed leaves them.
        orvikvpn::routing::removeEngineRules();
    }
    if (orvikvpn::proxy::hasRecord())
        libraryLog("StopSingBox: system proxy: " + orvikvpn::proxy::disable());
    noteGuard(false);
}

void CleanProxy(void) {
    // A proxy left on by an earlier run that ended without switching it off.
    const std::string answer = orvikvpn::proxy::disable();
    libraryLog("CleanProxy: " + answer);
    // Called once at start by the instance that holds the lock: what a run that was killed
    // while connected left of its tunnel goes too (its routes, among them the IPv6 refusal
    // that would keep the machine's IPv6 broken, and the engine's rules).
    orvikvpn::routing::removeOurRoutes();
    orvikvpn::routing::removeEngineRules();
}

void DeleteAutorun(void) {
    // The Linux counterpart of the Windows run key: a desktop autostart entry.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::string dir = config && *config ? std::string(config)
                      : home            ? std::string(home) + "/.config"
                                        : std::string();
    if (dir.empty())
        return;
    std::string entry = dir + "/autostart/orvik-vpn.desktop";
    if (unlink(entry.c_str()) == 0)
        libraryLog("DeleteAutorun: removed " + entry);
}

// Linux has no per-program host firewall that would block the engine (nftables and iptables
// filter by address and port, and the usual front ends let outgoing traffic pass), so there
// is no rule to keep: adding succeeds without a change, and no rule is ever reported, which
// also ends the client's delete-while-present loop at once.
char* AddFirewallRule(const char* programPath) {
    libraryLog(std::string("AddFirewallRule: nothing to do on Linux for ") +
               (programPath ? programPath : "(null)"));
    return result("success");
}

char* CheckFirewallRule(void) {
    return result("false");
}

char* DeleteFirewallRule(void) {
    return result("success");
}

char* CreatePingRoute(const char* serverAddress) {
    const std::string answer = orvikvpn::helper::wanted()
                                   ? routeServerThroughHelper(serverAddress)
                                   : orvikvpn::routing::routeServer(serverAddress);
    if (answer != "success")
        libraryLog("CreatePingRoute: " + answer);
    else
        noteGuard(true);
    return keptResult(answer);
}

char* GetSingInterface(void) {
    return result(orvikvpn::helper::wanted() ? orvikvpn::helper::ask("interface")
                                             : orvikvpn::routing::tunnelIndex());
}

char* RedirectToTun(const char* interfaceIndex) {
    const std::string answer =
        orvikvpn::helper::wanted()
            ? orvikvpn::helper::ask("redirect", "index", interfaceIndex ? interfaceIndex : "")
            : orvikvpn::routing::redirectTo(interfaceIndex);
    if (answer != "success")
        libraryLog("RedirectToTun: " + answer);
    else
        noteGuard(true);
    return result(answer);
}

char* AssignToJobObject(int32_t processId) {
    if (orvikvpn::parentOf(processId) != getpid() && orvikvpn::helper::wanted()) {
        // The helper's engine: it is tied to the client's connection to the helper, which
        // closes however the client ends.
        const std::string engine = orvikvpn::helper::ask("engine");
        const bool ours = engine == std::to_string(processId);
        libraryLog("AssignToJobObject " + std::to_string(processId) +
                   " (helper): " + (ours ? "the helper's engine" : engine));
        return result(ours ? "success"
                      : engine.find("Error") != std::string::npos
                          ? engine
                          : "Error: process " + std::to_string(processId) +
                                " is not the helper's engine");
    }
    std::string error = orvikvpn::guardChild(processId);
    libraryLog("AssignToJobObject " + std::to_string(processId) +
               (error.empty() ? "" : ": " + error));
    return result(error.empty() ? "success" : error);
}

int32_t CheckAppRunning(void) {
    if (instanceLock >= 0)
        return 0;
    std::string path = lockPath();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        libraryLog("CheckAppRunning: " + errnoText(path.c_str()));
        return 0;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_uid != getuid()) {
        libraryLog("CheckAppRunning: lock file " + path + " belongs to another user");
        close(fd);
        return 0;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return errno == EWOULDBLOCK ? 1 : 0;
    }
    instanceLock = fd; // held until the process ends
    return 0;
}

void TruncateSingLog(void) {
    truncateFile(kSingLog);
}

void TruncateDllLog(void) {
    truncateFile(kDllLog);
}

void FreeString(char* text) {
    std::free(text);
}

} // extern "C"
