// Subscription and dynamic Outline fetches against local HTTPS servers trusted through the test
// certificate authority: answers, statuses, errors, the allowed-domain fall-over across three
// loopback addresses, hostile answers, and what reaches the log.
#include "ground/config.h"
#include "ground/log.h"
#include "http_test_server.h"
#include "keys/vpn_key.h"
#include "test_ca.h"
#include "test_env.h"

#include <QCoroTask>
#include <QTcpServer>
#include <QTest>
#include <random>

using namespace orvik;
using test::HttpRequest;
using test::HttpResponse;

namespace {

// Credentials of the test keys: none of them may reach the log.
const QString kSubPath = QStringLiteral("/sub/Tk9SZWFsU2VjcmV0?token=QmVhcmVyMTIz");
// The dynamic Outline path and query. Each request's target must equal it byte for byte. Its path
// segment and its key value are both searched for in the log.
const QString kDynPath = QStringLiteral("/dyn/S2V5U2VjcmV0?key=ZHluU2VjcmV0");
// Appears in every Outline answer and must come back unchanged in the parsed params, but never in
// the log.
const QString kPassword = QStringLiteral("Pa55-w0rd-Zq");
// One uuid per location of link(). subscription() accepts a parsed uuid only if it is one of these
// three.
const QStringList kUuids{"11111111-aaaa-4bbb-8ccc-000000000001",
                         "22222222-aaaa-4bbb-8ccc-000000000002",
                         "33333333-aaaa-4bbb-8ccc-000000000003"};

// The four error texts a fetch returns as its QString alternative. Expected results compare
// against "text:" followed by one of them.
const QString kVlessException = QStringLiteral("Exception when requesting a vless params");
const QString kVlessParse = QStringLiteral("Error parse vless static keys.");
const QString kVlessEmpty = QStringLiteral("Error: vless static keys list is empty.");
const QString kOutlineException =
    QStringLiteral("Exception when requesting a dynamic outline params");

// Builds a VLESS reality link for location i, which must be 0, 1 or 2 because it indexes kUuids.
// The uuid fills %1, then i + 1 fills every %2, then the fragment fills %3. For example, link(1,
// "USA 2") gives host de2.example, sni2.example, pbk PbK2, sid 52 and the fragment "USA 2". The
// fragment goes in last, so placeholder-like text inside it is never replaced.
QString link(int i, const QString& fragment) {
    return QStringLiteral("vless://%1@de%2.example:443?type=tcp&security=reality&sni=sni%2."
                          "example&pbk=PbK%2&sid=5%2&fp=chrome&flow=xtls-rprx-vision#%3")
        .arg(kUuids[i])
        .arg(i + 1)
        .arg(fragment);
}

// Three locations in a fixed order. Rows that expect them check each position, so the parser must
// keep link order.
const QStringList kLinks{link(0, QStringLiteral("Germany 1")), link(1, QStringLiteral("USA 2")),
                         link(2, QStringLiteral("Finland 3"))};

// Standard padded Base64 by default. The options argument lets a row use the URL-safe alphabet
// without padding.
QByteArray base64(const QString& text,
                  QByteArray::Base64Options options = QByteArray::Base64Encoding) {
    return text.toUtf8().toBase64(options);
}

// The ordinary good answer: padded Base64 of the three links joined by single line feeds, with no
// trailing line feed.
const QByteArray kSubscription = base64(kLinks.join(QLatin1Char('\n')));

// A block YAML mapping with the four members that dynamicOutline compares, plus an extra
// double-quoted prefix member with escapes. Rows derive hostile variants by replacing substrings,
// so "8388", the password and the method name must each appear only where the replacement is meant
// to land.
QByteArray outlineYaml() {
    return ("method: chacha20-ietf-poly1305\npassword: " + kPassword +
            "\nserver: 10.0.0.7\nserver_port: 8388\nprefix: \"\\u0016\\u0003\"\n")
        .toUtf8();
}

// Only status and body are set. Every other response field keeps its default, so the server sends
// a plain, complete answer.
HttpResponse answer(int status, QByteArray body = {}) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// What a fetch gave, as one comparable text: "list:<n>", "status:<n>" or "text:<message>".
template <typename T>
QString kindOf(const std::variant<T, int, QString>& result) {
    // The int and QString alternatives are checked first, so a status or error message is reported
    // whatever T is. A subscription list reduces to its size. Any other T reduces to "params", so
    // callers compare its members separately.
    if (const int* status = std::get_if<int>(&result))
        return QStringLiteral("status:%1").arg(*status);
    if (const QString* text = std::get_if<QString>(&result))
        return QStringLiteral("text:") + *text;
    if constexpr (std::is_same_v<T, VlessStaticList>)
        return QStringLiteral("list:%1").arg(std::get<T>(result).size());
    else
        return QStringLiteral("params");
}

// Takes a free loopback port from the system and releases it when the probe is destroyed.
// Connecting to the returned port is then expected to be refused. It is used for dead domains and
// dead addresses.
quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort(); // closed again when probe goes
}

} // namespace

// The CA and the four servers are created once for all tests. The environment, log, config and
// handlers are rebuilt around each test by init() and cleanup().
class TestKeyFetch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The CA gets the four host names through which the servers are reached. Server
        // certificates can then be verified once trustInConfig() runs.
        ca_ = std::make_unique<test::TestCa>(
            QStringList{"localhost", "127.0.0.2", "127.0.0.3", "127.0.0.4"});
        QVERIFY2(ca_->ok(), qPrintable(ca_->error()));
        // Server i listens on 127.0.0.(i+1). fallOver uses the first three as allowed domains and
        // the fourth as a foreign server.
        for (int i = 0; i < 4; ++i) {
            servers_.push_back(std::make_unique<test::HttpTestServer>(ca_.get()));
            const QString address = QStringLiteral("127.0.0.%1").arg(i + 1);
            QVERIFY2(servers_.back()->listen(address), qPrintable(address));
        }
    }

    // Runs before every test function and every data row. Each run gets a fresh environment and
    // log, and trust in the test CA is written into its config.
    void init() {
        env_ = std::make_unique<test::TestEnv>();
        Log::reset();
        // This comes after the new environment is made, so the trust is part of this test's
        // configuration. brokenTransfers undoes it for its untrusted row.
        ca_->trustInConfig();
        // Both limits are set well above any expected transfer time. Only the brokenTransfers rows
        // that lower them can hit them.
        Config::set("keyFetchTimeoutMs", 30000);
        Config::set("keyFetchDeadlineMs", 60000);
        for (auto& server : servers_) {
            // Recorded requests are cleared so each test counts only its own. The default 500
            // "unexpected" answer makes a request to a server the test did not set up show up as a
            // wrong result.
            server->clearRequests();
            server->setHandler([](const HttpRequest&) { return answer(500, "unexpected"); });
        }
    }

    // Runs after every test and row, including failing ones. It fails if any credential appears
    // anywhere in the log text.
    void cleanup() {
        const QByteArray log = env_->logText();
        // The subscription path without its query, a prefix of the token value, the dynamic path
        // segment and key value, the password, and, just below, the three uuids. For example, the
        // section call cuts kSubPath at '?' and keeps "/sub/Tk9SZWFsU2VjcmV0".
        QStringList secrets{kSubPath.section(QLatin1Char('?'), 0, 0), QStringLiteral("QmVhcmVy"),
                            QStringLiteral("S2V5U2VjcmV0"), QStringLiteral("ZHluU2VjcmV0"),
                            kPassword};
        secrets += kUuids;
        for (const QString& secret : secrets)
            QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret));
        // The allowed lists are static and fallOver fills them. Clearing them keeps every later
        // fetch to its single address.
        VpnKey::allowedDomains.clear();
        VpnKey::allowedIPs.clear();
        Log::reset();
        env_.reset();
    }

    // Each row pairs an HTTP status and body with the expected kindOf text. For a list result, the
    // row also gives the exact links in order.
    void subscription_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("links"); // the locations' links, for a list
        const QString lf = kLinks.join(QLatin1Char('\n'));
        QTest::newRow("line feeds") << 200 << base64(lf) << "list:3" << kLinks;
        QTest::newRow("trailing line feed") << 200 << base64(lf + "\n") << "list:3" << kLinks;
        // Lines are split on line feeds only. With CRLF, the first two links end in '\r' and are
        // not counted; only the third, which has no terminator, is parsed.
        QTest::newRow("CRLF: only the unterminated last link")
            << 200 << base64(kLinks.join(QStringLiteral("\r\n"))) << "list:1"
            << QStringList{kLinks[2]};
        // Every link now ends in '\r', so none is accepted. An answer that decodes but holds no
        // link gives the empty-list error, not the parse error.
        QTest::newRow("CRLF after every link") << 200 << base64(kLinks.join("\r\n") + "\r\n")
                                               << "text:" + kVlessEmpty << QStringList{};
        const QStringList unicode{link(0, QStringLiteral("🇩🇪 Germany 1")),
                                  link(1, QStringLiteral("Россия 2"))};
        // subscription() checks this body really has no '=', a length that is not a multiple of 4,
        // and at least one '-' or '_'. That keeps the row testing what it names.
        QTest::newRow("URL-safe alphabet without padding")
            << 200
            << base64(unicode.join("\n") + "\n",
                      QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            << "list:2" << unicode;
        // The header, the trojan line and the empty line are skipped. The two VLESS links stay in
        // their order.
        QTest::newRow("links among other lines")
            << 200 << base64("# header\n" + kLinks[0] + "\ntrojan://x@y:1\n\n" + kLinks[1])
            << "list:2" << kLinks.mid(0, 2);
        // An empty 200 body counts as an empty list, not as a Base64 failure.
        QTest::newRow("empty") << 200 << QByteArray() << "text:" + kVlessEmpty << QStringList{};
        QTest::newRow("no links") << 200 << base64("hello\nworld") << "text:" + kVlessEmpty
                                  << QStringList{};
        // For any status other than 200 the status itself is the result. The 425 row shows this
        // holds even when the body is a valid subscription.
        QTest::newRow("402") << 402 << QByteArray("payment") << "status:402" << QStringList{};
        QTest::newRow("400") << 400 << QByteArray() << "status:400" << QStringList{};
        QTest::newRow("425") << 425 << kSubscription << "status:425" << QStringList{};
        QTest::newRow("404") << 404 << QByteArray() << "status:404" << QStringList{};
        QTest::newRow("not Base64") << 200 << QByteArray("<html>not base64</html>")
                                    << "text:" + kVlessParse << QStringList{};
        // Servers wrap or end their Base64 text with white space: it is not part of the text.
        QTest::newRow("Base64 ending in a line feed") << 200 << kSubscription + "\n"
                                                      << "list:3" << kLinks;
        // replace(76, 0, "\r\n") inserts a line break after the 76th Base64 character. The body
        // then ends in a space, a tab and CRLF. All of these must be ignored.
        QTest::newRow("Base64 wrapped at 76 with CRLF, spaces and tabs")
            << 200
            << base64(kLinks.join('\n'), QByteArray::Base64Encoding).replace(76, 0, "\r\n") +
                   " \t\r\n"
            << "list:3" << kLinks;
        // White space between and after the padding signs is dropped. The rest decodes without
        // error but holds no link, so the expected result is the empty-list error.
        QTest::newRow("white space after the padding")
            << 200 << QByteArray("QUJD RA= = \n") << "text:" + kVlessEmpty << QStringList{};
        // A comma after the eighth character is not white space. The whole body must be rejected
        // as Base64.
        QTest::newRow("other separator than white space")
            << 200 << kSubscription.left(8) + "," + kSubscription.mid(8) << "text:" + kVlessParse
            << QStringList{};
        // The Base64 is valid, but the decoded bytes are not UTF-8. That is reported as a parse
        // error, not as an empty list.
        QTest::newRow("Base64 of bytes that are not UTF-8")
            << 200 << QByteArray("vless://\xff\xfe@h:1?a#x").toBase64() << "text:" + kVlessParse
            << QStringList{};
        // Five characters, one more than a full group of four. No Base64 length leaves a single
        // character over, so decoding fails. The two literals simply join.
        QTest::newRow("one letter too many") << 200
                                             << QByteArray("QUJD"
                                                           "R")
                                             << "text:" + kVlessParse << QStringList{};
        // Thousands of locations are made over several turns of the event loop: none is lost,
        // doubled or moved.
        QStringList many;
        // Uuids cycle with i % 3, and fragments run from Germany 1 to Germany 10000. The per-link
        // checks can then catch any lost, doubled or reordered location.
        for (int i = 0; i < 10'000; ++i)
            many << link(i % 3, QStringLiteral("Germany %1").arg(i + 1));
        QTest::newRow("10,000 links") << 200 << base64(many.join('\n')) << "list:10000" << many;
        // The query repeats a 21-character piece 130,000 times, about 2.73 million characters
        // before Base64. The row expects a list of one, so it depends on this body staying within
        // kSubscriptionMaxBytes. Its empty links column skips the per-link checks.
        QTest::newRow("one link megabytes long")
            << 200
            << base64("vless://a@h:1?" + QStringLiteral("sni=fp=flow=pbk=sid=@").repeated(130'000))
            << "list:1" << QStringList{};
        // One byte over the limit is refused with the exception text.
        QTest::newRow("body over the limit")
            << 200 << QByteArray(VpnKey::kSubscriptionMaxBytes + 1, 'A')
            << "text:" + kVlessException << QStringList{};
        // A non-200 status is still reported as itself when its body is twice the limit.
        QTest::newRow("402 with a huge body")
            << 402 << QByteArray(VpnKey::kSubscriptionMaxBytes * 2, 'A') << "status:402"
            << QStringList{};
    }
    void subscription() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, result);
        QFETCH(QStringList, links);
        if (QByteArray(QTest::currentDataTag()).startsWith("URL-safe"))
            QVERIFY(!body.contains('=') && body.size() % 4 != 0 &&
                    (body.contains('-') || body.contains('_')));
        test::HttpTestServer& server = *servers_[0];
        // The handler captures the fetched row data by reference. This holds because waitFor below
        // runs the whole fetch inside this scope.
        server.setHandler([&](const HttpRequest&) { return answer(status, body); });
        // The key's access is the server's address plus kSubPath. The fetch gets both the key and
        // its access, so list entries can point back to the key.
        auto key = std::make_shared<VpnKey>(server.baseUrl() + kSubPath, QStringLiteral("K"));

        // waitFor runs the event loop until the coroutine finishes.
        const auto fetched = QCoro::waitFor(VpnKey::getVlessConnectionParams(key, key->access));
        QCOMPARE(kindOf(fetched), result);
        // With no allowed domains, exactly one request is made, whatever the outcome.
        QCOMPARE(server.requests().size(), 1);
        const HttpRequest& request = server.requests()[0];
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, kSubPath.toUtf8());
        QCOMPARE(request.headers.value("accept"), QByteArray("application/json"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));

        const QString log = QString::fromUtf8(env_->logText());
        // Every answer logs the server's base address and status. The path and query are left out,
        // and cleanup() checks that too.
        QVERIFY2(log.contains(QStringLiteral(" Message: %1 reponse code: %2.\r\n")
                                  .arg(server.baseUrl())
                                  .arg(status)),
                 qPrintable(log));
        // Each kind of failure leaves its own message in the log, next to the response-code line.
        if (result.startsWith(QLatin1String("status:")))
            QVERIFY(
                log.contains(QStringLiteral(" Message: Error get vless params: status code %1.\r\n")
                                 .arg(status)));
        if (result == "text:" + kVlessEmpty)
            QVERIFY(log.contains(" Message: " + kVlessEmpty + ".\r\n"));
        if (result == "text:" + kVlessParse)
            QVERIFY(log.contains(" Message: Error parse vless static keys: "));
        if (result == "text:" + kVlessException)
            QVERIFY(log.contains(" Message: " + kVlessException + " the answer is larger than"));
        // Only list results have entries to check further.
        if (!result.startsWith(QLatin1String("list:")))
            return;

        const auto& list = std::get<VlessStaticList>(fetched);
        for (int i = 0; i < links.size(); ++i) {
            QCOMPARE(list[i]->link, links[i]);
            // Each location keeps a live weak reference to the key it was parsed for.
            QVERIFY(!list[i]->vpnKey.expired());
            QVERIFY(list[i]->uuid && kUuids.contains(*list[i]->uuid));
            QCOMPARE(list[i]->flow, QStringLiteral("xtls-rprx-vision"));
            QCOMPARE(list[i]->fingerprint, QStringLiteral("chrome"));
            QVERIFY(!list[i]->location); // countries come later, from the key card
        }
        // The key's sni is taken from the first location in the list.
        QCOMPARE(key->sni, list[0]->serverName); // the first location's server name
    }

    // An address in clear is never requested, whatever it holds: its path is the token.
    void plainHttpIsNeverFetched_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("subscription") << "vless";
        QTest::newRow("dynamic Outline key") << "ssconf";
    }
    // The plain server has no CA, so it serves HTTP in clear. A zero request count at the end
    // shows that neither the fetch nor validate opened a request.
    void plainHttpIsNeverFetched() {
        QFETCH(QString, kind);
        test::HttpTestServer plain;
        QVERIFY(plain.listen());
        plain.setHandler([](const HttpRequest&) { return answer(200, kSubscription); });
        if (kind == "vless") {
            const QString access = plain.baseUrl() + kSubPath + "&u=https://x";
            QCOMPARE(getVpnKeyType(access), VpnKeyType::errorType);
            QVERIFY(!QCoro::waitFor(VpnKey::validate(access)));
            const auto fetched = QCoro::waitFor(VpnKey::getVlessConnectionParams(nullptr, access));
            QCOMPARE(kindOf(fetched), "text:" + kVlessException);
        } else {
            // A dynamic key keeps its type even over HTTP, yet validate must refuse it without a
            // request.
            const QString access = plain.baseUrl() + kDynPath + "&u=ssconf://x";
            QCOMPARE(getVpnKeyType(access), VpnKeyType::outlineDynamic);
            QVERIFY(!QCoro::waitFor(VpnKey::validate(access)));
        }
        QCOMPARE(plain.requests().size(), 0);
    }

    void brokenTransfers_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("body broken off") << "abort";
        QTest::newRow("no content length, over the limit") << "unbounded";
        QTest::newRow("compressed, over the limit once inflated") << "deflate";
        QTest::newRow("server never answers") << "hang";
        QTest::newRow("nothing listening") << "closed";
        QTest::newRow("certificate not trusted") << "untrusted";
        QTest::newRow("redirect followed") << "redirect";
        QTest::newRow("slow but steady body") << "slow";
        QTest::newRow("body trickling a byte at a time") << "trickle";
    }
    // Each kind changes the server's answer in one way, or changes the client's limits, address or
    // trust. Most kinds expect the exception text; redirect and slow expect the full list.
    void brokenTransfers() {
        QFETCH(QString, kind);
        test::HttpTestServer& server = *servers_[0];
        QString address = server.baseUrl() + kSubPath;
        QString expected = "text:" + kVlessException;
        server.setHandler([&](const HttpRequest& request) {
            HttpResponse response = answer(200, kSubscription);
            if (kind == "abort")
                response.abortAfter = 10;
            if (kind == "unbounded") {
                // Without a content length, the size limit must be enforced while reading. It
                // cannot rely on a declared length.
                response.sendContentLength = false;
                response.body = QByteArray(VpnKey::kSubscriptionMaxBytes * 2, 'A');
            }
            if (kind == "deflate") { // 64 MiB of zeros in about 64 KiB
                // 64 << 20 is 67,108,864 zero bytes. qCompress puts a 4-byte length before its
                // zlib stream, and mid(4) drops it, leaving the stream that "deflate" names. The
                // limit must apply to the inflated size.
                response.body = qCompress(QByteArray(64 << 20, '\0'), 9).mid(4);
                response.headers.append(
                    std::pair<QByteArray, QByteArray>("Content-Encoding", "deflate"));
            }
            response.hang = kind == "hang";
            // Only the first request, under /sub/, is redirected. The request to the moved target
            // gets the normal answer, so the result is a list after two requests.
            if (kind == "redirect" && request.target.startsWith("/sub/"))
                response = {302, {}, {{"Location", "/moved" + kSubPath.toUtf8()}}};
            if (kind == "slow") {
                response.chunkSize = 32;
                response.chunkIntervalMs = 20;
            }
            if (kind == "trickle") { // never silent for long, never finished
                // Each gap of 50 ms is far below the 3000 ms silence limit. Only the 1500 ms
                // overall deadline can end this transfer.
                response.chunkSize = 1;
                response.chunkIntervalMs = 50;
            }
            return response;
        });
        // The client gives up on the hanging server after 300 ms of silence, not the default 30 s.
        if (kind == "hang")
            Config::set("keyFetchTimeoutMs", 300);
        if (kind == "slow") // never more than 20 ms between pieces: the limit is for silence
            Config::set("keyFetchTimeoutMs", 3000);
        if (kind == "trickle") {
            Config::set("keyFetchTimeoutMs", 3000);
            Config::set("keyFetchDeadlineMs", 1500);
        }
        if (kind == "closed")
            address = QStringLiteral("https://127.0.0.1:%1").arg(closedPort()) + kSubPath;
        // Emptying the extra CA list drops the trust that init() added, so the server's
        // certificate fails verification.
        if (kind == "untrusted")
            Config::set("extraCaCertificates", nlohmann::json::array());
        if (kind == "redirect" || kind == "slow")
            expected = QStringLiteral("list:3");

        const auto fetched = QCoro::waitFor(VpnKey::getVlessConnectionParams(nullptr, address));
        QCOMPARE(kindOf(fetched), expected);
        if (kind == "redirect") {
            QCOMPARE(server.requests().size(), 2);
            QCOMPARE(server.requests()[1].target, "/moved" + kSubPath.toUtf8());
        }
        // For these failures, the exception message in the log is followed directly by "..\r\n".
        // The two size-limit kinds are not checked for this ending.
        if (expected == "text:" + kVlessException && kind != "unbounded" && kind != "deflate")
            QVERIFY(env_->logText().contains(" Message: " + kVlessException.toUtf8() + "..\r\n"));
    }

    // Status 0 means nothing listens at that domain. The request counts are listed per server,
    // with the foreign server last.
    void fallOver_data() {
        QTest::addColumn<QList<int>>("statuses"); // domains 1-3; 0: nothing listens there
        QTest::addColumn<bool>("foreignKey");     // the key names a fourth, foreign server
        QTest::addColumn<QStringList>("allowedIPs");
        QTest::addColumn<int>("foreignStatus");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QList<int>>("requests"); // per server, the foreign one last
        const QStringList ips{"10.9.9.9"};
        // Domains are tried in order until one answers 200, so each server gets one request.
        QTest::newRow("500, 500, 200")
            << QList<int>{500, 500, 200} << false << ips << 0 << "list:3" << QList<int>{1, 1, 1, 0};
        // When every domain fails with a status, the last status is the result.
        QTest::newRow("three 500s") << QList<int>{500, 500, 500} << false << ips << 0
                                    << "status:500" << QList<int>{1, 1, 1, 0};
        QTest::newRow("first answers")
            << QList<int>{200, 500, 500} << false << ips << 0 << "list:3" << QList<int>{1, 0, 0, 0};
        // A 402 does not stop the walk; the next domain's 200 is used.
        QTest::newRow("402, then 200")
            << QList<int>{402, 200, 500} << false << ips << 0 << "list:3" << QList<int>{1, 1, 0, 0};
        QTest::newRow("first domain dead")
            << QList<int>{0, 200, 500} << false << ips << 0 << "list:3" << QList<int>{0, 1, 0, 0};
        // The last domain's failure decides the result: the exception, not the earlier 500s.
        QTest::newRow("last domain dead: no answer")
            << QList<int>{500, 500, 0} << false << ips << 0 << "text:" + kVlessException
            << QList<int>{1, 1, 0, 0};
        // With allowedIPs empty, checkIsOrvik accepts the foreign key. Its fetch walks the allowed
        // domains, and the foreign server is never asked.
        QTest::newRow("foreign key while allowedIPs is empty")
            << QList<int>{500, 500, 200} << true << QStringList{} << 200 << "list:3"
            << QList<int>{1, 1, 1, 0};
        // A foreign key is not walked across the domains. Its own address is asked once per
        // allowed domain, three times in all, and its last 500 is the result.
        QTest::newRow("foreign key: own address once per domain")
            << QList<int>{200, 200, 200} << true << ips << 500 << "status:500"
            << QList<int>{0, 0, 0, 3};
        QTest::newRow("foreign key: own address until 200")
            << QList<int>{200, 200, 200} << true << ips << 200 << "list:3"
            << QList<int>{0, 0, 0, 1};
    }
    void fallOver() {
        QFETCH(QList<int>, statuses);
        QFETCH(bool, foreignKey);
        QFETCH(QStringList, allowedIPs);
        QFETCH(int, foreignStatus);
        QFETCH(QString, result);
        QFETCH(QList<int>, requests);
        // The foreign server's status goes fourth, so index i matches servers_[i].
        const QList<int> statusesByServer = statuses + QList<int>{foreignStatus};
        QStringList domains;
        for (int i = 0; i < 4; ++i) {
            const int status = statusesByServer[i];
            servers_[i]->setHandler([status](const HttpRequest&) {
                return answer(status, status == 200 ? kSubscription : QByteArray("busy"));
            });
            const QString host = QStringLiteral("127.0.0.%1:%2").arg(i + 1);
            if (i < 3)
                domains << host.arg(status == 0 ? closedPort() : servers_[i]->port());
        }
        VpnKey::allowedDomains = domains;
        VpnKey::allowedIPs = allowedIPs;
        // A service key names the second domain; the walk still starts with the first.
        const QString access = (foreignKey ? servers_[3]->baseUrl(QStringLiteral("127.0.0.4"))
                                           : QStringLiteral("https://") + domains[1]) +
                               kSubPath;
        // The key counts as own unless it is foreign and allowedIPs is non-empty. This matches the
        // rows' expected counts.
        QCOMPARE(VpnKey::checkIsOrvik(access), !foreignKey || allowedIPs.isEmpty());

        const auto fetched = QCoro::waitFor(VpnKey::getVlessConnectionParams(nullptr, access));
        QCOMPARE(kindOf(fetched), result);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(servers_[i]->requests().size(), requests[i]);
            // Falling over changes only the host. Every request keeps the key's path and query.
            for (const HttpRequest& request : servers_[i]->requests())
                QCOMPARE(request.target, kSubPath.toUtf8()); // path and query kept
        }
    }

    void noAllowedDomainsOneRequest() {
        servers_[1]->setHandler([](const HttpRequest&) { return answer(500); });
        const QString access = servers_[1]->baseUrl(QStringLiteral("127.0.0.2")) + kSubPath;
        QCOMPARE(kindOf(QCoro::waitFor(VpnKey::getVlessConnectionParams(nullptr, access))),
                 QStringLiteral("status:500"));
        QCOMPARE(servers_[1]->requests().size(), 1);
    }

    // Each row gives the status and body of one answer to a dynamic key, with the expected kindOf
    // text.
    void dynamicOutline_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("result");
        const QByteArray json = ("{\"server\":\"10.0.0.7\",\"server_port\":8388,\"password\":\"" +
                                 kPassword + "\",\"method\":\"chacha20-ietf-poly1305\"}")
                                    .toUtf8();
        QTest::newRow("YAML") << 200 << outlineYaml() << "params";
        QTest::newRow("JSON") << 200 << json << "params";
        // The port must be an integer, not a string, in both JSON and YAML. Fractions and values
        // beyond the integer range are refused too.
        QTest::newRow("JSON, port in quotes")
            << 200 << QByteArray(json).replace("8388", "\"8388\"") << "text:" + kOutlineException;
        QTest::newRow("YAML, port in quotes")
            << 200 << outlineYaml().replace("8388", "'8388'") << "text:" + kOutlineException;
        QTest::newRow("port a fraction")
            << 200 << outlineYaml().replace("8388", "8388.0") << "text:" + kOutlineException;
        QTest::newRow("port beyond any integer")
            << 200 << outlineYaml().replace("8388", "99999999999") << "text:" + kOutlineException;
        // A password that parses as a number is refused, not converted to text.
        QTest::newRow("password a plain number")
            << 200 << outlineYaml().replace(kPassword.toUtf8(), "12345678")
            << "text:" + kOutlineException;
        QTest::newRow("method a mapping")
            << 200 << outlineYaml().replace("chacha20-ietf-poly1305", "{a: b}")
            << "text:" + kOutlineException;
        QTest::newRow("server missing")
            << 200 << outlineYaml().replace("server:", "host:") << "text:" + kOutlineException;
        QTest::newRow("a list") << 200 << QByteArray("[1, 2]") << "text:" + kOutlineException;
        QTest::newRow("empty 200") << 200 << QByteArray() << "text:" + kOutlineException;
        QTest::newRow("not YAML") << 200 << QByteArray("{a: [b") << "text:" + kOutlineException;
        // 404, 425 and 402 come back as statuses whatever the body holds. The 500 row below
        // instead expects the exception text.
        QTest::newRow("404 with a YAML body")
            << 404 << QByteArray("error: not found") << "status:404";
        QTest::newRow("425 with an empty body") << 425 << QByteArray() << "status:425";
        QTest::newRow("402 with a JSON body")
            << 402 << QByteArray("{\"error\":\"ended\"}") << "status:402";
        QTest::newRow("500 with a body that is not YAML")
            << 500 << QByteArray("{unclosed: [") << "text:" + kOutlineException;
        // Everything past the members is a YAML comment, which would not change the parse. Only
        // the size limit can refuse this body.
        QTest::newRow("body over the limit")
            << 200 << outlineYaml() + "# " + QByteArray(VpnKey::kOutlineAnswerMaxBytes, 'x')
            << "text:" + kOutlineException;
        // 60,000 open brackets test that nesting depth is limited rather than followed.
        QTest::newRow("deep flow nesting")
            << 200 << QByteArray(60000, '[') << "text:" + kOutlineException;
        QByteArray block;
        // Line i is indented i spaces, so each "k:" opens a mapping inside the one before it, 200
        // levels deep.
        for (int i = 0; i < 200; ++i)
            block += QByteArray(i, ' ') + "k:\n";
        QTest::newRow("deep block nesting") << 200 << block << "text:" + kOutlineException;
        // 3000 "- " on one line make 3000 nested sequences around a single scalar.
        QByteArray dashes = QByteArray("- ").repeated(3000) + "x\n";
        QTest::newRow("deep sequence nesting") << 200 << dashes << "text:" + kOutlineException;
        // Aliases are never expanded: a bomb beside the members costs nothing.
        QByteArray bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
        // The first line anchors a with nine x's. Line i then anchors l(i-1) as nine aliases of
        // the previous anchor. Fully expanded, l0 holds 81 scalars and l10 holds 9^12 =
        // 282,429,536,481. chopped(2) drops the last ", ".
        for (int i = 1; i < 12; ++i) {
            QByteArray row = QByteArray("*l") + QByteArray::number(i - 1) + ", ";
            if (i == 1)
                row = "*a, ";
            bomb += "l" + QByteArray::number(i - 1) + ": &l" + QByteArray::number(i - 1) + " [" +
                    row.repeated(9).chopped(2) + "]\n";
        }
        QTest::newRow("alias bomb beside the members") << 200 << outlineYaml() + bomb << "params";
        // The bomb comes first so its anchors exist before the method uses *l10. The method is
        // then a sequence, not a string, and is refused.
        QTest::newRow("alias bomb as the method")
            << 200 << bomb + QByteArray(outlineYaml()).replace("chacha20-ietf-poly1305", "*l10")
            << "text:" + kOutlineException;
        // A comment containing a quote and brackets, and a quoted string of brackets, count as no
        // nesting.
        QTest::newRow("comments and quotes")
            << 200
            << "# it's ok [[[[\n" + outlineYaml() + "note: \"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"\n"
            << "params";
    }
    void dynamicOutline() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, result);
        test::HttpTestServer& server = *servers_[0];
        server.setHandler([&](const HttpRequest&) { return answer(status, body); });
        // The key uses the ssconf scheme with a fragment. The fragment must not be sent, as the
        // target check below shows.
        const QString access = QStringLiteral("ssconf://127.0.0.1:%1").arg(server.port()) +
                               kDynPath + QStringLiteral("#My%20key");

        const auto fetched = QCoro::waitFor(VpnKey::getOutlineDynamicConnectionParams(access));
        QCOMPARE(kindOf(fetched), result);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests()[0].target, kDynPath.toUtf8());
        QCOMPARE(server.requests()[0].headers.value("accept"), QByteArray("application/json"));
        const QString log = QString::fromUtf8(env_->logText());
        // The log names the address as https, so the ssconf key is fetched over HTTPS.
        QVERIFY(log.contains(QStringLiteral(" Message: https://127.0.0.1:%1 reponse code: %2.\r\n")
                                 .arg(server.port())
                                 .arg(status)));
        if (result.startsWith(QLatin1String("status:")))
            QVERIFY(log.contains(
                QStringLiteral(" Message: Error get dynamic outline params: status code %1.\r\n")
                    .arg(status)));
        if (result.startsWith(QLatin1String("text:")))
            QVERIFY(log.contains(" Message: " + kOutlineException + " "));
        if (result == QLatin1String("params")) {
            // The parsed method, password, server and port must equal those in outlineYaml() and
            // the JSON row.
            const auto params = std::get<OutlineConnectionParams>(fetched);
            QCOMPARE(params,
                     (OutlineConnectionParams{QStringLiteral("chacha20-ietf-poly1305"), kPassword,
                                              QStringLiteral("10.0.0.7"), 8388}));
        }
    }

    void dynamicOutlineRefusals() {
        // Without "ssconf://" nothing is requested.
        const QString https = servers_[0]->baseUrl() + kDynPath;
        // A key without the ssconf scheme is refused with this text before any request is made.
        QCOMPARE(kindOf(QCoro::waitFor(VpnKey::getOutlineDynamicConnectionParams(https))),
                 QStringLiteral("text:Invalid key: \"ssconf://\" not found"));
        QVERIFY(servers_[0]->requests().isEmpty());
        QVERIFY(env_->logText().contains(" Message: Invalid key: \"ssconf://\" not found.\r\n"));

        // A dynamic key whose port has nothing listening yields the exception text.
        const QString dead = QStringLiteral("ssconf://127.0.0.1:%1").arg(closedPort()) + kDynPath;
        QCOMPARE(kindOf(QCoro::waitFor(VpnKey::getOutlineDynamicConnectionParams(dead))),
                 "text:" + kOutlineException);
        QVERIFY(env_->logText().contains(" Message: " + kOutlineException.toUtf8() + "..\r\n"));
    }

    // The walk is shared with subscriptions; each answer is logged with the key's own host.
    void dynamicOutlineFallOver() {
        // The first domain answers 500 and the second answers 200. The third keeps init()'s
        // default but must never be asked.
        servers_[0]->setHandler([](const HttpRequest&) { return answer(500, "busy: yes"); });
        servers_[1]->setHandler([](const HttpRequest&) { return answer(200, outlineYaml()); });
        VpnKey::allowedDomains = {QStringLiteral("127.0.0.1:%1").arg(servers_[0]->port()),
                                  QStringLiteral("127.0.0.2:%1").arg(servers_[1]->port()),
                                  QStringLiteral("127.0.0.3:%1").arg(servers_[2]->port())};
        VpnKey::allowedIPs = {QStringLiteral("10.0.0.7")};
        // The key's own host is the third domain, but the walk starts at the first. Both answers
        // are logged under this host, though they come from the first two servers.
        const QString ownHost = QStringLiteral("127.0.0.3:%1").arg(servers_[2]->port());
        const QString access = "ssconf://" + ownHost + kDynPath;
        const auto fetched = QCoro::waitFor(VpnKey::getOutlineDynamicConnectionParams(access));
        QCOMPARE(kindOf(fetched), QStringLiteral("params"));
        QCOMPARE(servers_[0]->requests().size(), 1);
        QCOMPARE(servers_[1]->requests().size(), 1);
        QCOMPARE(servers_[2]->requests().size(), 0);
        const QString log = QString::fromUtf8(env_->logText());
        QCOMPARE(log.count(" Message: https://" + ownHost + " reponse code: 500.\r\n"), 1);
        QCOMPARE(log.count(" Message: https://" + ownHost + " reponse code: 200.\r\n"), 1);
    }

    // Each row gives the key kind, the answer and whether validate must accept the key.
    void validate_data() {
        QTest::addColumn<QString>("kind"); // "sub" or "dyn"
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("valid");
        QTest::newRow("subscription") << "sub" << 200 << kSubscription << true;
        QTest::newRow("empty subscription") << "sub" << 200 << QByteArray() << false;
        QTest::newRow("ended subscription") << "sub" << 402 << kSubscription << false;
        QTest::newRow("dynamic key") << "dyn" << 200 << outlineYaml() << true;
        QTest::newRow("dynamic key being generated") << "dyn" << 425 << QByteArray() << false;
        QTest::newRow("dynamic key, bad answer") << "dyn" << 200 << QByteArray("[") << false;
    }
    void validate() {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, valid);
        servers_[0]->setHandler([&](const HttpRequest&) { return answer(status, body); });
        const QString access =
            kind == "sub"
                ? servers_[0]->baseUrl() + kSubPath
                : QStringLiteral("ssconf://127.0.0.1:%1").arg(servers_[0]->port()) + kDynPath;
        // Validation makes exactly one request and accepts only a usable answer.
        QCOMPARE(QCoro::waitFor(VpnKey::validate(access)), valid);
        QCOMPARE(servers_[0]->requests().size(), 1);
    }

    // Mutated subscriptions and Outline answers with assorted statuses: every result is one of
    // the three kinds, and for a status other than 200 it is that status.
    void mutatedAnswers() {
        // A fixed seed makes every run replay the same 120 rounds.
        std::mt19937 random(424242);
        // 200 is drawn four times in six, so most rounds reach parsing.
        const QList<int> statuses{200, 200, 200, 200, 402, 500};
        // QByteArrayLiteral takes its size from the literal, so the embedded NUL byte is one of
        // the noise bytes.
        const QByteArray noise = QByteArrayLiteral("=-_+/\r\n\x00\xff%[]{}:&\"'*!#");
        // One to five edits, stopping early if the body becomes empty. Each edit overwrites a byte
        // with noise, removes 1 to 8 bytes, inserts up to 16 bytes copied from elsewhere in the
        // body, or truncates at a random point.
        auto mutate = [&](QByteArray body) {
            const int edits = 1 + int(random() % 5);
            for (int e = 0; e < edits && !body.isEmpty(); ++e) {
                const int at = int(random() % body.size());
                switch (random() % 4) {
                case 0:
                    body[at] = noise[int(random() % noise.size())];
                    break;
                case 1:
                    body.remove(at, 1 + int(random() % 8));
                    break;
                case 2:
                    body.insert(at, body.mid(int(random() % body.size()), 16));
                    break;
                default:
                    body.truncate(at);
                }
            }
            return body;
        };
        test::HttpTestServer& server = *servers_[0];
        int status = 200;
        QByteArray body;
        // The handler reads status and body by reference, so each round's values are set before
        // its fetch starts.
        server.setHandler([&](const HttpRequest&) { return answer(status, body); });
        const QString subscription = server.baseUrl() + kSubPath;
        const QString dynamic =
            QStringLiteral("ssconf://127.0.0.1:%1").arg(server.port()) + kDynPath;
        // A JSON answer with an extra nested member next to the four that are parsed.
        const QByteArray json = "{\"server\":\"10.0.0.7\",\"server_port\":8388,\"password\":\"x\","
                                "\"method\":\"chacha20-ietf-poly1305\",\"extra\":[1,{\"a\":[2]}]}";
        for (int round = 0; round < 120; ++round) {
            status = statuses[int(random() % statuses.size())];
            // Even rounds mutate the subscription. Odd rounds alternate between YAML (round % 4 ==
            // 1) and JSON for the dynamic key.
            if (round % 2 == 0) {
                body = mutate(kSubscription);
                const auto result =
                    QCoro::waitFor(VpnKey::getVlessConnectionParams(nullptr, subscription));
                const QString got = kindOf(result);
                // For a subscription, any status other than 200 must come back exactly.
                if (status != 200)
                    QCOMPARE(got, QStringLiteral("status:%1").arg(status));
                else
                    QVERIFY2(got.startsWith("list:") || got == "text:" + kVlessParse ||
                                 got == "text:" + kVlessEmpty,
                             qPrintable(got));
            } else {
                body = mutate(round % 4 == 1 ? outlineYaml() : json);
                const auto result =
                    QCoro::waitFor(VpnKey::getOutlineDynamicConnectionParams(dynamic));
                const QString got = kindOf(result);
                // An Outline answer may give its status or the exception text for a non-200, but
                // never params.
                QVERIFY2(got == QStringLiteral("status:%1").arg(status) || got == "params" ||
                             got == "text:" + kOutlineException,
                         qPrintable(got));
                if (status != 200)
                    QVERIFY(got != "params");
            }
        }
    }

private:
    // Owned for the whole test run. The servers keep a raw pointer to this CA.
    std::unique_ptr<test::TestCa> ca_;
    std::vector<std::unique_ptr<test::HttpTestServer>> servers_;
    // Rebuilt in init() and reset in cleanup(), so each test and row has its own log and config.
    std::unique_ptr<test::TestEnv> env_;
};

// Runs the tests under a core application without a GUI. The moc include supplies the meta-object
// code for the Q_OBJECT class in this file.
QTEST_GUILESS_MAIN(TestKeyFetch)
#include "test_key_fetch.moc"
