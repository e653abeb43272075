/*
 * Puts one JSON request line to the helper over its Unix stream socket and reads one JSON answer
 * line back. wanted chooses the helper only when this process lacks CAP_NET_ADMIN and a socket
 * exists at socketPath, which is the environment variable or the installed default. ask uses a
 * fresh connection per request and waits at most 15 seconds for each read. It caps the answer at
 * about 64 KiB and returns the answer's "result" string or an "Error:" text, closing the
 * descriptor on every path.
 */
#include "helper_client.h"

#include "helper_protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvikvpn::helper {
namespace {

// An answer is a short line; a helper that takes longer than this is not answering.
constexpr int kAnswerTimeoutMs = 15000;

// Reads errno when called, so it must run straight after the failing call and before close.
std::string errnoText(const std::string& what) {
    return "Error: " + what + ": " + std::strerror(errno);
}

} // namespace

bool canAdministerNetwork() {
    // Version 3 fills two 32-bit words. CAP_NET_ADMIN is 12, so the test below reads bit 12 of
    // word 0. When capget fails, an effective uid of 0 counts as able.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return geteuid() == 0;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::string socketPath() {
    const char* chosen = std::getenv(kSocketVariable);
    // An empty variable counts as unset.
    return chosen && *chosen ? std::string(chosen) : std::string(kDefaultSocket);
}

bool wanted() {
    if (canAdministerNetwork())
        return false;
    struct stat info {};
    return stat(socketPath().c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::string ask(const std::string& request, const std::string& name, const std::string& value) {
    const std::string path = socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path as long as the field is refused.
    if (path.size() >= sizeof address.sun_path)
        return "Error: the helper's socket path is too long";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errnoText("socket");
    std::string answer;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        answer = errnoText("cannot reach the Orvik VPN helper at " + path);
        close(fd);
        return answer;
    }
    nlohmann::json message = {{"request", request}};
    if (!name.empty())
        message[name] = value;
    const std::string line =
        message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + '\n';
    // A partial send is treated as a failure too.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        answer = errnoText("the Orvik VPN helper");
        close(fd);
        return answer;
    }
    std::string received;
    char buffer[4096];
    // Reads until a newline arrives or 65536 bytes are held; with 4096-byte chunks the buffer may
    // end up to 4095 bytes past that.
    while (received.find('\n') == std::string::npos && received.size() < 65536) {
        pollfd waiting{fd, POLLIN, 0};
        // The timeout restarts for each chunk; a timeout or a poll error ends the request.
        if (poll(&waiting, 1, kAnswerTimeoutMs) != 1) {
            close(fd);
            return "Error: the Orvik VPN helper did not answer";
        }
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        // 0 (peer closed) and errors both stop reading, and a missing newline is then reported
        // below.
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    const std::size_t end = received.find('\n');
    if (end == std::string::npos)
        return "Error: the Orvik VPN helper closed the connection without an answer";
    try {
        // Only the text before the first newline is parsed. A parse exception, a non-object, or an
        // answer without a string "result" all fall through to the unreadable error.
        const auto parsed = nlohmann::json::parse(received.substr(0, end));
        const auto result = parsed.find("result");
        if (result != parsed.end() && result->is_string())
            return result->get<std::string>();
    } catch (const std::exception&) {
    }
    return "Error: the Orvik VPN helper's answer is unreadable";
}

} // namespace orvikvpn::helper
