// VPN servers on loopback run by the pinned engine: VLESS-REALITY inbounds (whose REALITY
// handshake goes to a local TLS 1.3 server, `openssl s_server` with X25519) and Shadowsocks
// inbounds, all in one engine process. Gives the client-side links and keys for them.
//
//     VpnTestServers servers;
//     const VlessServer germany = servers.addVless("Germany 1");
//     const ShadowsocksServer outline = servers.addShadowsocks();
//     QVERIFY2(servers.start(), qPrintable(servers.error()));
//     germany.link();  // "vless://...@127.0.0.1:<port>?...#Germany 1"
//     outline.key();   // "ss://...@127.0.0.1:<port>/?outline=1"
//
// The servers forward what they receive directly, so a client reaches loopback services (a
// test HTTPS server, an IP-echo server) through them. Processes end with the fixture (and with
// the test process, should it die).
//
// They listen on 127.0.0.1 unless given another address of this host; what they forward
// leaves from setSourceAddress() when set, so that an IP-echo server tells traffic that went
// through them (e.g. 127.0.0.2) from traffic that did not (127.0.0.1). Started inside a
// NetnsBed::Inside scope, they run on that namespace's host.
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace orvik {
class VlessStatic;
class VpnKey;
} // namespace orvik

namespace orvik::test {

inline const QString kVisionFlow = QStringLiteral("xtls-rprx-vision");

// One VLESS-REALITY inbound, described as a client link describes it.
struct VlessServer {
    QString title;      // the link's fragment
    QString uuid;       // the user id
    QString serverName; // the REALITY server name; the client must send it as its SNI
    QString publicKey;  // REALITY public key (base64url)
    QString shortId;    // REALITY short id (hex)
    QString fingerprint = QStringLiteral("chrome");
    QString flow; // empty: the user has no flow
    QString address = QStringLiteral("127.0.0.1");
    int port = 0;

    // "vless://<uuid>@<address>:<port>?encryption=none&flow=...&security=reality&sni=...&fp=...
    // &pbk=...&sid=...&type=tcp#<title>" (no flow parameter when flow is empty).
    QString link() const;
    // A location with every field set as the link parsers set them (title, server, port, user
    // id, server name, public key, short id, fingerprint, flow); no country.
    std::shared_ptr<VlessStatic> location(std::weak_ptr<VpnKey> key = {}) const;
};

// A location with well-formed, fixed REALITY parameters that no test server serves, on port.
VlessServer unservedVless(const QString& title, int port);

// One Shadowsocks inbound.
struct ShadowsocksServer {
    QString method = QStringLiteral("chacha20-ietf-poly1305");
    QString password;
    QString address = QStringLiteral("127.0.0.1");
    int port = 0;

    // A static Outline key: "ss://" + Base64(method:password) + "@<address>:<port>/?outline=1".
    QString key() const;
};

class VpnTestServers {
public:
    explicit VpnTestServers(const QString& listenAddress = QStringLiteral("127.0.0.1"));
    ~VpnTestServers();
    VpnTestServers(const VpnTestServers&) = delete;
    VpnTestServers& operator=(const VpnTestServers&) = delete;

    // Inbounds are added before start(); each gets its own free port on 127.0.0.1.
    VlessServer addVless(const QString& title, const QString& flow = kVisionFlow,
                         const QString& serverName = QStringLiteral("reality.test"));
    ShadowsocksServer addShadowsocks(const QString& password = QString());
    // The local address forwarded connections leave from (IPv4 or IPv6); before start().
    void setSourceAddress(const QString& address) { sourceAddress_ = address; }

    // Starts the handshake target and the engine; true once every inbound accepts connections.
    bool start();
    void stop();
    QString error() const { return error_; }

    QList<VlessServer> vlessServers() const { return vless_; }
    QList<ShadowsocksServer> shadowsocksServers() const { return shadowsocks_; }
    // A subscription answer: the Base64 form of the VLESS links, one per line.
    QByteArray subscriptionBody() const;
    // The server engine's log (warnings and errors).
    QString engineLog() const;

    // A loopback port on which nothing listens (free a moment ago).
    static int closedPort();

private:
    bool fail(const QString& message);
    QString path(const QString& name) const;

    QTemporaryDir dir_;
    QString listenAddress_;
    QString sourceAddress_;
    QString error_;
    QString privateKey_;
    QString publicKey_;
    QList<VlessServer> vless_;
    QList<ShadowsocksServer> shadowsocks_;
    QProcess target_;
    QProcess engine_;
};

} // namespace orvik::test
