// orvikvpn-guard: started by the library with its end of a socket as descriptor 3. It reads
// what the library tells it (children to end, whether a tunnel's system settings are in place)
// until the client's end closes, which happens however the client ends. Then it ends every
// child and, when the client left a tunnel in place, undoes it as a disconnect would: the
// desktop's proxy settings put back, the tunnel's routes and the engine's rules removed, the
// connection document (with the server's credentials) deleted. Its working directory is the
// client's, so the library's relative paths hold; the document is removed below that folder as
// it was when the guard started, without following links (a client run by root has a guard run
// by root).
#include "library_log.h"
#include "lifetime_guard.h"
#include "routing.h"
#include "system_proxy.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace {

constexpr int kClient = 3;

// Ends the children, each as soon as it is signalled; waits a little for them to be gone, so
// that no engine holds its interface while the routes are swept.
void endChildren(std::vector<int>& pidfds) {
    for (int fd : pidfds)
        syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0u);
    for (int fd : pidfds) {
        struct pollfd ended = {fd, POLLIN, 0};
        poll(&ended, 1, 1000);
        close(fd);
    }
    pidfds.clear();
}

} // namespace

int main() {
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    const int workFolder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::vector<int> pidfds;
    bool tunnelUp = false;
    for (;;) {
        int32_t value = 0;
        int pidfd = -1;
        if (orvikvpn::receiveGuardMessage(kClient, value, pidfd) != 1)
            break; // the client is gone
        if (value == orvikvpn::kGuardTunnelUp) {
            tunnelUp = true;
        } else if (value == orvikvpn::kGuardTunnelDown) {
            tunnelUp = false;
        } else if (value == orvikvpn::kGuardChild && pidfd >= 0) {
            // Children that have ended are forgotten first.
            std::vector<int> running;
            for (int fd : pidfds) {
                struct pollfd ended = {fd, POLLIN, 0};
                if (poll(&ended, 1, 0) == 1)
                    close(fd);
                else
                    running.push_back(fd);
            }
            pidfds.swap(running);
            pidfds.push_back(pidfd);
            pidfd = -1;
        }
        if (pidfd >= 0)
            close(pidfd);
    }
    endChildren(pidfds);
    if (!tunnelUp)
        return 0;
    orvikvpn::libraryLog("Guard: the client ended while connected; undoing its tunnel");
    orvikvpn::libraryLog("Guard: system proxy: " + orvikvpn::proxy::disable());
    orvikvpn::routing::removeOurRoutes();
    orvikvpn::routing::removeEngineRules();
    const std::string removed =
        orvikvpn::removeConnectionDocument(workFolder >= 0 ? workFolder : AT_FDCWD);
    if (!removed.empty())
        orvikvpn::libraryLog("Guard: " + removed);
    return 0;
}
