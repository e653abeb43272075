/*
 * Starts the tunnel engine through a privileged helper reached on a Unix socket. start() turns
 * every outbound's server name into an address, sends the document as one JSON line together with
 * the working folder and the write end of an error pipe, and waits for a one-line answer. After a
 * "success" answer, further lines are events: an "ended" event or the connection dropping reports
 * finished() through ended(), at most once per start. The pipe's read end is watched on the loop
 * and decoded into errorOutput(). A process-wide map of resolved names, guarded by a mutex, is
 * shared by every start in the process.
 */
#include "engine/helper_engine.h"

#include "engine/firewall_state.h"
#include "platform/descriptor_send.h"

#include <QCoroLocalSocket>
#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvik {
namespace {

using Json = nlohmann::json;

// Used when ORVIK_VPN_HELPER_SOCKET is unset or empty.
constexpr const char* kDefaultSocket = "/run/orvik-vpn/helper.sock";
// The helper answers a start as soon as the engine runs.
constexpr int kAnswerTimeoutMs = 15000;
// Cap on unread bytes that do not yet make a full line; past it the answer fails and, once
// running, the connection is aborted.
constexpr qsizetype kMostAnswerBytes = 64 * 1024;

// Reads the effective capability set with capget version 3, which fills two 32-bit words;
// CAP_NET_ADMIN / 32 picks the word and CAP_NET_ADMIN % 32 the bit. If the call fails, only an
// effective uid of root counts.
bool canAdministerNetwork() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return ::geteuid() == 0;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

// errno is read when this runs, so callers must build the text before any other call that may
// change errno.
QString errnoText(const QString& what) {
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// The addresses server names had when this process last resolved them. The firewall table
// closes DNS outside the tunnel, so a later start for the same wish (a reconnect while the
// table stands) finds the name here.
std::mutex resolvedLock;
// Entries are overwritten by each successful resolution and never removed.
std::map<std::string, std::string> resolvedServers;

// The first address the system's resolver gives for name (IPv4 first), or the empty text.
std::string resolve(const std::string& name) {
    // Any further addresses are dropped.
    const std::vector<std::string> found = firewallstate::serverAddresses(name);
    return found.empty() ? std::string() : found.front();
}

// The buffer holds 16 bytes, enough for either family.
bool isAddress(const std::string& text) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// The helper's table lets the engine reach its servers by address, and the helper cannot
// resolve a name while the table closes DNS: every outbound's server becomes an address here,
// before the table goes up. A TLS outbound keeps the name as the name it presents and checks.
Result<std::string> withServerAddresses(const QByteArray& document) {
    // Parsing without exceptions: invalid JSON yields a discarded value, which is not an object
    // and so fails here.
    Json parsed = Json::parse(document.toStdString(), nullptr, false);
    if (!parsed.is_object())
        return Result<std::string>::failure(
            QStringLiteral("Error: the engine's document is not a JSON object"));
    const auto outbounds = parsed.find("outbounds");
    // A document without an outbounds array passes through unchanged apart from being dumped
    // again.
    if (outbounds != parsed.end() && outbounds->is_array()) {
        for (Json& outbound : *outbounds) {
            if (!outbound.is_object())
                continue;
            const auto server = outbound.find("server");
            if (server == outbound.end() || !server->is_string())
                continue;
            std::string name = server->get<std::string>();
            // A bracketed IPv6 literal such as "[::1]" becomes "::1" before the check; "[]" is
            // left as it is.
            if (name.size() > 2 && name.front() == '[' && name.back() == ']')
                name = name.substr(1, name.size() - 2);
            if (isAddress(name))
                continue;
            // Resolution runs outside the lock; only the map access is guarded.
            std::string address = resolve(name);
            {
                const std::lock_guard<std::mutex> locked(resolvedLock);
                // A fresh answer wins and refreshes the map; only a failed resolution falls back
                // to the remembered address.
                if (address.empty()) {
                    const auto known = resolvedServers.find(name);
                    if (known != resolvedServers.end())
                        address = known->second;
                } else {
                    resolvedServers[name] = address;
                }
            }
            // One unresolvable name fails the whole start; the name is cut to 64 bytes in the
            // message.
            if (address.empty())
                return Result<std::string>::failure(
                    QStringLiteral("Error: cannot resolve the server ") +
                    QString::fromStdString(name.substr(0, 64)));
            *server = address;
            const auto tls = outbound.find("tls");
            // A server_name already present is kept; only a missing one is set to the original
            // name.
            if (tls != outbound.end() && tls->is_object() && !tls->contains("server_name"))
                (*tls)["server_name"] = name;
        }
    }
    // Compact output, since dump() is called without an indent.
    return parsed.dump();
}

} // namespace

HelperEngine::HelperEngine(QObject* parent) : QObject(parent) {
    // A dropped connection ends with code -1; ended() ignores it unless the engine is running.
    connect(&socket_, &QLocalSocket::disconnected, this, [this] { ended(-1); });
}

HelperEngine::~HelperEngine() {
    // Closing the connection here makes the helper remove its routes and end the engine.
    stop();
}

QString HelperEngine::socketPath() {
    const QString chosen = qEnvironmentVariable("ORVIK_VPN_HELPER_SOCKET");
    return chosen.isEmpty() ? QString::fromLatin1(kDefaultSocket) : chosen;
}

// Unparseable documents and documents with no "tun" inbound never need the helper.
bool HelperEngine::needed(const QByteArray& document) {
    if (canAdministerNetwork())
        return false;
    const Json parsed = Json::parse(document.toStdString(), nullptr, false);
    const auto inbounds = parsed.is_object() ? parsed.find("inbounds") : parsed.end();
    if (!parsed.is_object() || inbounds == parsed.end() || !inbounds->is_array())
        return false;
    for (const Json& inbound : *inbounds) {
        if (inbound.is_object() && inbound.value("type", Json()) == "tun")
            return true;
    }
    return false;
}

bool HelperEngine::available() {
    const QFileInfo socket(socketPath());
    // Anything existing that is neither a regular file nor a directory counts, such as a socket;
    // whether it accepts connections is not checked.
    return socket.exists() && !socket.isFile() && !socket.isDir();
}

QString HelperEngine::missingText() {
    return QStringLiteral(
        "Error: vpn mode needs the right to administer the network, which this user does not "
        "have, and the Orvik VPN helper is not installed. Install the orvik-vpn package and add "
        "your user to the group orvik-vpn (sudo adduser $USER orvik-vpn, then log in again), or "
        "use System proxy mode.");
}

QCoro::Task<Result<>> HelperEngine::start(QByteArray document) {
    const QByteArray path = QFile::encodeName(socketPath());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the zero-initialised address supplies
    // after the memcpy.
    if (path.size() >= qsizetype(sizeof address.sun_path))
        co_return Result<>::failure(QStringLiteral("Error: the helper's socket path is too long"));
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        co_return Result<>::failure(errnoText(QStringLiteral("Error: socket")));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const QString error =
            errnoText(QStringLiteral("Error: cannot reach the Orvik VPN helper at ") +
                      QString::fromLocal8Bit(path));
        ::close(fd);
        co_return Result<>::failure(error);
    }
    // The engine's working folder (this one: its log is written relative to it) and the pipe
    // its error output goes to.
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int pipe[2] = {-1, -1};
    // Each failure path closes every descriptor opened so far.
    if (folder < 0 || ::pipe2(pipe, O_CLOEXEC) != 0) {
        const QString error = errnoText(QStringLiteral("Error: the engine's descriptors"));
        ::close(fd);
        if (folder >= 0)
            ::close(folder);
        co_return Result<>::failure(error);
    }
    // Fail closed: the helper's table keeps everything outside the tunnel closed from before the
    // engine starts until the user's stop.
    const Result<std::string> resolved = withServerAddresses(document);
    // Resolution happens before the request is sent, so no table is up yet when a name cannot be
    // resolved.
    if (!resolved) {
        ::close(fd);
        ::close(folder);
        ::close(pipe[0]);
        ::close(pipe[1]);
        co_return Result<>::failure(resolved.error());
    }
    const Json request = {{"request", "start"}, {"document", resolved.value()}, {"firewall", true}};
    // ensure_ascii with replace keeps the line valid even if the document holds invalid UTF-8; the
    // newline ends the request.
    const std::string line = request.dump(-1, ' ', true, Json::error_handler_t::replace) + '\n';
    const int descriptors[] = {folder, pipe[1]};
    const bool sent = platform::sendWithDescriptors(fd, line, descriptors);
    // errno is captured straight after the send, before the close calls below can change it.
    const QString sendError = errnoText(QStringLiteral("Error: the Orvik VPN helper"));
    ::close(folder);
    ::close(pipe[1]);
    if (!sent) {
        ::close(fd);
        ::close(pipe[0]);
        co_return Result<>::failure(sendError);
    }
    // From here the table may be up (also when the engine then fails to start).
    firewallstate::noteHeld();
    // Non-blocking, so readErrors() can drain until EAGAIN instead of blocking the loop.
    errors_ = pipe[0];
    ::fcntl(errors_, F_SETFL, ::fcntl(errors_, F_GETFL) | O_NONBLOCK);
    errorsNotifier_ = std::make_unique<QSocketNotifier>(errors_, QSocketNotifier::Read);
    connect(errorsNotifier_.get(), &QSocketNotifier::activated, this, &HelperEngine::readErrors);
    // From here socket_ owns fd; stop() and abort() close it.
    socket_.setSocketDescriptor(fd);

    // Each wait may take up to kAnswerTimeoutMs; a partial line loops until the rest arrives or
    // the cap is passed.
    while (!socket_.canReadLine()) {
        if (socket_.state() != QLocalSocket::ConnectedState ||
            socket_.bytesAvailable() > kMostAnswerBytes)
            co_return Result<>::failure(
                QStringLiteral("Error: the Orvik VPN helper closed the connection"));
        if (!co_await qCoro(&socket_).waitForReadyRead(std::chrono::milliseconds(kAnswerTimeoutMs)))
            co_return Result<>::failure(
                QStringLiteral("Error: the Orvik VPN helper did not answer"));
    }
    // Any result other than "success" is shown to the user as the helper sent it.
    const Json answer = Json::parse(socket_.readLine().toStdString(), nullptr, false);
    const std::string result =
        answer.is_object() ? answer.value("result", std::string()) : std::string();
    if (result != "success") {
        // Closing the connection on a refusal lets the helper take down whatever it set up.
        stop();
        co_return Result<>::failure(
            result.empty() ? QStringLiteral("Error: the Orvik VPN helper's answer is unreadable")
                           : QString::fromStdString(result));
    }
    // 0 when the answer carries no pid.
    pid_ = answer.value("pid", qint64(0));
    running_ = true;
    // Events are connected only after the answer line is consumed, so it is never read as an
    // event; the direct call handles lines that arrived together with the answer.
    connect(&socket_, &QLocalSocket::readyRead, this, &HelperEngine::readEvents);
    readEvents();
    co_return Result<>();
}

void HelperEngine::stop() {
    // Cleared first, so a disconnected() caused by abort() finds running_ false and stop() never
    // emits finished().
    running_ = false;
    if (socket_.state() != QLocalSocket::UnconnectedState)
        socket_.abort();
    if (errorsNotifier_)
        errorsNotifier_.reset();
    // The notifier is reset before its descriptor is closed.
    if (errors_ >= 0) {
        ::close(errors_);
        errors_ = -1;
    }
}

void HelperEngine::readEvents() {
    // Only "ended" events are acted on; one without a code reports -1.
    while (socket_.canReadLine()) {
        const Json event = Json::parse(socket_.readLine().toStdString(), nullptr, false);
        if (event.is_object() && event.value("event", std::string()) == "ended")
            ended(event.value("code", -1));
    }
    // An oversized partial line drops the connection, which then reports ended(-1).
    if (socket_.bytesAvailable() > kMostAnswerBytes)
        socket_.abort();
}

// decoder_ keeps a UTF-8 sequence split across reads and finishes it with the next chunk.
void HelperEngine::readErrors() {
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(errors_, buffer, sizeof buffer);
        if (got > 0) {
            const QString chunk = decoder_.decode(QByteArrayView(buffer, got));
            if (!chunk.isEmpty())
                emit errorOutput(chunk);
            continue;
        }
        // End of file or a real error disables the notifier so it stops firing on a dead pipe;
        // EAGAIN and EINTR just wait for the next activation.
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            // The engine has ended (or handed its error output on to nobody).
            errorsNotifier_->setEnabled(false);
        }
        return;
    }
}

void HelperEngine::ended(int exitCode) {
    // Makes finished() fire at most once per successful start, whether from an event, a disconnect
    // or both.
    if (!running_)
        return;
    running_ = false;
    emit finished(exitCode);
}

} // namespace orvik
