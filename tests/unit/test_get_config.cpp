// The sing-box documents: expected texts for fixed inputs, byte for byte; their translation for
// newer engine lines; and every document the generator can produce accepted by the pinned
// engine's own check once translated, and by the oldest line's as it is.
#include "engine/engine_document.h"
#include "engine/engine_in_use.h"
#include "engine/get_config.h"
#include "engine/sing_box_process.h"
#include "ground/config.h"
#include "keys/vpn_key.h"
#include "test_env.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <nlohmann/json.hpp>

using namespace orvik;
using Json = nlohmann::ordered_json;

namespace {

// The expected blocks, written out by hand from the document layout.
const QString kLog = QStringLiteral(
    R"({"disabled":false,"level":"info","output":"lib_win/sing-box.log","timestamp":true})");
// The one %1 fills both auto_route and strict_route, so hidden turns both on and the plain form
// leaves both off.
QString tun(bool hidden) {
    const QString d = hidden ? QStringLiteral("true") : QStringLiteral("false");
    return QStringLiteral(R"({"tag":"all-in","type":"tun","interface_name":"OrvikVPN",)"
                          R"("domain_strategy":"prefer_ipv4","address":["172.17.0.1/30"],)"
                          R"("mtu":1500,"stack":"system","auto_route":%1,"strict_route":%1,)"
                          R"("sniff":true,"sniff_override_destination":true})")
        .arg(d);
}
// The hidden form's second inbound, the local DNS listener whose traffic hiddenRoute sends to
// dns-out.
const QString kDnsIn =
    QStringLiteral(R"({"type":"direct","tag":"dns-in","listen":"127.0.0.1","listen_port":1053})");
// The proxy form's only inbound, the local mixed listener on port 12678.
const QString kMixed =
    QStringLiteral(R"({"type":"mixed","listen":"127.0.0.1","listen_port":12678})");
const QString kDirect = QStringLiteral(R"({"tag":"direct","type":"direct"})");
const QString kDnsOut = QStringLiteral(R"({"tag":"dns-out","type":"dns"})");
// The DNS block of proxy documents; the measurement document in pingDocument uses the same one.
const QString kProxyDns =
    QStringLiteral(R"({"servers":[{"tag":"google","address":"8.8.8.8"},)"
                   R"({"tag":"cloudflare","address":"1.1.1.1"}],"strategy":"prefer_ipv4"})");
// Hidden DNS: the remote server is dialled through the proxy outbound tagged p and the local one
// through direct, with remote-dns as the final server.
QString hiddenDns(const QString& p) {
    return QStringLiteral(R"({"servers":[{"tag":"remote-dns","address":"udp://8.8.8.8",)"
                          R"("detour":"%1","strategy":"prefer_ipv4"},{"tag":"local-dns",)"
                          R"("address":"local","detour":"direct","strategy":"prefer_ipv4"}],)"
                          R"("final":"remote-dns","independent_cache":true})")
        .arg(p);
}
// Hidden route: DNS-in traffic, port 53 and the DNS protocol go to dns-out, the rest of TCP and
// UDP goes to p, and p is also the final outbound.
QString hiddenRoute(const QString& p) {
    return QStringLiteral(R"({"auto_detect_interface":true,"rules":[{"inbound":"dns-in",)"
                          R"("outbound":"dns-out"},{"port":53,"outbound":"dns-out"},)"
                          R"({"protocol":"dns","outbound":"dns-out"},{"network":"tcp,udp",)"
                          R"("outbound":"%1"}],"final":"%1"})")
        .arg(p);
}
// Plain route: TCP, UDP and DNS all go to p, and no final outbound is named.
QString plainRoute(const QString& p) {
    return QStringLiteral(R"({"auto_detect_interface":true,"rules":[{"outbound":"%1",)"
                          R"("network":"tcp,udp"},{"outbound":"%1","protocol":"dns"}]})")
        .arg(p);
}
// The proxy route has no rules, only proxy as its final outbound.
const QString kProxyRoute = QStringLiteral(R"({"rules":[],"final":"proxy"})");

const QString kPublicKey = QStringLiteral("By3VRsR5N_vaMBY_p6V2GXonkqcBYoiNwJaY3Y6kElI");
const QString kUuid = QStringLiteral("0b7f2a8e-1c3d-4e5f-9a6b-7c8d9e0f1a2b");
// The masking name that the SNI cases put on a location or a key.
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

// The title is set only when one is given, so the untitled form keeps the title VlessStatic starts
// with; flow is set only when asked for.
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

// The password p"a\ss:wd as JSON text, with its quote and backslash escaped.
const QString kShadowsocksCore = QStringLiteral(
    R"("server":"198.51.100.4","server_port":8388,"method":"chacha20-ietf-poly1305",)"
    // (no raw string here: moc misreads a backslash before a quote inside one)
    "\"password\":\"p\\\"a\\\\ss:wd\",\"plugin\":\"\",\"plugin_opts\":\"\"");

enum class Kind { vless, outline };

// For vless, the proxy form takes neither the hidden flag nor the SNI, and only the VPN form is
// given the SNI. For Outline the result is unwrapped with value(), which holds because outlineKey
// always carries parameters.
QString generate(Kind kind, bool proxy, bool hidden, bool withSni, bool withFlow) {
    if (kind == Kind::vless) {
        const auto l = location(withFlow);
        const std::optional<QString> sni = withSni ? std::optional(kSni) : std::nullopt;
        return proxy ? GetConfig::vlessProxy(*l) : GetConfig::vless(*l, hidden, sni);
    }
    const auto key = outlineKey();
    if (withSni)
        key->sni = kSni; // an Outline key's SNI plays no part
    return (proxy ? GetConfig::outlineProxy(*key) : GetConfig::outline(*key, hidden)).value();
}

// Hidden adds the dns-in inbound and the dns-out outbound and replaces the DNS and route blocks,
// so plainDns is unused; plain has one inbound and only direct besides the given outbound.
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

// Here dns comes before inbounds, unlike in the VPN form, and the comparison is made character for
// character.
QString documentProxy(const QString& outbound) {
    return QStringLiteral(R"({"log":%1,"dns":%2,"inbounds":[%3],"outbounds":[%4],"route":%5})")
        .arg(kLog, kProxyDns, kMixed, outbound, kProxyRoute);
}

// Whether the engine at enginePath accepts the document ("sing-box check").
bool engineAccepts(const QString& enginePath, const QString& document, QString& output) {
    // The document goes to lib_win/check.json, overwritten on each call; failing to open the file,
    // or a check running past 30 s, returns false and leaves output untouched.
    QFile file(QStringLiteral("lib_win/check.json"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(document.toUtf8());
    file.close();
    QProcess check;
    // The channels are merged so that output carries the engine's error text for the failure
    // message.
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(enginePath, {QStringLiteral("check"), QStringLiteral("-c"),
                             QStringLiteral("lib_win/check.json")});
    if (!check.waitForFinished(30000))
        return false;
    output = QString::fromUtf8(check.readAll());
    // A crash or a nonzero exit both count as refusal.
    return check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0;
}

// Every kind × mode × DNS form × SNI × flow, and measurement documents with no locations, none
// measurable, and awkward titles.
QStringList everyDocument() {
    // Five two-way choices give 32 documents, many of them equal, because the proxy form ignores
    // hidden and SNI and Outline ignores SNI and flow; removeDuplicates keeps one of each.
    QStringList documents;
    for (Kind kind : {Kind::vless, Kind::outline})
        for (bool proxy : {false, true})
            for (bool hidden : {false, true})
                for (bool withSni : {false, true})
                    for (bool withFlow : {false, true})
                        documents << generate(kind, proxy, hidden, withSni, withFlow);
    // A title with a colon and ../ runs through the log file name of the measurement documents.
    auto key = std::make_shared<VpnKey>(QStringLiteral("https://example.com/sub"),
                                        QStringLiteral("Home: ../key"));
    documents << GetConfig::ping(*key, 12690, 12679); // locations not loaded
    // Now loaded but empty, which yields a document with no location outbound.
    key->vlessStatics = VlessStaticList{};
    documents << GetConfig::ping(*key, 12690, 12679);
    auto noTitle = location(true);
    noTitle->title = QString();
    // Repeated titles, "direct", an untitled location and a Cyrillic title with a flag run through
    // tag uniqueness and the file-name form.
    key->vlessStatics = VlessStaticList{location(true, QStringLiteral("Germany 1")),
                                        location(false, QStringLiteral("Germany 2")),
                                        location(true, QStringLiteral("Germany 1")),
                                        location(true, QStringLiteral("direct")),
                                        noTitle,
                                        location(true, QStringLiteral("Ключ/№ 1 🇩🇪"))};
    documents << GetConfig::ping(*key, 12691, 12680);
    documents.removeDuplicates();
    return documents;
}

} // namespace

class TestGetConfig : public QObject {
    Q_OBJECT
private slots:
    // The measurement document writes this secret into its clash API block, as pingDocument
    // expects.
    void initTestCase() { Config::set("clashApiSecret", "TestSecret123456"); }

    void connectionDocuments_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("proxy");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("withSni");
        QTest::addColumn<bool>("withFlow");
        QTest::addColumn<QString>("expected");
        const QString vision = QStringLiteral("xtls-rprx-vision");
        // The location's own server name, expected wherever no SNI applies.
        const QString own = QStringLiteral("www.example.com");
        // The plain vless DNS server names no detour, while the Outline one names ss-out.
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
        // With hidden on, the location's own server name is kept even though an SNI is given.
        QTest::newRow("vless vpn hidden, SNI (not used), flow")
            << vless << false << true << true << true
            << documentVpn(vlessOutbound("proxy-out", own, vision), "proxy-out", true, "");
        QTest::newRow("vless vpn hidden, no SNI, no flow")
            << vless << false << true << false << false
            << documentVpn(vlessOutbound("proxy-out", own, ""), "proxy-out", true, "");
        // The proxy form also keeps the own server name, and tags its outbound proxy instead of
        // proxy-out.
        QTest::newRow("vless proxy, SNI (not used), flow")
            << vless << true << false << true << true
            << documentProxy(vlessOutbound("proxy", own, vision));
        QTest::newRow("vless proxy, no SNI, no flow")
            << vless << true << false << false << false
            << documentProxy(vlessOutbound("proxy", own, ""));
        // Plain and proxy Outline outbounds carry network tcp.
        QTest::newRow("outline vpn plain")
            << outline << false << false << false << false
            << documentVpn(R"({"type":"shadowsocks","tag":"ss-out",)" + kShadowsocksCore +
                               R"(,"network":"tcp","udp_over_tcp":false,"multiplex":{}})",
                           "ss-out", false, plainOutlineDns);
        // Hidden Outline with an SNI set gives the same outbound, but without the network field.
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
        // Kind is rebuilt from its int column, since the data column is an int.
        QCOMPARE(generate(Kind(kind), proxy, hidden, withSni, withFlow), expected);
    }

    void outlineWithoutParametersIsAnError() {
        // An ssconf key with no outline parameters makes every Outline form fail instead of
        // producing a document.
        VpnKey key(QStringLiteral("ssconf://example.com/key"), QStringLiteral("Dynamic"));
        QVERIFY(!GetConfig::outline(key, true).ok());
        QVERIFY(!GetConfig::outline(key, false).ok());
        QVERIFY(!GetConfig::outlineProxy(key).ok());
    }

    void pingDocument() {
        // This title gives the log name pingHome_Work_ ___x.log: the slash and the colon become _,
        // the space stays, and the two dots and the backslash become three more _.
        auto key = std::make_shared<VpnKey>(QStringLiteral("https://example.com/sub"),
                                            QStringLiteral("Home/Work: ..\\x"));
        key->sni = kSni; // never used by the measurement
        // The location without a uuid and the untitled one produce no outbound, so only Germany 1
        // and Netherlands 3 appear, each tagged by its title and followed by direct.
        auto noUuid = location(true, QStringLiteral("Latvia 2"));
        noUuid->uuid.reset();
        auto noTitle = location(true);
        key->vlessStatics = VlessStaticList{
            location(true, QStringLiteral("Germany 1")), noUuid, noTitle,
            location(false, QStringLiteral("Netherlands 3"), QStringLiteral("198.51.100.9"), 8443)};
        // The two ports land in the clash controller address (12690) and the mixed listener
        // (12679), and the app's own process names are routed direct.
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
        // Trace: the first Germany keeps its title, and later ones take the lowest #n that no
        // earlier tag holds. The third gets #2, the literal "Germany #2" becomes "Germany #2 #2",
        // and the last two get #3 and #5, skipping the #4 a title already holds. "direct" becomes
        // "direct #2", the empty titles get " #2" and then " #3", and locations without a uuid or
        // a title get nullopt.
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

    // Separators, the colon, the refused characters and control characters each become _, and so
    // does each dot of a .. pair, while a lone third dot and Unicode stay.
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
        // Tab, newline and DEL each count as one control character, so tab\there\n\x7f gives
        // tab_here__.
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
        // 4 + 247 + 4 = 255 bytes, so no hash is added.
        QTest::newRow("just fits (255 bytes)") << fits << fits << false;
        // One byte over the limit, so the title is cut to 238 bytes: 4 + 238 + 9 + 4 = 255.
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
        // 59 flags are 236 bytes and a 60th would make 240, past 238; 59 flags are 118 UTF-16
        // units, hence left(2 * 59).
        QTest::newRow("characters outside the basic plane") << flags << flags.left(2 * 59) << true;
        // Each slash is replaced before the length is measured, so each still costs one byte.
        QTest::newRow("separators become _ first")
            << QString(300, QLatin1Char('/')) << QString(238, QLatin1Char('_')) << true;
    }
    void pingLogFileName() {
        QFETCH(QString, title);
        QFETCH(QString, kept);
        QFETCH(bool, hashed);
        const QString name = GetConfig::pingLogFileName(title);
        // Whatever the title, the name stays within 255 UTF-8 bytes.
        QVERIFY(name.toUtf8().size() <= 255);
        QVERIFY(name.startsWith(QStringLiteral("ping") + kept));
        QVERIFY(name.endsWith(QStringLiteral(".log")));
        // The middle is what lies between the kept part and ".log": empty for a title that fits,
        // and "~" plus eight lowercase hex digits for one that was cut.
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
    // engine's check once translated for it.
    void engineAcceptsEveryDocument() {
        test::TestEnv env;
        // The pinned engine must report a version and be usable with empty error text before any
        // document is checked.
        const auto version = EngineInUse::version();
        QVERIFY2(version, "the pinned engine names no version");
        QCOMPARE(EngineInUse::usable().error(), QString());
        for (const QString& document : everyDocument()) {
            // value() is taken, so each document must also translate without error.
            const QString translated = engineDocument(document, *version).value();
            QString output;
            QVERIFY2(engineAccepts(SingBoxProcess::executablePath(), translated, output),
                     qPrintable(translated + QStringLiteral("\n") + output));
        }
    }

    // The same documents, untranslated, pass the check of the oldest line the client runs (the
    // line they are written for), when its build is there.
    void oldestLineAcceptsEveryDocumentUntranslated() {
        const QString oldEngine = QStringLiteral(ORVIK_OLDEST_ENGINE);
        // Skipped when the oldest-line build is absent; otherwise its version output must parse as
        // 1.11.
        if (!QFileInfo(oldEngine).isExecutable())
            QSKIP(qPrintable(QStringLiteral("no sing-box 1.11 build at ") + oldEngine +
                             QStringLiteral(" (scripts/build-engine.sh --compat makes it)")));
        QProcess versionRun;
        versionRun.start(oldEngine, {QStringLiteral("version")});
        QVERIFY(versionRun.waitForFinished(30000));
        const QByteArray said = versionRun.readAllStandardOutput();
        const auto version = parseEngineVersion(said.toStdString());
        QVERIFY2(version && version->major == 1 && version->minor == 11, said.constData());
        test::TestEnv env;
        for (const QString& document : everyDocument()) {
            // For 1.11 the translation must hand the document back unchanged.
            QCOMPARE(engineDocument(document, *version).value(), document);
            QString output;
            QVERIFY2(engineAccepts(oldEngine, document, output),
                     qPrintable(document + QStringLiteral("\n") + output));
        }
    }

    // What the translation makes of each section of the generator's documents, per engine line.
    void engineDocumentSections_data() {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("expected");
        // The generated documents are checked section by section; 1.12.0 and 1.14.1 share every
        // expectation in the loop, and only the rows after it tell the two lines apart, in the dns
        // section.
        const QString hidden = generate(Kind::vless, false, true, false, true);
        const QString plain = generate(Kind::vless, false, false, false, true);
        const QString outlinePlain = generate(Kind::outline, false, false, false, false);
        const QString outlineHidden = generate(Kind::outline, false, true, false, false);
        const QString proxy = generate(Kind::vless, true, false, false, true);
        // The hidden tun inbound after translation keeps no domain_strategy and no sniff fields.
        const QString tunHidden = QStringLiteral(
            R"({"tag":"all-in","type":"tun","interface_name":"OrvikVPN","address":["172.17.0.1/30"],)"
            R"("mtu":1500,"stack":"system","auto_route":true,"strict_route":true})");
        // Route rules that take the place of the dropped fields: sniff on all-in, then resolve
        // with the strategy that domain_strategy carried.
        const QString sniffResolve =
            QStringLiteral(R"({"inbound":"all-in","action":"sniff"},{"inbound":"all-in",)"
                           R"("action":"resolve","strategy":"prefer_ipv4"})");
        // Servers in their typed form, with %1 as the remote server's detour.
        const QString hiddenServers =
            QStringLiteral(R"([{"type":"udp","tag":"remote-dns","server":"8.8.8.8","detour":"%1"},)"
                           R"({"type":"local","tag":"local-dns"}])");

        for (const char* version : {"1.12.0", "1.14.1"}) {
            const QString v = QLatin1String(version);
            QTest::addRow("hidden %s: tun without sniffing fields", version)
                << hidden << v << "inbounds"
                << "[" + tunHidden + "," + kDnsIn + "]";
            QTest::addRow("hidden %s: no dns outbound", version)
                << hidden << v << "outbounds"
                << "[" + vlessOutbound("proxy-out", "www.example.com", "xtls-rprx-vision") + "," +
                       kDirect + "]";
            // The dns-out outbound is gone, so each rule that sent traffic to it becomes a
            // hijack-dns action, and remote-dns becomes the default domain resolver.
            QTest::addRow("hidden %s: sniff, resolve, hijack", version)
                << hidden << v << "route"
                << R"({"auto_detect_interface":true,"rules":[)" + sniffResolve +
                       R"(,{"inbound":"dns-in","action":"hijack-dns"},{"port":53,)"
                       R"("action":"hijack-dns"},{"protocol":"dns","action":"hijack-dns"},)"
                       R"({"network":"tcp,udp","outbound":"proxy-out"}],"final":"proxy-out",)"
                       R"("default_domain_resolver":"remote-dns"})";
            QTest::addRow("plain %s: sniff and resolve first", version)
                << plain << v << "route"
                << R"({"auto_detect_interface":true,"rules":[)" + sniffResolve +
                       R"(,{"outbound":"proxy-out","network":"tcp,udp"},{"outbound":"proxy-out",)"
                       R"("protocol":"dns"}]})";
            // Without a detour the old line used the default outbound (the first one here),
            // newer lines dial directly: the detour is written out.
            QTest::addRow("plain %s: server through the default outbound", version)
                << plain << v << "dns"
                << R"({"servers":[{"type":"udp","server":"8.8.8.8","detour":"proxy-out"}]})";
            // The Outline plain server already names ss-out as its detour, and the detour stays.
            QTest::addRow("outline plain %s: own detour kept", version)
                << outlinePlain << v << "dns"
                << R"({"servers":[{"type":"udp","server":"8.8.8.8","detour":"ss-out"}]})";
            QTest::addRow("outline hidden %s: hijack", version)
                << outlineHidden << v << "outbounds"
                << R"([{"type":"shadowsocks","tag":"ss-out",)" + kShadowsocksCore +
                       R"(,"udp_over_tcp":false,"multiplex":{}},)" + kDirect + "]";
            // Through the route's final outbound.
            QTest::addRow("proxy %s: servers through the final outbound", version)
                << proxy << v << "dns"
                << R"({"servers":[{"type":"udp","tag":"google","server":"8.8.8.8","detour":"proxy"},)"
                   R"({"type":"udp","tag":"cloudflare","server":"1.1.1.1","detour":"proxy"}],)"
                   R"("strategy":"prefer_ipv4"})";
            // The mixed listener has no sniff fields, so the inbounds come through unchanged.
            QTest::addRow("proxy %s: listener unchanged", version) << proxy << v << "inbounds"
                                                                   << "[" + kMixed + "]";
            // Names in outbound addresses are resolved by the first server, as they were.
            QTest::addRow("proxy %s: resolver named", version)
                << proxy << v << "route"
                << R"({"rules":[],"final":"proxy","default_domain_resolver":"google"})";
            // With a single untagged server, no default domain resolver is named.
            QTest::addRow("plain %s: one server, no resolver named", version)
                << outlinePlain << v << "route"
                << R"({"auto_detect_interface":true,"rules":[)" + sniffResolve +
                       R"(,{"outbound":"ss-out","network":"tcp,udp"},{"outbound":"ss-out",)"
                       R"("protocol":"dns"}]})";
        }
        // The per-server strategy moves to the section; the cache is kept per server by the
        // field up to 1.13, by the engine itself from 1.14 on.
        QTest::newRow("hidden 1.12: cache per server by the field")
            << hidden << "1.12.0"
            << "dns"
            << R"({"servers":)" + hiddenServers.arg("proxy-out") +
                   R"(,"final":"remote-dns","independent_cache":true,"strategy":"prefer_ipv4"})";
        QTest::newRow("hidden 1.14: cache per server by the engine")
            << hidden << "1.14.1"
            << "dns"
            << R"({"servers":)" + hiddenServers.arg("proxy-out") +
                   R"(,"final":"remote-dns","strategy":"prefer_ipv4"})";
        QTest::newRow("outline hidden 1.14: remote server through ss-out")
            << outlineHidden << "1.14.1"
            << "dns"
            << R"({"servers":)" + hiddenServers.arg("ss-out") +
                   R"(,"final":"remote-dns","strategy":"prefer_ipv4"})";
    }

    void engineDocumentSections() {
        QFETCH(QString, document);
        QFETCH(QString, version);
        QFETCH(QString, section);
        QFETCH(QString, expected);
        const auto engine = parseEngineVersion("sing-box version " + version.toStdString());
        QVERIFY(engine);
        const auto translated =
            Json::parse(engineDocument(document, *engine).value().toStdString());
        QVERIFY(translated.contains(section.toStdString()));
        // The section is dumped from ordered_json, so the key order of the expected text must
        // match the translation's.
        QCOMPARE(QString::fromStdString(translated[section.toStdString()].dump()), expected);
    }

    // The measurement document's DNS servers go through its first outbound, as they did; when
    // that is the bare direct outbound (no location measurable) they are dialled directly.
    void engineMeasurementDocument() {
        // The DNS detours go to Germany 1, the first outbound; the other sections stay as
        // generated, except route, which gains only google as default domain resolver.
        const EngineVersion current{1, 14, 1};
        auto key = std::make_shared<VpnKey>(QStringLiteral("https://example.com/sub"),
                                            QStringLiteral("Key"));
        key->vlessStatics = VlessStaticList{location(true, QStringLiteral("Germany 1")),
                                            location(true, QStringLiteral("Germany 2"))};
        auto translated = Json::parse(
            engineDocument(GetConfig::ping(*key, 12690, 12679), current).value().toStdString());
        QCOMPARE(QString::fromStdString(translated["dns"].dump()),
                 QStringLiteral(R"({"servers":[{"type":"udp","tag":"google","server":"8.8.8.8",)"
                                R"("detour":"Germany 1"},{"type":"udp","tag":"cloudflare",)"
                                R"("server":"1.1.1.1","detour":"Germany 1"}],)"
                                R"("strategy":"prefer_ipv4"})"));
        const auto generated = Json::parse(GetConfig::ping(*key, 12690, 12679).toStdString());
        // These four sections must pass through the translation unchanged.
        for (const char* same : {"log", "inbounds", "outbounds", "experimental"})
            QCOMPARE(QString::fromStdString(translated[same].dump()),
                     QString::fromStdString(generated[same].dump()));
        auto route = generated["route"];
        route["default_domain_resolver"] = "google";
        QCOMPARE(QString::fromStdString(translated["route"].dump()),
                 QString::fromStdString(route.dump()));

        // With no locations the first outbound is direct, and the first server then has no detour.
        key->vlessStatics = VlessStaticList{};
        translated = Json::parse(
            engineDocument(GetConfig::ping(*key, 12690, 12679), current).value().toStdString());
        QCOMPARE(QString::fromStdString(translated["dns"]["servers"][0].dump()),
                 QStringLiteral(R"({"type":"udp","tag":"google","server":"8.8.8.8"})"));
    }

    // Fields without a newer form the translation knows are an error, never dropped silently.
    void engineDocumentRefusesWhatItCannotCarry_data() {
        QTest::addColumn<QString>("document");
        QTest::newRow("not JSON") << "{\"log\":";
        QTest::newRow("not an object") << "[1,2]";
        QTest::newRow("DNS server of an unknown kind")
            << R"({"dns":{"servers":[{"address":"rcode://refused"}]}})";
        // Two servers asking for different strategies are refused.
        QTest::newRow("DNS servers with different strategies")
            << R"({"outbounds":[{"type":"direct","tag":"direct"}],"dns":{"servers":[)"
               R"({"tag":"a","address":"8.8.8.8","strategy":"ipv4_only"},)"
               R"({"tag":"b","address":"1.1.1.1","strategy":"ipv6_only"}]}})";
        QTest::newRow("DNS server field without a newer form")
            << R"({"dns":{"servers":[{"address":"8.8.8.8","client_subnet":"1.2.3.0/24"}]}})";
        // A route whose final outbound is of type dns is refused.
        QTest::newRow("dns outbound as the final one")
            << R"({"outbounds":[{"type":"dns","tag":"d"}],"route":{"final":"d"}})";
    }

    void engineDocumentRefusesWhatItCannotCarry() {
        QFETCH(QString, document);
        // Each row is refused for 1.14.1 but returned untouched for 1.11.15, even text that is not
        // JSON.
        QVERIFY(!engineDocument(document, EngineVersion{1, 14, 1}).ok());
        // The line the documents are written for takes them as they are.
        QCOMPARE(engineDocument(document, EngineVersion{1, 11, 15}).value(), document);
    }

    // Other legacy forms the translation carries over.
    void engineDocumentOtherForms_data() {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("expected");
        QTest::newRow("server addresses")
            << R"({"outbounds":[{"type":"direct","tag":"direct"}],"dns":{"servers":[)"
               R"({"address":"tcp://1.1.1.1:5353"},{"address":"tls://dns.google"},)"
               R"({"address":"https://1.1.1.1/dns-query"},{"address":"h3://8.8.8.8/q"},)"
               R"({"address":"[2001:db8::1]"},{"tag":"n","address":"udp://dns.example",)"
               R"("address_resolver":"r","address_strategy":"ipv4_only"}]}})"
            << R"({"outbounds":[{"type":"direct","tag":"direct"}],"dns":{"servers":[)"
               R"({"type":"tcp","server":"1.1.1.1","server_port":5353},)"
               R"({"type":"tls","server":"dns.google"},{"type":"https","server":"1.1.1.1"},)"
               R"({"type":"h3","server":"8.8.8.8","path":"/q"},{"type":"udp",)"
               R"("server":"2001:db8::1"},{"type":"udp","tag":"n","server":"dns.example",)"
               R"("domain_resolver":{"server":"r","strategy":"ipv4_only"}}]}})";
        // The untagged inbound is named inbound-1 so route rules can point at it; sniff_timeout
        // becomes the sniff rule's timeout, and udp_disable_domain_unmapping moves to a
        // route-options rule.
        QTest::newRow("untagged sniffing inbound with a timeout")
            << R"({"inbounds":[{"type":"mixed","listen_port":1,"sniff":true,)"
               R"("sniff_timeout":"1s","udp_disable_domain_unmapping":true}]})"
            << R"({"inbounds":[{"type":"mixed","listen_port":1,"tag":"inbound-1"}],"route":)"
               R"({"rules":[{"inbound":"inbound-1","action":"sniff","timeout":"1s"},)"
               R"({"inbound":"inbound-1","action":"route-options",)"
               R"("udp_disable_domain_unmapping":true}]}})";
        // A server that already has a type passes through unchanged.
        QTest::newRow("typed servers stay")
            << R"({"dns":{"servers":[{"type":"local","tag":"l"}]}})"
            << R"({"dns":{"servers":[{"type":"local","tag":"l"}]}})";
    }

    void engineDocumentOtherForms() {
        QFETCH(QString, document);
        QFETCH(QString, expected);
        QCOMPARE(engineDocument(document, EngineVersion{1, 14, 1}).value(), expected);
    }

    void engineVersions_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("version"); // empty: none named
        QTest::addColumn<bool>("refused");
        // Going by the rows, 1.11 through 1.14 are accepted while 1.10.7, 0.99.0, 1.15.0 and 2.0.0
        // are parsed but refused; a pre-release suffix is dropped and a CR before the newline is
        // tolerated.
        QTest::newRow("current") << "sing-box version 1.14.1\n\nEnvironment: go1.26.8 linux/amd64\n"
                                 << "1.14.1" << false;
        QTest::newRow("oldest line") << "sing-box version 1.11.15\n"
                                     << "1.11.15" << false;
        QTest::newRow("between") << "sing-box version 1.12.4"
                                 << "1.12.4" << false;
        QTest::newRow("pre-release") << "sing-box version 1.14.0-beta.3\n"
                                     << "1.14.0" << false;
        QTest::newRow("windows line end") << "sing-box version 1.14.1\r\n"
                                          << "1.14.1" << false;
        QTest::newRow("too old") << "sing-box version 1.10.7\n"
                                 << "1.10.7" << true;
        QTest::newRow("much too old") << "sing-box version 0.99.0\n"
                                      << "0.99.0" << true;
        QTest::newRow("newer line") << "sing-box version 1.15.0\n"
                                    << "1.15.0" << true;
        QTest::newRow("newer major") << "sing-box version 2.0.0\n"
                                     << "2.0.0" << true;
        QTest::newRow("no version") << "sing-box version unknown\n"
                                    << "" << true;
        // A version with only two parts, trailing characters, or another program's name is not
        // parsed at all.
        QTest::newRow("two parts") << "sing-box version 1.14\n"
                                   << "" << true;
        QTest::newRow("trailing text") << "sing-box version 1.14.1x\n"
                                       << "" << true;
        QTest::newRow("another program") << "xray version 1.14.1\n"
                                         << "" << true;
        QTest::newRow("empty") << ""
                               << "" << true;
    }

    void engineVersions() {
        QFETCH(QString, output);
        QFETCH(QString, version);
        QFETCH(bool, refused);
        const auto parsed = parseEngineVersion(output.toStdString());
        // An unparsed output compares as empty text, and checkEngine is asked only when a version
        // was parsed.
        QCOMPARE(parsed ? parsed->text() : QString(), version);
        if (parsed)
            QCOMPARE(!checkEngine(*parsed).ok(), refused);
    }
};

QTEST_GUILESS_MAIN(TestGetConfig)
#include "test_get_config.moc"
