/*
 * Runs real proxy servers for tests: one engine process with VLESS-REALITY and Shadowsocks
 * inbounds on loopback, plus an openssl TLS 1.3 server that REALITY hands its handshakes to. The
 * order is fixed: the constructor makes the REALITY key pair, addVless and addShadowsocks each
 * reserve a port and record a server, then start writes the engine document from those records,
 * launches both processes and waits until every port accepts. Any failure is kept by fail() as the
 * first error and makes start return false. The VlessServer and ShadowsocksServer values turn a
 * record into the link or key text a client imports.
 */
#include "vpn_test_servers.h"

#include "keys/vless_static.h"
#include "test_env.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>

namespace orvik::test {
namespace {

using Json = nlohmann::ordered_json;

QString engineExecutable() {
    // The pinned engine from the build's lib_win folder, the same binary the client uses.
    return TestEnv::buildLibWin() + QStringLiteral("/sing-box");
}

// The child ends when the test process ends, however it ends.
void tieToParent(QProcess& process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

QString randomHex(int bytes) {
    // Gives twice as many hex digits as bytes: randomHex(4) gives 8 characters.
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char& c : raw)
        c = char(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

bool accepts(const QString& address, int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(address), quint16(port));
    // One connection attempt with a 200 ms limit; start polls with it.
    return socket.waitForConnected(200);
}

// "address:port", the address in brackets when it is IPv6.
QString hostPort(const QString& address, int port) {
    const bool v6 = QHostAddress(address).protocol() == QAbstractSocket::IPv6Protocol;
    return (v6 ? QLatin1Char('[') + address + QLatin1Char(']') : address) + QLatin1Char(':') +
           QString::number(port);
}

QString readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

VlessServer unservedVless(const QString& title, int port) {
    // A VLESS description with fixed credentials that no VpnTestServers records, so no inbound is
    // made for it here; the address stays at the structure's default.
    VlessServer server;
    server.title = title;
    server.uuid = QStringLiteral("0b9f3c9e-1d2a-4c55-9f0e-6a4b8e1d2c3f");
    server.serverName = QStringLiteral("reality.test");
    server.publicKey = QStringLiteral("jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0");
    server.shortId = QStringLiteral("0123abcd");
    server.port = port;
    return server;
}

QString VlessServer::link() const {
    // The flow parameter appears only when set; for example the query reads
    // "encryption=none&security=reality&sni=…&type=tcp" when flow is empty.
    QString query = QStringLiteral("encryption=none");
    if (!flow.isEmpty())
        query += QStringLiteral("&flow=") + flow;
    query += QStringLiteral("&security=reality&sni=%1&fp=%2&pbk=%3&sid=%4&type=tcp")
                 .arg(serverName, fingerprint, publicKey, shortId);
    return QStringLiteral("vless://%1@%2:%3?%4#%5").arg(uuid, address).arg(port).arg(query, title);
}

std::shared_ptr<VlessStatic> VlessServer::location(std::weak_ptr<VpnKey> key) const {
    // The same fields the link carries are also set directly on the location, with flow again only
    // when set.
    auto location = std::make_shared<VlessStatic>(link(), std::move(key));
    location->title = title;
    location->server = address;
    location->serverPort = port;
    location->uuid = uuid;
    location->serverName = serverName;
    location->publicKey = publicKey;
    location->shortId = shortId;
    location->fingerprint = fingerprint;
    if (!flow.isEmpty())
        location->flow = flow;
    return location;
}

QString ShadowsocksServer::key() const {
    // The user part is base64 of "method:password", so method "m" with password "p" encodes "m:p".
    const QByteArray userInfo = (method + QLatin1Char(':') + password).toUtf8().toBase64();
    return QStringLiteral("ss://%1@%2:%3/?outline=1")
        .arg(QString::fromLatin1(userInfo), address)
        .arg(port);
}

VpnTestServers::VpnTestServers(const QString& listenAddress) : listenAddress_(listenAddress) {
    QProcess keypair;
    // The engine prints the key pair as lines beginning with "PrivateKey: " and "PublicKey: "; 12
    // and 11 are the lengths of those prefixes.
    keypair.start(engineExecutable(),
                  {QStringLiteral("generate"), QStringLiteral("reality-keypair")});
    if (!keypair.waitForFinished(10000) || keypair.exitCode() != 0) {
        fail(QStringLiteral("sing-box generate reality-keypair failed: ") +
             QString::fromUtf8(keypair.readAllStandardError()) + keypair.errorString());
        return;
    }
    for (const QString& line : QString::fromUtf8(keypair.readAllStandardOutput()).split('\n')) {
        if (line.startsWith(QLatin1String("PrivateKey: ")))
            privateKey_ = line.mid(12).trimmed();
        else if (line.startsWith(QLatin1String("PublicKey: ")))
            publicKey_ = line.mid(11).trimmed();
    }
    // A missing key leaves error_ set, so start() returns false at once.
    if (privateKey_.isEmpty() || publicKey_.isEmpty())
        fail(QStringLiteral("no key pair in the output of sing-box generate reality-keypair"));
}

VpnTestServers::~VpnTestServers() {
    stop();
}

bool VpnTestServers::fail(const QString& message) {
    // Only the first message is kept; returning false lets callers write return fail(...).
    if (error_.isEmpty())
        error_ = message;
    return false;
}

QString VpnTestServers::path(const QString& name) const {
    return dir_.path() + QLatin1Char('/') + name;
}

VlessServer VpnTestServers::addVless(const QString& title, const QString& flow,
                                     const QString& serverName) {
    VlessServer server;
    server.title = title;
    server.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    server.serverName = serverName;
    server.publicKey = publicKey_;
    server.shortId = randomHex(4);
    server.flow = flow;
    server.address = listenAddress_;
    server.port = closedPort();
    vless_ << server;
    return server;
}

ShadowsocksServer VpnTestServers::addShadowsocks(const QString& password) {
    ShadowsocksServer server;
    server.password = password.isEmpty() ? randomHex(12) : password;
    server.address = listenAddress_;
    server.port = closedPort();
    shadowsocks_ << server;
    return server;
}

int VpnTestServers::closedPort() {
    // The kernel may hand out a port again once its probe is closed: every inbound of this
    // process gets one of its own (many servers, as in the measurement benchmark, would
    // otherwise share one).
    static QSet<int> given;
    // The set is static, so it covers every instance in the process; the loop asks the kernel for
    // a free port until it gets one not handed out before.
    for (;;) {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const int port = probe.serverPort();
        if (!given.contains(port)) {
            given.insert(port);
            return port;
        }
    }
}

bool VpnTestServers::start() {
    // A failure in the constructor, such as a missing key pair, ends start here.
    if (!error_.isEmpty())
        return false;
    // The REALITY handshake target: a TLS 1.3 server answering with an X25519 key share.
    QProcess certificate;
    certificate.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                       "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                       path(QStringLiteral("target.key")), "-out",
                       path(QStringLiteral("target.pem"))});
    if (!certificate.waitForFinished(30000) || certificate.exitCode() != 0)
        return fail(QStringLiteral("openssl req failed: ") +
                    QString::fromUtf8(certificate.readAllStandardError()));
    // The target gets its own reserved port, like every inbound.
    const int targetPort = closedPort();
    tieToParent(target_);
    target_.setStandardInputFile(QProcess::nullDevice());
    // Standard output and standard error both go to target.log, the error stream appended, so one
    // file explains an early exit.
    target_.setStandardOutputFile(path(QStringLiteral("target.log")));
    target_.setStandardErrorFile(path(QStringLiteral("target.log")), QIODevice::Append);
    target_.start(QStringLiteral("openssl"),
                  {"s_server", "-tls1_3", "-groups", "X25519", "-accept",
                   hostPort(listenAddress_, targetPort), "-cert",
                   path(QStringLiteral("target.pem")), "-key", path(QStringLiteral("target.key")),
                   "-www", "-quiet"});
    if (!target_.waitForStarted(10000))
        return fail(QStringLiteral("openssl s_server did not start: ") + target_.errorString());

    Json inbounds = Json::array();
    // Each VLESS inbound has one user and one short id, and its REALITY handshake goes to the
    // local TLS target on targetPort.
    for (const VlessServer& server : vless_) {
        Json user = Json::object();
        user["uuid"] = server.uuid.toStdString();
        user["flow"] = server.flow.toStdString();
        Json handshake = Json::object();
        handshake["server"] = listenAddress_.toStdString();
        handshake["server_port"] = targetPort;
        Json reality = Json::object();
        reality["enabled"] = true;
        reality["handshake"] = handshake;
        reality["private_key"] = privateKey_.toStdString();
        reality["short_id"] = Json::array({server.shortId.toStdString()});
        Json tls = Json::object();
        tls["enabled"] = true;
        tls["server_name"] = server.serverName.toStdString();
        tls["reality"] = reality;
        Json inbound = Json::object();
        inbound["type"] = "vless";
        // Tags stay distinct because closedPort() never hands out a port twice.
        inbound["tag"] = "vless-" + std::to_string(server.port);
        inbound["listen"] = listenAddress_.toStdString();
        inbound["listen_port"] = server.port;
        inbound["users"] = Json::array({user});
        inbound["tls"] = tls;
        inbounds.push_back(inbound);
    }
    for (const ShadowsocksServer& server : shadowsocks_) {
        Json inbound = Json::object();
        inbound["type"] = "shadowsocks";
        inbound["tag"] = "ss-" + std::to_string(server.port);
        inbound["listen"] = listenAddress_.toStdString();
        inbound["listen_port"] = server.port;
        inbound["method"] = server.method.toStdString();
        inbound["password"] = server.password.toStdString();
        inbounds.push_back(inbound);
    }
    Json log = Json::object();
    log["level"] = "warn";
    log["output"] = path(QStringLiteral("engine.log")).toStdString();
    Json direct = Json::object();
    direct["type"] = "direct";
    direct["tag"] = "direct";
    // The outbound binds to sourceAddress_ only when one is set, using the key that matches its
    // address family.
    if (!sourceAddress_.isEmpty())
        direct[QHostAddress(sourceAddress_).protocol() == QAbstractSocket::IPv6Protocol
                   ? "inet6_bind_address"
                   : "inet4_bind_address"] = sourceAddress_.toStdString();
    Json document = Json::object();
    document["log"] = log;
    document["inbounds"] = inbounds;
    document["outbounds"] = Json::array({direct});
    QFile file(path(QStringLiteral("server.json")));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QByteArray::fromStdString(document.dump())) < 0)
        return fail(QStringLiteral("cannot write the server document: ") + file.errorString());
    file.close();

    tieToParent(engine_);
    engine_.setStandardInputFile(QProcess::nullDevice());
    engine_.setStandardOutputFile(path(QStringLiteral("engine.out")));
    engine_.setStandardErrorFile(path(QStringLiteral("engine.out")), QIODevice::Append);
    engine_.start(engineExecutable(), {QStringLiteral("run"), QStringLiteral("-c"),
                                       path(QStringLiteral("server.json"))});
    if (!engine_.waitForStarted(10000))
        return fail(QStringLiteral("the server engine did not start: ") + engine_.errorString());

    // The target's port is waited for first, then each inbound's; the 15 s budget is shared by all
    // of them, not given to each.
    QList<int> ports{targetPort};
    for (const VlessServer& server : vless_)
        ports << server.port;
    for (const ShadowsocksServer& server : shadowsocks_)
        ports << server.port;
    QElapsedTimer waited;
    waited.start();
    for (int port : ports) {
        while (!accepts(listenAddress_, port)) {
            // Either process ending stops the wait at once with its log, instead of running out
            // the budget.
            if (engine_.state() == QProcess::NotRunning)
                return fail(QStringLiteral("the server engine ended: ") + engineLog());
            if (target_.state() == QProcess::NotRunning)
                return fail(QStringLiteral("openssl s_server ended: ") +
                            readFile(path(QStringLiteral("target.log"))));
            if (waited.elapsed() > 15000)
                return fail(QStringLiteral("port %1 never accepted connections: ").arg(port) +
                            engineLog());
            QThread::msleep(20);
        }
    }
    return true;
}

void VpnTestServers::stop() {
    // Both processes are killed outright, with no graceful stop, and each wait is bounded to 5 s.
    for (QProcess* process : {&engine_, &target_}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

QByteArray VpnTestServers::subscriptionBody() const {
    // Holds only the VLESS servers' links, one per line, the whole text base64-encoded;
    // Shadowsocks servers are left out.
    QStringList links;
    for (const VlessServer& server : vless_)
        links << server.link();
    return links.join(QLatin1Char('\n')).toUtf8().toBase64();
}

QString VpnTestServers::engineLog() const {
    // The engine's console output first, then its own log file; a file that is missing adds
    // nothing.
    return readFile(path(QStringLiteral("engine.out"))) +
           readFile(path(QStringLiteral("engine.log")));
}

} // namespace orvik::test
