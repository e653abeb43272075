#include "helper_teardown.h"

#include "helper_limits.h"
#include "helper_policy.h"
#include "library_log.h"
#include "routing.h"
#include "rtnl_client.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace orvikvpn::teardown {
namespace {

// The state letter of a process (field 3 of its stat line); 0 when it cannot be read.
char stateOf(pid_t pid) {
    const std::string text = helper::procText("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold anything: the state follows its last ")".
    const char* end = std::strrchr(text.c_str(), ')');
    return end && end[1] == ' ' ? end[2] : 0;
}

void removeRules() {
    for (int family : {AF_INET, AF_INET6}) {
        std::vector<uint32_t> priorities;
        std::string failure = netlink::rulePriorities(family, priorities);
        if (!failure.empty()) {
            libraryLog("Removing the engine's rules: " + failure);
            continue;
        }
        for (uint32_t priority : priorities) {
            if (priority < policy::kRuleFirst || priority > policy::kRuleLast)
                continue;
            failure = netlink::deleteRule(family, priority);
            libraryLog("Removing rule " + std::to_string(priority) +
                       (family == AF_INET6 ? " (IPv6)" : "") +
                       (failure.empty() ? std::string() : ": " + failure));
        }
    }
}

void removeTableRoutes() {
    for (int family : {AF_INET, AF_INET6}) {
        std::vector<netlink::Route> table;
        std::string failure = netlink::routes(family, table);
        if (!failure.empty()) {
            libraryLog("Removing the engine's routes: " + failure);
            continue;
        }
        for (const netlink::Route& route : table) {
            if (route.table != policy::kRouteTable)
                continue;
            failure = netlink::deleteRoute(route);
            libraryLog("Removing route " + route.describe() + " of table " +
                       std::to_string(policy::kRouteTable) +
                       (failure.empty() ? std::string() : ": " + failure));
        }
    }
}

// The tunnel interface goes with the engine that holds it; one still there (an engine that
// outlived its helper, a device made persistent) is deleted.
void removeInterface() {
    std::optional<netlink::Link> link;
    if (!netlink::findLink(policy::kInterface, link).empty() || !link || link->kind != "tun")
        return;
    const std::string failure = netlink::deleteLink(link->index);
    libraryLog(std::string("Removing interface ") + policy::kInterface +
               (failure.empty() ? std::string() : ": " + failure));
}

} // namespace

int endEngine(pid_t pid, int pidfd, int graceMs) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != 0)
        return status;
    const char state = stateOf(pid);
    if (state == 'T' || state == 't') {
        kill(pid, SIGKILL);
    } else {
        kill(pid, SIGTERM);
        pollfd ended{pidfd, POLLIN, 0};
        if (poll(&ended, 1, graceMs) != 1)
            kill(pid, SIGKILL);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void removeTunnel() {
    routing::removeOurRoutes();
    removeRules();
    removeInterface();
    removeTableRoutes();
}

bool tunnelInterfaceExists() {
    std::optional<netlink::Link> link;
    // A lookup that fails counts as taken: the start is refused rather than risked.
    return !netlink::findLink(policy::kInterface, link).empty() || link.has_value();
}

} // namespace orvikvpn::teardown
