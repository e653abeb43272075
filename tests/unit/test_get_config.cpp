// The sing-box documents: expected texts for fixed inputs, byte for byte, and every document
// the generator can produce accepted by the pinned engine's own check.
#include "engine/get_config.h"
#include "engine/sing_box_process.h"
#include "ground/config.h"
#include "keys/vpn_key.h"
#include "test_env.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace orvik;

namespace {

// The expected blocks, written out by hand from the document layout.
const QString kLog = QStringLiteral(
    R"({"disabled":false,"level":"info","output":"lib_win/sing-box.log","timestamp":true})");
QString tun(bool hidden) {
    const QString d = hidden ? QStringLiteral("true") : QStringLiteral("false");
    return QStringLiteral(R"({"tag":"all-in","type":"tun","interface_name":"OrvikVPN",)"
                          R"("domain_strategy":"prefer_ipv4","address":["172.17.0.1/30"],)"
                          R"("mtu":1500,"stack":"system","auto_route":%1,"strict_route":%1,)"
                          R"("sniff":true,"sniff_override_destination":true})")
        .arg(d);
}
const QString kDnsIn =
    QStringLiteral(R"({"type":"direct","tag":"dns-in","listen":"127.0.0.1","listen_port":1053})");
const QString kMixed =
    QStringLiteral(R"({"type":"mixed","listen":"127.0.0.1","listen_port":12678})");
const QString kDirect = QStringLiteral(R"({"tag":"direct","type":"direct"})");
const QString kDnsOut = QStringLiteral(R"({"tag":"dns-out","type":"dns"})");
const QString kProxyDns =
    QStringLiteral(R"({"servers":[{"tag":"google","address":"8.8.8.8"},)"
                   R"({"tag":"cloudflare","address":"1.1.1.1"}],"strategy":"prefer_ipv4"})");
QString hiddenDns(const QString& p) {
    return QStringLiteral(R"({"servers":[{"tag":"remote-dns","address":"udp://8.8.8.8",)"
                          R"("detour":"%1","strategy":"prefer_ipv4"},{"tag":"local-dns",)"
                          R"("address":"local","detour":"direct","strategy":"prefer_ipv4"}],)"
                          R"("final":"remote-dns","independent_cache":true})")
        .arg(p);
}
QString hiddenRoute(const QString& p) {
    return QStringLiteral(R"({"auto_detect_interface":true,"rules":[{"inbound":"dns-in",)"
                          R"("outbound":"dns-out"},{"port":53,"outbound":"dns-out"},)"
                          R"({"protocol":"dns","outbound":"dns-out"},{"network":"tcp,udp",)"
                          R"("outbound":"%1"}],"final":"%1"})")
        .arg(p);
}
QString plainRoute(const QString& p) {
    return QStringLiteral(R"({"auto_detect_interface":true,"rules":[{"outbound":"%1",)"
                          R"("network":"tcp,udp"},{"outbound":"%1","protocol":"dns"}]})")
        .arg(p);
}
const QString kProxyRoute = QStringLiteral(R"({"rules":[],"final":"proxy"})");

const QString kPublicKey = QStringLiteral("By3VRsR5N_vaMBY_p6V2GXonkqcBYoiNwJaY3Y6kElI");
const QString kUuid = QStringLiteral("0b7f2a8e-1c3d-4e5f-9a6b-7c8d9e0f1a2b");
const QString kSni = QStringLiteral("masked.example.net");

QString vlessOutbound(const QString& tag, const QString& serverName, const QString& flow,
                      const QString& server = QStringLiteral("203.0.113.7"), int port = 443) {
    return QStringLiteral(R"({"tag":"%1","type":"vless","server":"%2","server_port":%3,)"
                          R"("uuid":"%4","flow":"%5","tls":{"enabled":true,"insecure":false,)"
                          R"("server_name":"%6","utls":{"enabled":true,"fingerprint":"chrome"},)"
                          R"("reality":{"enabled":true,"public_key":"%7","short_id":"0123abcd"}}})")
        .arg(tag, server)
        .arg(port)
        .arg(kUuid, flow, serverName, kPublicKey);
}

std::shared_ptr<VlessStatic> location(bool withFlow, const QString& title = QString(),
                                      const QString& server = QStringLiteral("203.0.113.7"),
                                      int port = 443) {
    auto l = std::make_shared<VlessStatic>(QStringLiteral("vless://..."));
    if (!title.isEmpty())
        l->title = title;
    l->server = server;
    l->serverPort = port;
    l->uuid = kUuid;
    l->serverName = QStringLiteral("www.example.com");
    l->publicKey = kPublicKey;
    l->shortId = QStringLiteral("0123abcd");
    l->fingerprint = QStringLiteral("chrome");
    if (withFlow)
        l->flow = QStringLiteral("xtls-rprx-vision");
    return l;
}

std::shared_ptr<VpnKey> outlineKey() {
    auto key = std::make_shared<VpnKey>(QStringLiteral("ss://x@198.51.100.4:8388/?outline=1"),
                                        QStringLiteral("Outline"));
    // A password with a quote, a backslash and a colon exercises the text escapes.
    key->outlineParams = OutlineConnectionParams{QStringLiteral("chacha20-ietf-poly1305"),
                                                 QStringLiteral("p\"a\\ss:wd"),
                                                 QStringLiteral("198.51.100.4"), 8388};
    return key;
}

const QString kShadowsocksCore = QStringLiteral(
    R"("server":"198.51.100.4","server_port":8388,"method":"chacha20-ietf-poly1305",)"
    // (no raw string here: moc misreads a backslash before a quote inside one)
    "\"password\":\"p\\\"a\\\\ss:wd\",\"plugin\":\"\",\"plugin_opts\":\"\"");

enum class Kind { vless, outline };

QString generate(Kind kind, bool proxy, bool hidden, bool withSni, bool withFlow) {
    if (kind == Kind::vless) {
        const auto l = location(withFlow);
        const std::optional<QString> sni = withSni ? std::optional(kSni) : std::nullopt;
        return proxy ? GetConfig::vlessProxy(*l) : GetConfig::vless(*l, hidden, sni);
    }
    const auto key = outlineKey();
    if (withSni)
        key->sni = kSni; // an Outline key's SNI plays no part
    return proxy ? GetConfig::outlineProxy(*key) : GetConfig::outline(*key, hidden);
}

QString documentVpn(const QString& outbound, const QString& tag, bool hidden,
                    const QString& plainDns) {
    if (hidden)
        return QStringLiteral(R"({"log":%1,"inbounds":[%2,%3],"outbounds":[%4,%5,%6],)"
                              R"("dns":%7,"route":%8})")
            .arg(kLog, tun(true), kDnsIn, outbound, kDirect, kDnsOut, hiddenDns(tag),
                 hiddenRoute(tag));
    return QStringLiteral(R"({"log":%1,"inbounds":[%2],"outbounds":[%3,%4],"dns":%5,"route":%6})")
        .arg(kLog, tun(false), outbound, kDirect, plainDns, plainRoute(tag));
}

QString documentProxy(const QString& outbound) {
    return QStringLiteral(R"({"log":%1,"dns":%2,"inbounds":[%3],"outbounds":[%4],"route":%5})")
        .arg(kLog, kProxyDns, kMixed, outbound, kProxyRoute);
}

bool engineAccepts(const QString& document, QString& output) {
    QFile file(QStringLiteral("lib_win/check.json"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(document.toUtf8());
    file.close();
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(SingBoxProcess::executablePath(), {QStringLiteral("check"), QStringLiteral("-c"),
                                                   QStringLiteral("lib_win/check.json")});
    if (!check.waitForFinished(30000))
        return false;
    output = QString::fromUtf8(check.readAll());
    return check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0;
}

} // namespace

class TestGetConfig : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { Config::set("clashApiSecret", "TestSecret123456"); }

    void connectionDocuments_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("proxy");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("withSni");
        QTest::addColumn<bool>("withFlow");
        QTest::addColumn<QString>("expected");
        const QString vision = QStringLiteral("xtls-rprx-vision");
        const QString own = QStringLiteral("www.example.com");
        const QString plainVlessDns = QStringLiteral(R"({"servers":[{"address":"8.8.8.8"}]})");
        const QString plainOutlineDns =
            QStringLiteral(R"({"servers":[{"address":"8.8.8.8","detour":"ss-out"}]})");
        const int vless = int(Kind::vless);
        const int outline = int(Kind::outline);

        // kind, mode, DNS form, SNI, flow
        QTest::newRow("vless vpn plain, no SNI, flow")
            << vless << false << false << false << true
            << documentVpn(vlessOutbound("proxy-out", own, vision), "proxy-out", false,
                           plainVlessDns);
        QTest::newRow("vless vpn plain, SNI, flow")
            << vless << false << false << true << true
            << documentVpn(vlessOutbound("proxy-out", kSni, vision), "proxy-out", false,
                           plainVlessDns);
        QTest::newRow("vless vpn plain, SNI, no flow")
            << vless << false << false << true << false
            << documentVpn(vlessOutbound("proxy-out", kSni, ""), "proxy-out", false, plainVlessDns);
        QTest::newRow("vless vpn hidden, SNI (not used), flow")
            << vless << false << true << true << true
            << documentVpn(vlessOutbound("proxy-out", own, vision), "proxy-out", true, "");
        QTest::newRow("vless vpn hidden, no SNI, no flow")
            << vless << false << true << false << false
            << documentVpn(vlessOutbound("proxy-out", own, ""), "proxy-out", true, "");
        QTest::newRow("vless proxy, SNI (not used), flow")
            << vless << true << false << true << true
            << documentProxy(vlessOutbound("proxy", own, vision));
        QTest::newRow("vless proxy, no SNI, no flow")
            << vless << true << false << false << false
            << documentProxy(vlessOutbound("proxy", own, ""));
        QTest::newRow("outline vpn plain")
            << outline << false << false << false << false
            << documentVpn(R"({"type":"shadowsocks","tag":"ss-out",)" + kShadowsocksCore +
                               R"(,"network":"tcp","udp_over_tcp":false,"multiplex":{}})",
                           "ss-out", false, plainOutlineDns);
        QTest::newRow("outline vpn hidden")
            << outline << false << true << true << false
            << documentVpn(R"({"type":"shadowsocks","tag":"ss-out",)" + kShadowsocksCore +
                               R"(,"udp_over_tcp":false,"multiplex":{}})",
                           "ss-out", true, "");
        QTest::newRow("outline proxy")
            << outline << true << false << false << false
            << documentProxy(R"({"tag":"proxy","type":"shadowsocks",)" + kShadowsocksCore +
                             R"(,"network":"tcp","udp_over_tcp":false,"multiplex":{}})");
    }

    void connectionDocuments() {
        QFETCH(int, kind);
        QFETCH(bool, proxy);
        QFETCH(bool, hidden);
        QFETCH(bool, withSni);
        QFETCH(bool, withFlow);
        QFETCH(QString, expected);
        QCOMPARE(generate(Kind(kind), proxy, hidden, withSni, withFlow), expected);
    }

    void outlineWithoutParametersIsAnError() {
        VpnKey key(QStringLiteral("ssconf://example.com/key"), QStringLiteral("Dynamic"));
        QVERIFY_THROWS_EXCEPTION(ConfigError, GetConfig::outline(key, true));
        QVERIFY_THROWS_EXCEPTION(ConfigError, GetConfig::outline(key, false));
        QVERIFY_THROWS_EXCEPTION(ConfigError, GetConfig::outlineProxy(key));
    }

    void pingDocument() {
        auto key = std::make_shared<VpnKey>(QStringLiteral("https://example.com/sub"),
                                            QStringLiteral("Home/Work: ..\\x"));
        key->sni = kSni; // never used by the measurement
        auto noUuid = location(true, QStringLiteral("Latvia 2"));
        noUuid->uuid.reset();
        auto noTitle = location(true);
        key->vlessStatics = VlessStaticList{
            location(true, QStringLiteral("Germany 1")), noUuid, noTitle,
            location(false, QStringLiteral("Netherlands 3"), QStringLiteral("198.51.100.9"), 8443)};
        const QString expected =
            QStringLiteral(
                R"({"log":{"disabled":false,"level":"info","output":"lib_win/pingHome_Work_ ___x.log",)"
                R"("timestamp":true},"dns":%1,"inbounds":[{"type":"mixed","listen":"127.0.0.1",)"
                R"("listen_port":12679}],"outbounds":[%2,%3,{"type":"direct","tag":"direct"}],)"
                R"("route":{"rules":[{"process_name":["Orvik VPN.exe","Orvik VPN",)"
                R"("orvik_vpn_app.exe","orvik_vpn_app"],"outbound":"direct"}],)"
                R"("auto_detect_interface":true},"experimental":{"clash_api":{)"
                R"("external_controller":"127.0.0.1:12690","secret":"TestSecret123456"}}})")
                .arg(kProxyDns,
                     vlessOutbound(QStringLiteral("Germany 1"), QStringLiteral("www.example.com"),
                                   QStringLiteral("xtls-rprx-vision")),
                     vlessOutbound(QStringLiteral("Netherlands 3"),
                                   QStringLiteral("www.example.com"), QString(),
                                   QStringLiteral("198.51.100.9"), 8443));
        QCOMPARE(GetConfig::ping(*key, 12690, 12679), expected);
    }

    // Titles shared by several locations (two fragments naming one country without digits)
    // or equal to "direct" would repeat an outbound tag, which the engine refuses.
    void pingTagsAreUnique() {
        auto titled = [](const std::optional<QString>& title) {
            auto l = location(true);
            l->title = title;
            return l;
        };
        auto noUuid = titled(QStringLiteral("Germany"));
        noUuid->uuid.reset();
        const VlessStaticList locations{titled(QStringLiteral("Germany")),
                                        noUuid,
                                        titled(QStringLiteral("Germany")),
                                        titled(QStringLiteral("Germany #2")),
                                        titled(QStringLiteral("direct")),
                                        titled(QString()),
                                        titled(std::nullopt),
                                        titled(QStringLiteral("Germany 1")),
                                        titled(QStringLiteral("Germany #4")),
                                        titled(QStringLiteral("Germany")),
                                        titled(QStringLiteral("Germany")),
                                        titled(QString())};
        const QList<std::optional<QString>> expected{QStringLiteral("Germany"),
                                                     std::nullopt,
                                                     QStringLiteral("Germany #2"),
                                                     QStringLiteral("Germany #2 #2"),
                                                     QStringLiteral("direct #2"),
                                                     QStringLiteral(" #2"),
                                                     std::nullopt,
                                                     QStringLiteral("Germany 1"),
                                                     QStringLiteral("Germany #4"),
                                                     QStringLiteral("Germany #3"),
                                                     QStringLiteral("Germany #5"),
                                                     QStringLiteral(" #3")};
        QCOMPARE(GetConfig::pingTags(locations), expected);
    }

    void fileNameForm_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "Work key 2"
                               << "Work key 2";
        QTest::newRow("separators") << "a/b\\c"
                                    << "a_b_c";
        QTest::newRow("drive") << "C:\\Windows"
                               << "C__Windows";
        QTest::newRow("refused characters") << "<>\"|?*"
                                            << "______";
        QTest::newRow("control characters") << "tab\there\n\x7f"
                                            << "tab_here__";
        QTest::newRow("climbing out") << "..\\..\\evil"
                                      << "______evil";
        QTest::newRow("three dots") << "..."
                                    << "__.";
        QTest::newRow("unicode kept") << "Ключ 1 🇩🇪"
                                      << "Ключ 1 🇩🇪";
        QTest::newRow("empty") << ""
                               << "";
    }

    void fileNameForm() {
        QFETCH(QString, title);
        QFETCH(QString, expected);
        QCOMPARE(GetConfig::fileNameForm(title), expected);
    }

    // The measurement log's name: the title's file-name form where the whole name fits a file
    // name, else as much of it as fits, "~" and a short hash of the title.
    void pingLogFileName_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("kept"); // the part of the title's form that stays
        QTest::addColumn<bool>("hashed");
        const QString fits = QString(247, QLatin1Char('a'));
        QTest::newRow("short") << "Work key"
                               << "Work key" << false;
        QTest::newRow("just fits (255 bytes)") << fits << fits << false;
        QTest::newRow("one byte too long") << fits + "b" << QString(238, QLatin1Char('a')) << true;
        QTest::newRow("300 ASCII characters")
            << QString(300, QLatin1Char('k')) << QString(238, QLatin1Char('k')) << true;
        // Two bytes each: whole characters only.
        QTest::newRow("130 Cyrillic characters")
            << QString(130, QChar(0x0416)) << QString(119, QChar(0x0416)) << true;
        // Flags are four bytes (a surrogate pair) each: never split.
        QString flags;
        for (int i = 0; i < 70; ++i)
            flags += QString::fromUtf8("\xF0\x9F\x87\xA9");
        QTest::newRow("characters outside the basic plane") << flags << flags.left(2 * 59) << true;
        QTest::newRow("separators become _ first")
            << QString(300, QLatin1Char('/')) << QString(238, QLatin1Char('_')) << true;
    }
    void pingLogFileName() {
        QFETCH(QString, title);
        QFETCH(QString, kept);
        QFETCH(bool, hashed);
        const QString name = GetConfig::pingLogFileName(title);
        QVERIFY(name.toUtf8().size() <= 255);
        QVERIFY(name.startsWith(QStringLiteral("ping") + kept));
        QVERIFY(name.endsWith(QStringLiteral(".log")));
        const QString middle = name.mid(4 + kept.size()).chopped(4);
        if (hashed)
            QVERIFY2(QRegularExpression(QStringLiteral("^~[0-9a-f]{8}$")).match(middle).hasMatch(),
                     qPrintable(middle));
        else
            QCOMPARE(middle, QString());
        // Titles that differ only beyond the cut get names of their own.
        if (hashed)
            QVERIFY(GetConfig::pingLogFileName(title + "x") != name);
    }

    // Every kind × mode × DNS form × SNI × flow, and measurement documents, pass the pinned
    // engine's check.
    void engineAcceptsEveryDocument() {
        test::TestEnv env;
        QStringList documents;
        for (Kind kind : {Kind::vless, Kind::outline})
            for (bool proxy : {false, true})
                for (bool hidden : {false, true})
                    for (bool withSni : {false, true})
                        for (bool withFlow : {false, true})
                            documents << generate(kind, proxy, hidden, withSni, withFlow);
        auto key = std::make_shared<VpnKey>(QStringLiteral("https://example.com/sub"),
                                            QStringLiteral("Home: ../key"));
        documents << GetConfig::ping(*key, 12690, 12679); // locations not loaded
        key->vlessStatics = VlessStaticList{};
        documents << GetConfig::ping(*key, 12690, 12679);
        auto noTitle = location(true);
        noTitle->title = QString();
        key->vlessStatics = VlessStaticList{location(true, QStringLiteral("Germany 1")),
                                            location(false, QStringLiteral("Germany 2")),
                                            location(true, QStringLiteral("Germany 1")),
                                            location(true, QStringLiteral("direct")),
                                            noTitle,
                                            location(true, QStringLiteral("Ключ/№ 1 🇩🇪"))};
        documents << GetConfig::ping(*key, 12691, 12680);
        documents.removeDuplicates();
        for (const QString& document : documents) {
            QString output;
            QVERIFY2(engineAccepts(document, output),
                     qPrintable(document + QStringLiteral("\n") + output));
        }
    }
};

QTEST_GUILESS_MAIN(TestGetConfig)
#include "test_get_config.moc"
