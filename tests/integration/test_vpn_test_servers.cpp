// The loopback VPN servers that other tests connect to: the links and keys they hand out, and
// real traffic through each of them with the client's own proxy-mode documents run by the
// pinned engine.
#include "engine/engine_in_use.h"
#include "engine/get_config.h"
#include "engine/sing_box_process.h"
#include "ground/config.h"
#include "http_test_server.h"
#include "keys/vpn_key.h"
#include "test_ca.h"
#include "test_env.h"
#include "vpn_test_servers.h"

#include <QCoroNetworkReply>
#include <QCoroTask>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTest>
#include <nlohmann/json.hpp>

using namespace orvik;

namespace {

bool waitForPort(int port) {
    // At most 250 attempts. A refused local connection fails quickly, so the wait is mostly the 20
    // ms pauses, about 5 s; 55 s is the limit if every attempt times out.
    for (int i = 0; i < 250; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (socket.waitForConnected(200))
            return true;
        QTest::qWait(20);
    }
    return false;
}

// The proxy-mode document with its mixed inbound moved off 12678, which a client running on
// this machine may hold.
QByteArray onPort(const QString& document, int port) {
    // ordered_json keeps the document's key order in the output, and parse throws if the text is
    // not JSON. Only the first inbound's port is changed, and the log goes to a relative path
    // under lib_win.
    auto json = nlohmann::ordered_json::parse(document.toStdString());
    json["inbounds"][0]["listen_port"] = port;
    json["log"]["output"] = "lib_win/proxy-test.log";
    return QByteArray::fromStdString(json.dump());
}

// The URL is taken by value because a reference parameter could dangle once the coroutine
// suspends. The status is 0 when no HTTP response arrives, for example after the 10-second
// transfer timeout.
QCoro::Task<int> getThroughProxy(int proxyPort, QString url) {
    QNetworkAccessManager network;
    network.setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(proxyPort)));
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    co_await reply.get();
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

class TestVpnTestServers : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> env_;
    // Only servers_ is released explicitly in cleanupTestCase; the rest are destroyed with the
    // test object.
    std::unique_ptr<test::TestCa> ca_;
    std::unique_ptr<test::HttpTestServer> target_;
    std::unique_ptr<test::VpnTestServers> servers_;

private slots:
    void initTestCase() {
        env_ = std::make_unique<test::TestEnv>();
        ca_ = std::make_unique<test::TestCa>();
        QVERIFY2(ca_->ok(), qPrintable(ca_->error()));
        // The CA is trusted before the HTTPS target is created with it.
        ca_->trustInConfig();
        target_ = std::make_unique<test::HttpTestServer>(ca_.get());
        // Every request gets the same reply with body "through", whatever its path.
        target_->setHandler([](const test::HttpRequest&) {
            test::HttpResponse response;
            response.body = "through";
            return response;
        });
        QVERIFY(target_->listen());
        servers_ = std::make_unique<test::VpnTestServers>();
        servers_->addVless(QStringLiteral("Germany 1"));
        // The second server has its own SNI and, as linksAndKeys checks, no flow parameter.
        servers_->addVless(QStringLiteral("Latvia 2"), QString(), QStringLiteral("other.test"));
        // The colon in the password survives in the key because the whole method:password text is
        // base64-encoded, as the expected key below shows.
        servers_->addShadowsocks(QStringLiteral("pass:word"));
        QVERIFY2(servers_->start(), qPrintable(servers_->error()));
    }

    void cleanupTestCase() { servers_.reset(); }

    void linksAndKeys() {
        const auto vless = servers_->vlessServers();
        const test::VlessServer& germany = vless[0];
        QCOMPARE(germany.link(),
                 QStringLiteral("vless://%1@127.0.0.1:%2?encryption=none&flow=xtls-rprx-vision&"
                                "security=reality&sni=reality.test&fp=chrome&pbk=%3&sid=%4&"
                                "type=tcp#Germany 1")
                     .arg(germany.uuid, QString::number(germany.port), germany.publicKey,
                          germany.shortId));
        QVERIFY(!vless[1].link().contains(QLatin1String("flow=")));
        QVERIFY(vless[1].link().contains(QLatin1String("sni=other.test&")));
        QCOMPARE(vless[0].publicKey, vless[1].publicKey);
        QVERIFY(vless[0].uuid != vless[1].uuid);

        const test::ShadowsocksServer ss = servers_->shadowsocksServers().first();
        QCOMPARE(ss.key(), QStringLiteral("ss://%1@127.0.0.1:%2/?outline=1")
                               .arg(QString::fromLatin1(
                                        QByteArray("chacha20-ietf-poly1305:pass:word").toBase64()),
                                    QString::number(ss.port)));

        // The subscription holds only the two VLESS links, joined by one newline with none at the
        // end; the Shadowsocks key is not part of it.
        QCOMPARE(QByteArray::fromBase64(servers_->subscriptionBody()),
                 (vless[0].link() + QLatin1Char('\n') + vless[1].link()).toUtf8());
    }

    void trafficThroughEachServer_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("VLESS-REALITY with flow") << "vless 0";
        QTest::newRow("VLESS-REALITY without flow") << "vless 1";
        QTest::newRow("Shadowsocks") << "ss";
    }

    void trafficThroughEachServer() {
        QFETCH(QString, server);
        QString document;
        if (server.startsWith(QLatin1String("vless"))) {
            // The digit at the end of the row value chooses the server: "vless 1" gives index 1.
            const auto location = servers_->vlessServers()[server.back().digitValue()].location();
            document = GetConfig::vlessProxy(*location);
        } else {
            const test::ShadowsocksServer ss = servers_->shadowsocksServers().first();
            // The key's outline parameters are filled from the server's fields, since outlineProxy
            // builds the document from them.
            VpnKey key(ss.key(), QStringLiteral("Outline"));
            key.outlineParams =
                OutlineConnectionParams{ss.method, ss.password, ss.address, ss.port};
            document = GetConfig::outlineProxy(key).value();
        }
        document = EngineInUse::prepare(document).value();
        // The inbound is moved to a port from closedPort, so it does not collide with a client
        // that may hold 12678.
        const int port = test::VpnTestServers::closedPort();
        // The path is relative, so it resolves against the test's current working directory.
        QFile file(QStringLiteral("lib_win/config.json"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(onPort(document, port));
        file.close();

        SingBoxProcess engine;
        QStringList output;
        // Engine stderr is collected so that the failure message can show it if the port never
        // opens.
        connect(&engine, &SingBoxProcess::errorOutput, this,
                [&output](const QString& chunk) { output << chunk; });
        // An empty error string means the engine started.
        QCOMPARE(QCoro::waitFor(engine.start(QStringLiteral("lib_win/config.json"))).error(),
                 QString());
        QVERIFY2(waitForPort(port), qPrintable(output.join(QString())));
        // Requests are cleared first, so the count of one below covers only this probe.
        target_->clearRequests();
        const int status = QCoro::waitFor(getThroughProxy(port, target_->baseUrl() + "/probe"));
        QCOMPARE(status, 200);
        QCOMPARE(target_->requests().size(), 1);
        QCOMPARE(target_->requests().first().target, QByteArray("/probe"));
        // The engine is killed at the end of each row, before the next row writes a new document.
        engine.kill();
    }
};

QTEST_GUILESS_MAIN(TestVpnTestServers)
#include "test_vpn_test_servers.moc"
