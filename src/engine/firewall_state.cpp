/*
 * Sends requests to the helper over its Unix socket as one JSON line on a fresh connection per
 * call, and reads one JSON line back. ask handles the transport and checks that "result" is
 * "success". The public calls build their request and read boolean flags from the answer. A
 * process-wide atomic flag records whether a tunnel table may be up for this user: status sets it
 * when it reports a tunnel, as noteHeld does, and only a successful stop clears it.
 * serverAddresses turns a server name into literal addresses for measurement ways.
 */
#include "engine/firewall_state.h"

#include "engine/helper_engine.h"

#include <QFile>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvik::firewallstate {
namespace {

using Json = nlohmann::json;

// Long enough for polkit's answer to a user outside the group (the helper waits 10 s for it).
constexpr int kAnswerTimeoutMs = 15000;
// Cap on the answer kept while waiting for its newline.
constexpr std::size_t kMostAnswerBytes = 64 * 1024;

QString errnoText(const QString& what) {
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// One request, one answer line.
Result<Json> ask(const Json& request) {
    // The encoded path must leave one byte of sun_path for the terminating zero, which the
    // zero-initialised address supplies, so a path exactly as long as sun_path is refused.
    const QByteArray path = QFile::encodeName(HelperEngine::socketPath());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return Result<Json>::failure(QStringLiteral("Error: the helper's socket path is too long"));
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Result<Json>::failure(errnoText(QStringLiteral("Error: socket")));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const QString error =
            errnoText(QStringLiteral("Error: cannot reach the Orvik VPN helper at ") +
                      QString::fromLocal8Bit(path));
        ::close(fd);
        return Result<Json>::failure(error);
    }
    const std::string line = request.dump() + '\n';
    std::string answer;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send counts as
    // not sent.
    bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    // Reading ends at the first newline, at the byte cap, at a wait of 15 s with no data, or when
    // the peer closes or fails.
    while (sent && answer.find('\n') == std::string::npos && answer.size() < kMostAnswerBytes) {
        pollfd wait{fd, POLLIN, 0};
        // poll gives 0 on timeout and -1 on error, and either one ends the loop.
        if (::poll(&wait, 1, kAnswerTimeoutMs) != 1)
            break;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    const std::size_t end = answer.find('\n');
    // Bytes that never reached a newline count as no answer; anything after the first newline is
    // dropped.
    if (!sent || end == std::string::npos)
        return Result<Json>::failure(QStringLiteral("Error: the Orvik VPN helper did not answer"));
    // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object
    // below.
    Json parsed = Json::parse(answer.substr(0, end), nullptr, false);
    const std::string result =
        parsed.is_object() && parsed.contains("result") && parsed["result"].is_string()
            ? parsed["result"].get<std::string>()
            : std::string();
    // A missing, non-string or empty "result" is treated as unreadable.
    if (result.empty())
        return Result<Json>::failure(
            QStringLiteral("Error: the Orvik VPN helper's answer is unreadable"));
    // Any other result text is passed on as the error message itself.
    if (result != "success")
        return Result<Json>::failure(QString::fromStdString(result));
    return parsed;
}

// Atomic because the blocking calls may run on a thread beside the event loop.
std::atomic<bool> held{false};

// A missing or non-boolean member reads as false; for example "tunnel":"yes" gives false.
bool flag(const Json& answer, const char* name) {
    const auto found = answer.find(name);
    return found != answer.end() && found->is_boolean() && found->get<bool>();
}

} // namespace

bool available() {
    return HelperEngine::available();
}

Result<Status> status() {
    const Result<Json> answer = ask(Json{{"request", "firewall"}});
    if (!answer)
        return Result<Status>::failure(answer.error());
    Status status;
    status.table = flag(answer.value(), "table");
    status.tunnel = flag(answer.value(), "tunnel");
    status.lockdown = flag(answer.value(), "lockdown");
    status.allowLan = flag(answer.value(), "allowLan");
    // A tunnel table found up means this user's disconnect should later send stop.
    if (status.tunnel)
        noteHeld();
    return status;
}

Result<> stop() {
    const Result<Json> answer = ask(Json{{"request", "stop"}});
    // Only a successful stop clears the flag; a failed one leaves it set, so the next disconnect
    // tries again.
    if (answer)
        held = false;
    return answer ? Result<>() : Result<>::failure(answer.error());
}

Result<> setLockdown(bool on, bool allowLan) {
    const Result<Json> answer =
        ask(Json{{"request", "lockdown"}, {"on", on}, {"allowLan", allowLan}});
    return answer ? Result<>() : Result<>::failure(answer.error());
}

Result<> setMeasureWays(const std::vector<MeasureWay>& ways) {
    Json list = Json::array();
    // Each way becomes {"address","port","protocol"}, with protocol "udp" or "tcp"; an empty list
    // sends an empty array.
    for (const MeasureWay& way : ways)
        list.push_back(Json{
            {"address", way.address}, {"port", way.port}, {"protocol", way.udp ? "udp" : "tcp"}});
    const Result<Json> answer = ask(Json{{"request", "measure-ways"}, {"ways", list}});
    return answer ? Result<>() : Result<>::failure(answer.error());
}

std::vector<std::string> serverAddresses(std::string name) {
    // Brackets come off only when something lies between them, so "[::1]" becomes "::1" and "[]"
    // stays as it is.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    unsigned char bytes[16];
    // A literal IPv4 or IPv6 address is returned unchanged without asking the resolver; the parsed
    // bytes are only scratch.
    if (::inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
        ::inet_pton(AF_INET6, name.c_str(), bytes) == 1)
        return {name};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps the resolver from listing each address once per socket
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // A failed lookup gives no addresses, and the list stays unallocated.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0)
        return {};
    std::vector<std::string> found4;
    std::vector<std::string> found6;
    for (const addrinfo* item = list; item; item = item->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const bool four = item->ai_family == AF_INET;
        const void* address =
            four ? static_cast<const void*>(
                       &reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr)
                 : static_cast<const void*>(
                       &reinterpret_cast<const sockaddr_in6*>(item->ai_addr)->sin6_addr);
        std::vector<std::string>& found = four ? found4 : found6;
        // Families other than IPv4 and IPv6 are skipped, and repeats are dropped within each
        // family while the resolver's order is kept.
        if ((four || item->ai_family == AF_INET6) &&
            ::inet_ntop(item->ai_family, address, text, sizeof text) &&
            std::find(found.begin(), found.end(), text) == found.end())
            found.emplace_back(text);
    }
    ::freeaddrinfo(list);
    // IPv4 comes first: a resolver answer of v6 A, v4 B, v4 C gives B, C, A.
    found4.insert(found4.end(), found6.begin(), found6.end());
    return found4;
}

QString closedText() {
    return QStringLiteral(
        "The VPN connection ended while the kill switch kept the network closed: nothing "
        "leaves this computer outside the tunnel. Connect again to go on through the VPN, or "
        "disconnect to open the network.");
}

QString closedNotice() {
    // With no helper socket the answer is empty without any request.
    if (!available())
        return {};
    const Result<Status> now = status();
    // A failed request gives the empty text, the same as an open network.
    return now && now.value().tunnel ? closedText() : QString();
}

bool mayBeHeld() {
    return held;
}

void noteHeld() {
    held = true;
}

} // namespace orvik::firewallstate
