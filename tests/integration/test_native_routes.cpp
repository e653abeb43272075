// The real native library's tunnel exports inside network namespaces made by the test: the
// real engine opens its TUN interface there, the library routes traffic into it and a host
// route to the server around it, and StopSingBox takes all of it away again (ending the tunnel's
// engine only, not a measurement engine beside it).
#include "engine/dll.h"
#include "netns_skip.h"
#include "probe_session.h"
#include "test_env.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace orvik;
using test::NetnsBed;
using test::ProbeSession;

namespace {

// Runs ip with -j, so it prints JSON, inside namespace ns and parses its standard output as a JSON
// array. If the output is not a JSON array, for example because ip failed and printed nothing, Qt
// gives a null document whose array() is empty, so callers see an empty array.
QJsonArray ipJson(const QString& ns, const QStringList& arguments) {
    const NetnsBed::Result result = NetnsBed::ip(ns, QStringList{QStringLiteral("-j")} + arguments);
    return QJsonDocument::fromJson(result.output).array();
}

// The interface the client's traffic to that address leaves through.
QString deviceFor(const QString& ns, const QString& address) {
    // "ip -j route get" answers with the route the kernel would choose, as objects whose "dev"
    // field names the outgoing interface. An empty answer becomes "(none)". The IPv4-only row
    // expects "(none)" for an IPv6 address caught by the unreachable /1 routes.
    const QJsonArray answer = ipJson(ns, {QStringLiteral("route"), QStringLiteral("get"), address});
    return answer.isEmpty() ? QStringLiteral("(none)")
                            : answer.first().toObject().value(QStringLiteral("dev")).toString();
}

// auto_route and strict_route are off, so the engine is not asked to route anything itself. The
// routes the test later finds have to come from the RedirectToTun and CreatePingRoute calls. The
// path is relative, so it lands in the working directory the probe sessions share.
void writeTunDocument(bool withIpv6) {
    // The IPv4 /30 is always present. The IPv6 /126 is appended as a second array element only for
    // the dual-stack row, and that decides whether RedirectToTun must send IPv6 into the tunnel or
    // mark it unreachable.
    QString addresses = QStringLiteral(R"("172.17.0.1/30")");
    if (withIpv6)
        addresses += QStringLiteral(R"(,"fdfe:dcba:9876::1/126")");
    const QString document =
        QStringLiteral(R"({"log":{"level":"info","output":"lib_win/sing-box.log"},)"
                       R"("inbounds":[{"type":"tun","tag":"all-in","interface_name":"OrvikVPN",)"
                       R"("address":[%1],"mtu":1500,"stack":"system","auto_route":false,)"
                       R"("strict_route":false}],"outbounds":[{"type":"direct","tag":"direct"}]})")
            .arg(addresses);
    // QVERIFY in a void helper returns from this helper only, but the failure is still recorded
    // against the running test.
    QFile file(QStringLiteral("lib_win/config.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(document.toUtf8());
}

// Asks GetSingInterface until it names an interface (the engine needs a moment to open it).
QString waitForInterface(ProbeSession& probe) {
    // Polls every 200 ms for at most 20 seconds. Any answer without "Error" ends the loop. On
    // timeout the last error text is returned, so the caller's comparison reports it.
    QDeadlineTimer deadline(20000);
    QString answer = probe.ask(QStringLiteral("GetSingInterface"));
    while (answer.contains(QLatin1String("Error")) && !deadline.hasExpired()) {
        QTest::qWait(200);
        answer = probe.ask(QStringLiteral("GetSingInterface"));
    }
    return answer;
}

// A measurement engine's document: no tunnel, only what a delay test needs.
void writeMeasurementDocument() {
    // Uses its own file name and its own log, so the measurement engine shares nothing with the
    // tunnel engine's config.json.
    QFile file(QStringLiteral("lib_win/pingconfig1.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"log":{"level":"info","output":"lib_win/ping1.log"},)"
               R"("outbounds":[{"type":"direct","tag":"direct"}]})");
}

// True when /proc has no entry for the pid or its state is zombie. The command name sits in
// parentheses and may itself contain ')' or spaces, so the state is read two characters after the
// last ')'. For example, "42 (sing-box) Z 1 ..." gives "Z". The close > 0 test guards against a
// file without ')'.
bool processEnded(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) == "Z"; // ended, not yet collected
}

} // namespace

// QTest runs the private slots in order of declaration, and each *_data slot supplies the rows for
// the slot of the same name without the suffix.
class TestNativeRoutes : public QObject {
    Q_OBJECT
private slots:
    // One row has only the IPv4 tunnel address and one has both families. The expected routes
    // differ for IPv6, as set up below.
    void tunnelRoutesFollowTheEngine_data() {
        QTest::addColumn<bool>("withIpv6");
        QTest::newRow("IPv4 tunnel") << false;
        QTest::newRow("dual-stack tunnel") << true;
    }

    // Follows one connection's life in the client namespace: start the tunnel and a measurement
    // engine, send all traffic into the TUN, route the server around it, and then check that
    // StopSingBox removes the engine, the interface and every library route while the measurement
    // engine lives on.
    void tunnelRoutesFollowTheEngine() {
        // Skips on hosts where the test cannot make network namespaces.
        SKIP_WITHOUT_NAMESPACES();
        QFETCH(bool, withIpv6);
        test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        writeTunDocument(withIpv6);
        const QString client = bed.client();
        // kServer4 and kServer6 are the server namespace's addresses. They serve both as listen
        // addresses and as the destinations of the expected host routes.
        const QString server4 = QString::fromLatin1(NetnsBed::kServer4);
        const QString server6 = QString::fromLatin1(NetnsBed::kServer6);

        // The VPN server's host answers on a TCP port.
        ProbeSession listener(NetnsBed::inside(bed.server()), env.workDir(),
                              {QStringLiteral("serve"), server4, QStringLiteral("8443")});
        // Waiting for "listening" means the port is bound before the client tries to connect to
        // it.
        QCOMPARE(listener.nextLine(), QStringLiteral("listening"));
        // An IPv6 host outside the tunnel (an echo service the connection check might ask).
        ProbeSession listener6(NetnsBed::inside(bed.server()), env.workDir(),
                               {QStringLiteral("serve"), server6, QStringLiteral("8444")});
        QCOMPARE(listener6.nextLine(), QStringLiteral("listening"));

        // The probe runs inside the client namespace, so every library call and the engines it
        // starts see only that namespace's links and routes.
        ProbeSession probe(NetnsBed::inside(client), env.workDir());
        QVERIFY(probe.started());
        // Before any engine runs there is no tunnel, so GetSingInterface must fail.
        // waitForInterface relies on this "Error" answer while it polls.
        QVERIFY(probe.ask(QStringLiteral("GetSingInterface")).contains(QLatin1String("Error")));
        // "engine <path>" answers with the started process id. toLongLong gives 0 for non-numeric
        // text, so the > 0 check catches an error answer too.
        const qint64 engine = probe.ask(QStringLiteral("engine lib_win/config.json")).toLongLong();
        QVERIFY(engine > 0);
        // A measurement running beside the tunnel, which a disconnect must not end.
        writeMeasurementDocument();
        // Started before the tunnel interface exists. Its pid is checked on both sides of
        // StopSingBox below.
        const qint64 measurement =
            probe.ask(QStringLiteral("engine lib_win/pingconfig1.json")).toLongLong();
        QVERIFY(measurement > 0);
        // The answer is the kernel's interface index of OrvikVPN as decimal text. The same text is
        // handed to RedirectToTun unchanged.
        const QString index = waitForInterface(probe);
        // linkIndex reads the index of the link by name. Below it gives -1 once the link is gone.
        QCOMPARE(index, QString::number(NetnsBed::linkIndex(client, QStringLiteral("OrvikVPN"))));

        // The two /1 halves cover the whole IPv4 space and are longer prefixes than the default
        // /0, so they win without deleting the default route. The IPv6 halves ::/1 and 8000::/1 do
        // the same for IPv6.
        QCOMPARE(probe.ask(QStringLiteral("RedirectToTun ") + index), QStringLiteral("success"));
        QStringList routes = {QStringLiteral("0.0.0.0/1 dev OrvikVPN"),
                              QStringLiteral("128.0.0.0/1 dev OrvikVPN")};
        // A tunnel without IPv6 cannot carry it: IPv6 is refused rather than sent past it.
        if (withIpv6)
            routes << QStringLiteral("8000::/1 dev OrvikVPN")
                   << QStringLiteral("::/1 dev OrvikVPN");
        else
            routes << QStringLiteral("unreachable 8000::/1") << QStringLiteral("unreachable ::/1");
        // QCOMPARE on lists compares element by element in order, so the expected list is sorted
        // before it is compared.
        routes.sort();
        QCOMPARE(NetnsBed::libraryRoutes(client), routes);
        // Without the host route the engine's own traffic to the server would loop back.
        QCOMPARE(deviceFor(client, server4), QStringLiteral("OrvikVPN"));
        // IPv6 never goes past an IPv4-only tunnel: the machine's own IPv6 address cannot reach
        // an echo service and pass for the tunnel's.
        if (!withIpv6)
            QVERIFY(probe.ask(QStringLiteral("connect ") + server6 + QStringLiteral(" 8444"))
                        .startsWith(QLatin1String("failed: ")));

        // The server is given by name. Both of its addresses are expected as host routes through
        // the client's ordinary gateways on veth-c. A /32 or /128 is longer than any /1, so the
        // server bypasses the tunnel while everything else stays in it.
        QCOMPARE(probe.ask(QStringLiteral("CreatePingRoute ") +
                           QString::fromLatin1(NetnsBed::kServerName)),
                 QStringLiteral("success"));
        routes << server4 + QStringLiteral(" via 10.200.0.2 dev veth-c")
               << server6 + QStringLiteral(" via fd00:200::2 dev veth-c");
        routes.sort();
        QCOMPARE(NetnsBed::libraryRoutes(client), routes);
        QCOMPARE(deviceFor(client, server4), QStringLiteral("veth-c"));
        QCOMPARE(deviceFor(client, server6), QStringLiteral("veth-c"));
        QCOMPARE(deviceFor(client, QStringLiteral("10.250.0.9")), QStringLiteral("OrvikVPN"));
        // Without tunnel IPv6 the neighbour hits the unreachable /1 route, so ip route get answers
        // nothing and deviceFor gives "(none)".
        QCOMPARE(deviceFor(client, QStringLiteral("fd00:250::9")),
                 withIpv6 ? QStringLiteral("OrvikVPN") : QStringLiteral("(none)"));
        // And it really reaches the server past the tunnel.
        QCOMPARE(probe.ask(QStringLiteral("connect ") + server4 + QStringLiteral(" 8443")),
                 QStringLiteral("orvik"));

        // Checked before the stop as well, so the check after it shows that StopSingBox spared a
        // process that was alive.
        QVERIFY(!processEnded(measurement));
        // StopSingBox must end the tunnel engine, let the kernel drop OrvikVPN (linkIndex -1), and
        // delete every route the library added.
        QCOMPARE(probe.ask(QStringLiteral("StopSingBox")), QStringLiteral("done"));
        QVERIFY(processEnded(engine));
        QVERIFY2(!processEnded(measurement), "StopSingBox ended a measurement engine");
        QCOMPARE(NetnsBed::linkIndex(client, QStringLiteral("OrvikVPN")), -1);
        QCOMPARE(NetnsBed::libraryRoutes(client), QStringList());
        // With the host route gone, server4 leaves by veth-c again, but now through the
        // namespace's ordinary default route.
        QCOMPARE(deviceFor(client, server4), QStringLiteral("veth-c"));
    }

    // Each row pairs a server form with the exact library routes expected. Brackets around an IPv6
    // literal are stripped. A server on the directly attached network gets a route with no "via".
    // A loopback server gets no route at all.
    void serverRouteTakesThePathOutsideTheTunnel_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("routes");
        QTest::newRow("IPv4 literal")
            << QStringLiteral("10.250.0.1")
            << QStringList{QStringLiteral("10.250.0.1 via 10.200.0.2 dev veth-c")};
        QTest::newRow("IPv6 literal")
            << QStringLiteral("fd00:250::1")
            << QStringList{QStringLiteral("fd00:250::1 via fd00:200::2 dev veth-c")};
        QTest::newRow("bracketed IPv6")
            << QStringLiteral("[fd00:250::1]")
            << QStringList{QStringLiteral("fd00:250::1 via fd00:200::2 dev veth-c")};
        QTest::newRow("server on the local network")
            << QStringLiteral("10.200.0.2") << QStringList{QStringLiteral("10.200.0.2 dev veth-c")};
        QTest::newRow("server on this machine") << QStringLiteral("127.0.0.1") << QStringList();
    }

    // CreatePingRoute is called twice and the route list is compared only after the second call.
    // Repeating the call must leave exactly one route per address. StopSingBox then removes the
    // routes even though no engine was ever started.
    void serverRouteTakesThePathOutsideTheTunnel() {
        SKIP_WITHOUT_NAMESPACES();
        QFETCH(QString, server);
        QFETCH(QStringList, routes);
        test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        ProbeSession probe(NetnsBed::inside(bed.client()), env.workDir());
        QCOMPARE(probe.ask(QStringLiteral("CreatePingRoute ") + server), QStringLiteral("success"));
        // A second connect routes again without a complaint and without a second route.
        QCOMPARE(probe.ask(QStringLiteral("CreatePingRoute ") + server), QStringLiteral("success"));
        QCOMPARE(NetnsBed::libraryRoutes(bed.client()), routes);
        QCOMPARE(probe.ask(QStringLiteral("StopSingBox")), QStringLiteral("done"));
        QCOMPARE(NetnsBed::libraryRoutes(bed.client()), QStringList());
    }

    // After the machine moved to another network, the client asks for the server's route
    // again: it moves onto the new default gateway, in place of the old one (never two).
    void serverRouteFollowsTheDefaultGateway() {
        // addSecondPath gives the client a second link, veth-c2, whose gateways are
        // kSecondGateway4 and kSecondGateway6. The first path stays as it is.
        SKIP_WITHOUT_NAMESPACES();
        test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        QVERIFY2(bed.addSecondPath(), qPrintable(bed.error()));
        const QString client = bed.client();
        const QString server4 = QString::fromLatin1(NetnsBed::kServer4);
        const QString server6 = QString::fromLatin1(NetnsBed::kServer6);
        ProbeSession listener(NetnsBed::inside(bed.server()), env.workDir(),
                              {QStringLiteral("serve"), server4, QStringLiteral("8443")});
        QCOMPARE(listener.nextLine(), QStringLiteral("listening"));
        ProbeSession probe(NetnsBed::inside(client), env.workDir());

        const QString name = QString::fromLatin1(NetnsBed::kServerName);
        // The first call places both host routes on the first path, through veth-c.
        QCOMPARE(probe.ask(QStringLiteral("CreatePingRoute ") + name), QStringLiteral("success"));
        QStringList routes = {server6 + QStringLiteral(" via fd00:200::2 dev veth-c"),
                              server4 + QStringLiteral(" via 10.200.0.2 dev veth-c")};
        routes.sort();
        QCOMPARE(NetnsBed::libraryRoutes(client), routes);

        // The first network goes away, the second carries the default routes.
        QVERIFY2(bed.batch(client, {QStringLiteral("route replace default via ") +
                                        QString::fromLatin1(NetnsBed::kSecondGateway4),
                                    QStringLiteral("route replace ::/0 via ") +
                                        QString::fromLatin1(NetnsBed::kSecondGateway6)}),
                 qPrintable(bed.error()));
        // Asking again after the default routes moved must replace each host route. The list must
        // hold exactly two entries, both through the new gateways on veth-c2, with no leftover on
        // veth-c.
        QCOMPARE(probe.ask(QStringLiteral("CreatePingRoute ") + name), QStringLiteral("success"));
        routes = QStringList{server6 + QStringLiteral(" via fd00:201::2 dev veth-c2"),
                             server4 + QStringLiteral(" via 10.201.0.2 dev veth-c2")};
        routes.sort();
        QCOMPARE(NetnsBed::libraryRoutes(client), routes);
        QCOMPARE(deviceFor(client, server4), QStringLiteral("veth-c2"));
        // With veth-c down, the connect below can only succeed through veth-c2, so it shows the
        // new route is really used.
        QVERIFY2(bed.batch(client, {QStringLiteral("link set veth-c down")}),
                 qPrintable(bed.error()));
        QCOMPARE(probe.ask(QStringLiteral("connect ") + server4 + QStringLiteral(" 8443")),
                 QStringLiteral("orvik"));

        // A host route to the server that is not the library's is the user's: it stays.
        QCOMPARE(probe.ask(QStringLiteral("StopSingBox")), QStringLiteral("done"));
        // A route to server4 that the user added after StopSingBox already exists before the next
        // call.
        QCOMPARE(NetnsBed::libraryRoutes(client), QStringList());
        QVERIFY2(bed.batch(client, {QStringLiteral("route add 10.250.0.1/32 via 10.201.0.2")}),
                 qPrintable(bed.error()));
        QCOMPARE(probe.ask(QStringLiteral("CreatePingRoute ") + server4),
                 QStringLiteral("success"));
        // CreatePingRoute still answers "success" but adds no route of its own. deviceFor then
        // shows the user's route is still the one in use.
        QCOMPARE(NetnsBed::libraryRoutes(client), QStringList());
        QCOMPARE(deviceFor(client, server4), QStringLiteral("veth-c2"));
    }

    // Each row expects an "Error" answer and no library route afterwards. The rows cover bad
    // indexes, non-TUN or down interfaces, unusable server names and a missing default route.
    void failuresAreReportedAndChangeNothing_data() {
        QTest::addColumn<QStringList>("setup"); // ip commands run in the client namespace first
        QTest::addColumn<QString>("command");   // {OrvikVPN} stands for that interface's index
        QTest::newRow("no tunnel yet") << QStringList() << QStringLiteral("GetSingInterface");
        QTest::newRow("index not a number") << QStringList() << QStringLiteral("RedirectToTun abc");
        QTest::newRow("index empty") << QStringList() << QStringLiteral("RedirectToTun");
        QTest::newRow("index negative") << QStringList() << QStringLiteral("RedirectToTun -3");
        QTest::newRow("index with tail") << QStringList() << QStringLiteral("RedirectToTun 1x");
        QTest::newRow("index too long")
            << QStringList() << QStringLiteral("RedirectToTun 99999999999");
        QTest::newRow("unknown interface") << QStringList() << QStringLiteral("RedirectToTun 999");
        QTest::newRow("interface not the tunnel")
            << QStringList() << QStringLiteral("RedirectToTun 1");
        // A veth link named OrvikVPN matches by name only, so GetSingInterface and RedirectToTun
        // must also check the link's type before they accept it.
        const QStringList dummy = {
            QStringLiteral("link add OrvikVPN type veth peer name orvik-peer"),
            QStringLiteral("link set OrvikVPN up")};
        QTest::newRow("OrvikVPN not a TUN") << dummy << QStringLiteral("GetSingInterface");
        QTest::newRow("redirect into a non-TUN")
            << dummy << QStringLiteral("RedirectToTun {OrvikVPN}");
        // A real TUN device that is created but never set up. This checks that the link state is
        // tested as well as the type.
        const QStringList down = {QStringLiteral("tuntap add dev OrvikVPN mode tun")};
        QTest::newRow("tunnel not up") << down << QStringLiteral("GetSingInterface");
        QTest::newRow("redirect into a tunnel that is down")
            << down << QStringLiteral("RedirectToTun {OrvikVPN}");
        QTest::newRow("server empty") << QStringList() << QStringLiteral("CreatePingRoute");
        QTest::newRow("server name malformed")
            << QStringList() << QStringLiteral("CreatePingRoute bad host!");
        QTest::newRow("server name unknown")
            << QStringList() << QStringLiteral("CreatePingRoute no-such-host.invalid");
        QTest::newRow("server multicast")
            << QStringList() << QStringLiteral("CreatePingRoute 224.0.0.1");
        // With the default route deleted, no gateway is left for the server route, so the call
        // must fail rather than add a route with no path.
        QTest::newRow("no default route") << QStringList{QStringLiteral("route del default")}
                                          << QStringLiteral("CreatePingRoute 10.250.0.1");
    }

    void failuresAreReportedAndChangeNothing() {
        SKIP_WITHOUT_NAMESPACES();
        QFETCH(QStringList, setup);
        QFETCH(QString, command);
        test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        for (const QString& step : setup) {
            // Each setup line is split on single spaces into ip arguments, with no quoting, so a
            // setup step cannot contain an argument that has a space in it.
            const NetnsBed::Result done = NetnsBed::ip(bed.client(), step.split(QLatin1Char(' ')));
            QVERIFY2(done.exitCode == 0, done.errors.constData());
        }
        // {OrvikVPN} becomes the link's index. Rows without that link never contain the
        // placeholder, so the -1 linkIndex would give there is never used.
        command.replace(
            QStringLiteral("{OrvikVPN}"),
            QString::number(NetnsBed::linkIndex(bed.client(), QStringLiteral("OrvikVPN"))));
        // A fresh session with no engine, so any route found afterwards could only come from the
        // failing command.
        ProbeSession probe(NetnsBed::inside(bed.client()), env.workDir());
        const QString answer = probe.ask(command);
        QVERIFY2(answer.startsWith(QLatin1String("Error")), qPrintable(answer));
        QCOMPARE(NetnsBed::libraryRoutes(bed.client()), QStringList());
    }

    // Checks that need no namespace: they fail before anything is looked up or changed.
    void malformedArgumentsFailInProcess_data() {
        // These rows call the library directly in the test process, outside any namespace. They
        // must be rejected from the text alone, before any routing table is read or changed.
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("argument");
        QTest::newRow("index text") << QStringLiteral("RedirectToTun") << QStringLiteral("ten");
        QTest::newRow("index spaces") << QStringLiteral("RedirectToTun") << QStringLiteral(" 3");
        // Interface index 0 is never assigned to a real link, so zero is rejected as malformed and
        // not looked up.
        QTest::newRow("index zero") << QStringLiteral("RedirectToTun") << QStringLiteral("0");
        QTest::newRow("server with a space")
            << QStringLiteral("CreatePingRoute") << QStringLiteral("a b");
        QTest::newRow("server with a slash")
            << QStringLiteral("CreatePingRoute") << QStringLiteral("10.0.0.1/8");
        QTest::newRow("server unspecified")
            << QStringLiteral("CreatePingRoute") << QStringLiteral("0.0.0.0");
    }

    void malformedArgumentsFailInProcess() {
        QFETCH(QString, function);
        QFETCH(QString, argument);
        test::TestEnv env;
        // Picks the export by the row's function name. Every row that is not RedirectToTun goes to
        // createPingRoute.
        const QString answer = function == QLatin1String("RedirectToTun")
                                   ? Dll::redirectToTun(argument)
                                   : Dll::createPingRoute(argument);
        QVERIFY2(answer.startsWith(QLatin1String("Error")), qPrintable(answer));
    }

    // Linux keeps no per-program firewall rule: adding succeeds without a change and no rule
    // is ever reported, so the client's delete-while-present loop ends at once.
    void firewallCallsAreNoOps() {
        test::TestEnv env;
        // Asked before and after the add, the check reports "false" both times. Adding records
        // nothing.
        QCOMPARE(Dll::checkFirewallRule(), QStringLiteral("false"));
        QCOMPARE(Dll::addFirewallRule(env.libWin() + QStringLiteral("/sing-box")),
                 QStringLiteral("success"));
        QCOMPARE(Dll::checkFirewallRule(), QStringLiteral("false"));
        // Deleting a rule that was never kept still answers "success", so a caller's cleanup does
        // not treat it as a failure.
        QCOMPARE(Dll::deleteFirewallRule(), QStringLiteral("success"));
    }
};

// A QCoreApplication without GUI is enough here. The slots only need an event loop for
// QTest::qWait and the probe sessions.
QTEST_GUILESS_MAIN(TestNativeRoutes)
#include "test_native_routes.moc"
