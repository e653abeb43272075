// What the privileged helper lets a member's engine do: every tunnel document the generator
// writes is taken in the form of each engine line the client drives, and the document the helper
// composes from it passes the engines' own check; everything else is refused with the member it
// refused; the tunnel, its routing table, rule range and the engine's mark are the helper's
// whatever the member sent.
#include "engine/engine_document.h"
#include "engine/sing_box_process.h"
#include "linux/helper_policy.h"
#include "test_env.h"
#include "tunnel_documents.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <nlohmann/json.hpp>

using namespace orvik;
using Json = nlohmann::ordered_json;
namespace policy = orvikvpn::policy;

namespace {

// Every policy::compose call in these tests passes this same value, so all cases are composed
// under one bound.
constexpr int kDepth = 32;

// The generator's hidden-DNS VLESS document, in the 1.11 form.
Json hiddenDocument() {
    // Takes the first generator document with exactly two inbounds and a VLESS first outbound. The
    // refusal rows rely on its shape: inbounds[1] exists, outbounds[0] has tls, and there are
    // outbounds[1], dns.servers[0] and route.rules[0].
    for (const QString& document : test::tunnelDocuments()) {
        const Json parsed = Json::parse(document.toStdString());
        if (parsed["inbounds"].size() == 2 && parsed["outbounds"][0]["type"] == "vless")
            return parsed;
    }
    // A null JSON value stands for "not found". Each caller checks is_object() first, so a missing
    // document fails the test instead of being indexed.
    return Json();
}

bool engineAccepts(const QString& engine, const std::string& document, QString& output) {
    // The path is resolved against the working directory; Truncate keeps a longer earlier document
    // from leaving a tail behind.
    QFile file(QStringLiteral("lib_win/policy-check.json"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(QByteArray::fromStdString(document));
    file.close();
    QProcess check;
    // Merging the channels makes readAll() return the engine's stderr complaints along with
    // stdout, so a failed check shows why it failed.
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(engine, {QStringLiteral("check"), QStringLiteral("-c"), file.fileName()});
    // If the engine fails to start or takes too long, this returns false and output stays empty.
    if (!check.waitForFinished(30000))
        return false;
    output = QString::fromUtf8(check.readAll());
    // A crash counts as a refusal even if the exit code reads 0.
    return check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0;
}

} // namespace

// Checks the helper's policy through policy::compose alone. Nothing runs privileged; only the
// first test starts an engine binary, and only to check the composed text.
class TestHelperPolicy : public QObject {
    Q_OBJECT
private slots:
    // Every tunnel document of the generator, as the client hands it over for each engine line
    // (1.11: as written; 1.12 to 1.14: translated), is taken; the composed document passes the
    // check of that line's engine where it is here (the pinned 1.14 build, the 1.11 build of
    // scripts/build-engine.sh --compat).
    void everyTunnelDocumentIsTaken_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("engine");
        // ORVIK_OLDEST_ENGINE is the path of the 1.11 engine build. An empty engine, as in the
        // next two rows, means composition is checked but no engine check is run.
        QTest::newRow("1.11, as written") << "1.11.15" << QStringLiteral(ORVIK_OLDEST_ENGINE);
        QTest::newRow("1.12, translated") << "1.12.0" << QString();
        QTest::newRow("1.13, translated") << "1.13.0" << QString();
        QTest::newRow("1.14, translated") << "1.14.1" << SingBoxProcess::executablePath();
    }

    void everyTunnelDocumentIsTaken() {
        QFETCH(QString, version);
        QFETCH(QString, engine);
        test::TestEnv env;
        // Builds the engine line from the banner text an engine prints, for example "sing-box
        // version 1.12.0", the same way the client reads it.
        const auto line = parseEngineVersion("sing-box version " + version.toStdString()).value();
        // An engine is run only when a path is given and that file is executable; otherwise the
        // row checks composition alone.
        const bool checkable = !engine.isEmpty() && QFileInfo(engine).isExecutable();
        const QStringList documents = test::tunnelDocuments();
        // Pinning the count makes a document added to or dropped from the generator's set show up
        // here.
        QCOMPARE(documents.size(), 8);
        for (const QString& document : documents) {
            // The document is put in the form the client sends for this line: 1.11 keeps the
            // generator's text, and later lines get the translation.
            const std::string sent = engineDocument(document.toStdString(), line).value();
            const policy::Composed composed = policy::compose(sent, kDepth);
            // The failure message carries the sent document, so the refused member can be found in
            // it.
            QVERIFY2(composed.ok(), (composed.error + "\n" + sent).c_str());
            QString output;
            if (checkable)
                QVERIFY2(engineAccepts(engine, composed.document, output),
                         qPrintable(QString::fromStdString(composed.document) + "\n" + output));
        }
        // The skip comes after the loop, so every composition has already been checked. Rows with
        // no engine path pass without a skip.
        if (!engine.isEmpty() && !checkable)
            QSKIP(qPrintable(QStringLiteral("documents taken; no engine at ") + engine +
                             QStringLiteral(" to check them (scripts/build-engine.sh --compat)")));
    }

    // The tunnel the engine opens is the helper's: interface, address, size, stack, routing
    // table and rule range, and the mark of the engine's own packets; the member's choices
    // (tag, routing by the engine, sniffing) and the rest of the document are kept.
    void composedTunnelIsTheHelpers() {
        const Json sent = hiddenDocument();
        QVERIFY(sent.is_object());
        const policy::Composed composed = policy::compose(sent.dump(), kDepth);
        QVERIFY2(composed.ok(), composed.error.c_str());
        const Json engine = Json::parse(composed.document);
        // The dumps are compared as text from ordered_json, so key order counts too. The composed
        // tun inbound must list these members in exactly this order and add nothing.
        const Json expectedTun = {{"type", "tun"},
                                  {"tag", "all-in"},
                                  {"interface_name", "OrvikVPN"},
                                  {"address", {"172.17.0.1/30"}},
                                  {"mtu", 1500},
                                  {"stack", "system"},
                                  {"auto_route", true},
                                  {"strict_route", true},
                                  {"iproute2_table_index", policy::kRouteTable},
                                  {"iproute2_rule_index", policy::kRuleFirst},
                                  {"domain_strategy", "prefer_ipv4"},
                                  {"sniff", true},
                                  {"sniff_override_destination", true}};
        QCOMPARE(QString::fromStdString(engine["inbounds"][0].dump()),
                 QString::fromStdString(expectedTun.dump()));
        // The composed route gets the helper's engine mark, whatever the member sent.
        QCOMPARE(engine["route"]["default_mark"].get<uint32_t>(), policy::kEngineMark);
        // These sections must come through byte-for-byte as the member sent them.
        for (const char* section : {"log", "outbounds", "dns"})
            QCOMPARE(QString::fromStdString(engine[section].dump()),
                     QString::fromStdString(sent[section].dump()));
        QCOMPARE(QString::fromStdString(engine["inbounds"][1].dump()),
                 QString::fromStdString(sent["inbounds"][1].dump()));
        // After the added default_mark is removed, the route must match what was sent exactly,
        // rules included.
        Json route = engine["route"];
        route.erase("default_mark");
        QCOMPARE(QString::fromStdString(route.dump()),
                 QString::fromStdString(sent["route"].dump()));
    }

    // Each change to a generator document that would let the engine do more than the client's
    // tunnel is refused, the member named.
    void refusals_data() {
        QTest::addColumn<QString>("pointer"); // where in the hidden-DNS document
        QTest::addColumn<QString>("value");   // JSON put there ("-" removes it)
        QTest::addColumn<QString>("expected");
        // Each row puts a value at a JSON pointer in the hidden-DNS document. The expected text
        // only has to appear somewhere in the error, so rows that end in "must be one of" match
        // regardless of the list that follows.
        const auto row = [](const char* name, const char* pointer, const char* value,
                            const char* expected) {
            QTest::newRow(name) << pointer << value << expected;
        };
        row("engine's rule range", "/inbounds/0/iproute2_rule_index", "32760",
            "inbounds[0].iproute2_rule_index is not allowed");
        row("engine's table", "/inbounds/0/iproute2_table_index", "254",
            "inbounds[0].iproute2_table_index is not allowed");
        // The key is refused even in different letter case, and the error names it as it was sent.
        row("rule range in other letters", "/inbounds/0/IPRoute2_Rule_Index", "32760",
            "inbounds[0].IPRoute2_Rule_Index is not allowed");
        row("another interface", "/inbounds/0/interface_name", "\"eth0\"",
            "inbounds[0].interface_name must be \"OrvikVPN\"");
        row("other addresses", "/inbounds/0/address", "[\"10.0.0.1/8\"]",
            "inbounds[0].address must be [\"172.17.0.1/30\"]");
        row("other user's traffic", "/inbounds/0/include_uid", "[0]",
            "inbounds[0].include_uid is not allowed");
        row("users left out", "/inbounds/0/exclude_uid_range", "[\"0:65535\"]",
            "inbounds[0].exclude_uid_range is not allowed");
        row("interfaces", "/inbounds/0/include_interface", "[\"lo\"]",
            "inbounds[0].include_interface is not allowed");
        row("auto redirect (nftables)", "/inbounds/0/auto_redirect", "true",
            "inbounds[0].auto_redirect is not allowed");
        row("route address set", "/inbounds/0/route_address_set", "[\"x\"]",
            "inbounds[0].route_address_set is not allowed");
        row("routes excluded", "/inbounds/0/route_exclude_address", "[\"0.0.0.0/0\"]",
            "inbounds[0].route_exclude_address is not allowed");
        // Index 2 is one past the two existing inbounds, so the pointer assignment appends a third
        // inbound.
        row("second tunnel", "/inbounds/2",
            R"({"type":"tun","tag":"t2","interface_name":"OrvikVPN"})",
            "inbounds[2] is a second tunnel");
        row("listener on every address", "/inbounds/1/listen", "\"0.0.0.0\"",
            "inbounds[1].listen must be \"127.0.0.1\"");
        // Port 53 is below 1024, the lowest port a listener may use.
        row("privileged port", "/inbounds/1/listen_port", "53",
            "inbounds[1].listen_port is not a port from 1024");
        row("proxy listener", "/inbounds/1",
            R"({"type":"mixed","listen":"127.0.0.1","listen_port":2080})",
            "inbounds[1].type must be \"tun\" or \"direct\"");
        row("redirect inbound", "/inbounds/1/type", "\"redirect\"",
            "inbounds[1].type must be \"tun\" or \"direct\"");
        row("no tunnel", "/inbounds", "[]", "inbounds has no tun inbound");
        row("bridge outbound", "/outbounds/1", R"({"type":"bridge","tag":"b"})",
            "outbounds[1].type must be one of");
        row("mark on an outbound", "/outbounds/1/routing_mark", "1",
            "outbounds[1].routing_mark is not allowed");
        row("outbound bound to an interface", "/outbounds/1/bind_interface", "\"eth0\"",
            "outbounds[1].bind_interface is not allowed");
        row("outbound through another", "/outbounds/0/detour", "\"direct\"",
            "outbounds[0].detour is not allowed");
        row("certificate file", "/outbounds/0/tls/certificate_path", "\"/etc/shadow\"",
            "outbounds[0].tls.certificate_path is not allowed");
        row("engine's default mark", "/route/default_mark", "1",
            "route.default_mark is not allowed");
        row("engine's default interface", "/route/default_interface", "\"eth0\"",
            "route.default_interface is not allowed");
        row("rule sets (files, downloads)", "/route/rule_set", "[]",
            "route.rule_set is not allowed");
        row("rule by process", "/route/rules/0/process_name", "[\"x\"]",
            "route.rules[0].process_name is not allowed");
        row("DNS by DHCP of an interface", "/dns/servers/0/address", "\"dhcp://eth0\"",
            "dns.servers[0].address must be");
        row("typed DNS server of another kind", "/dns/servers/0",
            R"({"type":"dhcp","interface":"eth0"})", "dns.servers[0].type must be one of");
        row("DNS rules", "/dns/rules", "[]", "dns.rules is not allowed");
        row("log file elsewhere", "/log/output", "\"/tmp/elsewhere.log\"",
            "log.output must be \"lib_win/sing-box.log\"");
        row("cache file", "/experimental", R"({"cache_file":{"enabled":true,"path":"/x"}})",
            "experimental is not allowed");
        row("endpoints", "/endpoints", "[]", "endpoints is not allowed");
        // Replaces the VLESS outbound with a complete Shadowsocks outbound, so the only refused
        // member is the non-empty plugin.
        row("Shadowsocks plugin", "/outbounds/0",
            R"({"type":"shadowsocks","tag":"proxy-out","server":"198.51.100.4","server_port":8388,)"
            R"("method":"aes-128-gcm","password":"x","plugin":"obfs-local","plugin_opts":""})",
            "outbounds[0].plugin must be \"\"");
        // An empty pointer swaps the whole document for the value, here a JSON array instead of an
        // object.
        row("document of another shape", "", "[1]", "is not a JSON object");
    }

    void refusals() {
        QFETCH(QString, pointer);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        Json document = hiddenDocument();
        QVERIFY(document.is_object());
        // The "-" branch strips the leading slash and uses the rest as a key, so it can only
        // remove a top-level member.
        if (pointer.isEmpty())
            document = Json::parse(value.toStdString());
        else if (value == QLatin1String("-"))
            document.erase(document.find(pointer.mid(1).toStdString()));
        else
            document[Json::json_pointer(pointer.toStdString())] = Json::parse(value.toStdString());
        const policy::Composed composed = policy::compose(document.dump(), kDepth);
        // If the document is accepted by mistake, the failure message shows the document that got
        // through.
        QVERIFY2(!composed.ok(), composed.document.c_str());
        // A refusal must not leave a partial document behind.
        QVERIFY(composed.document.empty());
        // Every refusal starts with "Error: " and then names the member.
        QVERIFY2(QString::fromStdString(composed.error).startsWith(QLatin1String("Error: ")),
                 composed.error.c_str());
        QVERIFY2(QString::fromStdString(composed.error).contains(expected), composed.error.c_str());
    }

    // A member left twice in a document counts once, with its last value, as the engine reads
    // it; what the engine gets is the helper's own text.
    void repeatedMembers() {
        // The last interface_name is "eth0". That is the value the engine would use, so the helper
        // must refuse it even though an earlier copy is correct.
        const std::string sent =
            R"({"inbounds":[{"type":"tun","tag":"all-in","interface_name":"OrvikVPN",)"
            R"("interface_name":"eth0"}],"outbounds":[{"type":"direct","tag":"direct"}]})";
        const policy::Composed refused = policy::compose(sent, kDepth);
        QVERIFY2(QString::fromStdString(refused.error)
                     .contains(QLatin1String("inbounds[0].interface_name must be")),
                 refused.error.c_str());
        // The same keys in the other order leave "OrvikVPN" last, which is accepted.
        const std::string kept =
            R"({"inbounds":[{"type":"tun","interface_name":"eth0","tag":"all-in",)"
            R"("interface_name":"OrvikVPN"}],"outbounds":[{"type":"direct","tag":"direct"}]})";
        const policy::Composed composed = policy::compose(kept, kDepth);
        QVERIFY2(composed.ok(), composed.error.c_str());
        // The dropped "eth0" copy must not appear in the output, which shows the helper writes its
        // own text instead of passing the sent text on.
        QVERIFY(composed.document.find("eth0") == std::string::npos);
    }
};

// Starts the tests under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TestHelperPolicy)
#include "test_helper_policy.moc"
