// The installer handed to the privileged helper: a client that is not root cannot install a
// package, so the helper takes the open installer (never a path), checks its signature itself
// against the publisher's certificate installed with the package, and runs it as root.
#include "platform/installer.h"

#include "linux/helper_protocol.h"
#include "platform/descriptor_send.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvik::platform {
namespace {

// An installer that has not ended in this time is not going to: the answer is given up on.
constexpr int kInstallAnswerMs = 30 * 60 * 1000;

std::string helperSocket() {
    const char* chosen = std::getenv(orvikvpn::helper::kSocketVariable);
    return chosen && *chosen ? std::string(chosen) : std::string(orvikvpn::helper::kDefaultSocket);
}

std::string describe(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

} // namespace

bool installThroughHelper() {
    if (::geteuid() == 0)
        return false;
    struct stat info {};
    return ::stat(helperSocket().c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool runThroughHelper(const HeldInstaller& installer, std::string& error) {
    const std::string path = helperSocket();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = "the helper's socket path is too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = describe("socket");
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = describe("cannot reach the Orvik VPN helper at " + path);
        return false;
    }
    // The request and, with it, the open installer.
    const std::string line = nlohmann::json{{"request", "install"}}.dump() + '\n';
    const int installerFd[] = {static_cast<int>(installer.handle())};
    if (!sendWithDescriptors(fd, line, installerFd)) {
        error = describe("the Orvik VPN helper");
        return false;
    }
    // The answer comes when the installer has ended.
    std::string received;
    char buffer[4096];
    while (received.find('\n') == std::string::npos && received.size() < 65536) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kInstallAnswerMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1) {
            error = "the Orvik VPN helper did not tell the installer's end";
            return false;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = received.find('\n');
    if (end == std::string::npos) {
        error = "the Orvik VPN helper closed the connection without an answer";
        return false;
    }
    std::string result;
    try {
        const auto parsed = nlohmann::json::parse(received.substr(0, end));
        const auto found = parsed.find("result");
        if (found != parsed.end() && found->is_string())
            result = found->get<std::string>();
    } catch (const std::exception&) {
    }
    if (result == "success")
        return true;
    if (result.empty())
        error = "the Orvik VPN helper's answer is unreadable";
    else
        error = result.rfind("Error: ", 0) == 0 ? result.substr(7) : result;
    return false;
}

std::string installedPublisherCertificate() {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return {};
    std::string folder(self, static_cast<std::size_t>(length));
    folder.erase(folder.rfind('/'));
    char resolved[PATH_MAX];
    struct stat info {};
    const std::string candidate = folder + "/../share/orvik-vpn/update-publisher.pem";
    if (::realpath(candidate.c_str(), resolved) == nullptr || ::stat(resolved, &info) != 0 ||
        !S_ISREG(info.st_mode))
        return {};
    return resolved;
}

} // namespace orvik::platform
