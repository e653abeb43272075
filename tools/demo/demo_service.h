// The demo service: everything a key needs, on loopback, so that a fresh machine shows the client
// working without the service's real servers. It runs
//   - a stand-in of the service's backend (POST operations under "https://127.0.0.1:<port>/api/":
//     version, allowed domains and addresses, allowed SNI names, QR pairing), which checks the
//     access codes it hands out in the client configuration;
//   - a key host: a VLESS subscription with one location per country and a dynamic Outline
//     address, and "/" as the delay-test target;
//   - the VPN servers behind the keys (the pinned engine: VLESS-REALITY and Shadowsocks), which
//     listen on 127.0.0.2 and forward from there;
//   - an IP-echo host ("/ip" answers the caller's address, so traffic that went through a demo
//     server is seen as coming from 127.0.0.2).
// Placed on the server host of a network-namespace test bed instead (Placement::inBed), the
// servers listen on the bed's server address and the hosts on its web address, where a client
// on the bed's client host reaches them over the veth pair, and in vpn mode through its tunnel
// (loopback never enters a tunnel).
// With publishUpdate(), the backend announces a newer version whose link is an installer on the
// key host (a signed update.run from scripts/package.sh), so the client's update dialog takes it
// from one version to the next.
// HTTPS hosts use a throw-away certificate authority. start() writes into its folder:
//   config.json     the client configuration (ORVIK_CONFIG) naming these hosts and the authority
//   ca.pem          the authority
//   ca-bundle.pem   the system's authorities plus this one, for the engine (SSL_CERT_FILE)
//   keys.json       the keys to paste: [{"title", "access", "kind"}]
//   ready           written last, when everything answers
#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <memory>

namespace orvik::test {
class HttpTestServer;
class TestCa;
class VpnTestServers;
struct HttpRequest;
struct HttpResponse;
} // namespace orvik::test

namespace orvik::demo {

struct DemoKey {
    QString title;
    QString access;
    QString kind; // "vless", "outlineStatic", "outlineDynamic"
};

class DemoService {
public:
    // The countries of the subscription's locations, as the links' fragments name them.
    static const QStringList& locationTitles();
    // The title of the key the backend hands over to a QR pairing code.
    static const QString& qrKeyTitle();
    // How long after its registration a pairing code receives the key.
    static constexpr int kQrHandOverMs = 5000;

    // Where the servers and hosts listen.
    struct Placement {
        QString serverAddress = QStringLiteral("127.0.0.2"); // the VPN servers
        QString hostAddress = QStringLiteral("127.0.0.1");   // backend, key host, IP echo
        QString serverNamespace; // a network namespace they are started in; empty: this one
        // The server host of a NetnsBed: its server and web addresses.
        static Placement inBed(const QString& serverNamespace);
    };

    // On this machine's loopback (the default placement).
    explicit DemoService(QString folder);
    DemoService(QString folder, Placement placement);
    ~DemoService();
    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    // Before start(): the backend announces version with a link to the installer file, checked
    // against the publisher's certificate (a PEM file; empty: the one installed with the client).
    void publishUpdate(QString installer, QString version, QString publisherCertificate);
    // The version after the client's own (its last number one higher).
    static QString nextVersion();

    // Starts every server and writes the folder's files; false (see error()) when something
    // could not start.
    bool start();
    void stop();
    QString error() const { return error_; }

    QList<DemoKey> keys() const { return keys_; }
    QString folder() const { return folder_; }
    QString configPath() const;
    QString caBundlePath() const;

private:
    bool fail(const QString& message);
    bool writeFiles();
    test::HttpResponse backend(const test::HttpRequest& request);
    test::HttpResponse keyHost(const test::HttpRequest& request) const;

    QString folder_;
    Placement placement_;
    QString error_;
    std::unique_ptr<test::TestCa> ca_;
    std::unique_ptr<test::VpnTestServers> servers_;
    std::unique_ptr<test::HttpTestServer> backend_;
    std::unique_ptr<test::HttpTestServer> keyHost_;
    std::unique_ptr<test::HttpTestServer> echo_;
    QString secretCode_;
    QString qrSecretCode_;
    QString subscriptionPath_;
    QString outlinePath_;
    QByteArray subscription_;
    QByteArray outlineAnswer_;
    QHash<QString, QDateTime> pairingCodes_; // registered code -> when
    QList<DemoKey> keys_;
    QString updateFile_;
    QString updateVersion_;
    QString updatePublisher_;
    QString updatePath_;
};

} // namespace orvik::demo
