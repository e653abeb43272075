// The backend client against local HTTPS servers on three loopback addresses: fall-over, wire
// format and log lines.
#include "backend/api.h"
#include "ground/bounded_json.h"
#include "ground/config.h"
#include "http_test_server.h"
#include "log_lines.h"
#include "test_ca.h"
#include "test_env.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSet>
#include <QTcpServer>
#include <QTest>
#include <memory>

using namespace orvik;
using namespace orvik::test;

namespace {

// What one base URL does: answer with a status, refuse the connection, or fail TLS.
constexpr int kRefuse = -1;
// Marks a slot whose server signs with the second CA. Only ca_ is trusted in each test's config,
// so that server's TLS handshake fails.
constexpr int kUntrusted = -2;
// Value of the status column meaning the call gives no answer at all. It shares -1 with kRefuse,
// but the two are never compared with each other.
constexpr int kNone = -1;

// Behaviour i of a Backend listens on kAddresses[i], so a Backend takes at most three behaviours,
// one per address.
const QStringList kAddresses{"127.0.0.1", "127.0.0.2", "127.0.0.3"};

// Gets a port the system hands out for port 0, then closes the listener. An HTTPS request to that
// port then has nothing listening and its connection is refused.
quint16 closedPort(const QString& address) {
    QTcpServer probe;
    probe.listen(QHostAddress(address), 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Three base URLs, each on its own loopback address.
class Backend {
public:
    // Builds one slot per behaviour, in order. A non-negative behaviour is the HTTP status that
    // slot answers with. kRefuse gets no server, and kUntrusted gets a server signed by the
    // untrusted CA.
    Backend(const TestCa& ca, const TestCa& untrusted, const QList<int>& behaviours) {
        for (int i = 0; i < behaviours.size(); ++i) {
            const QString address = kAddresses[i];
            const int behaviour = behaviours[i];
            if (behaviour == kRefuse) {
                // A null entry keeps servers_ aligned with urls, so index i in hits() and server()
                // still names the i-th base URL.
                servers_.push_back(nullptr);
                // The URL points at a port nothing listens on, so the client sees a connection
                // failure rather than an HTTP status.
                urls << QStringLiteral("https://%1:%2/api/").arg(address).arg(closedPort(address));
                continue;
            }
            // With kUntrusted the server presents the untrusted CA's certificate. Its handler
            // status is then -2, but the handshake fails before any answer is read.
            auto server =
                std::make_unique<HttpTestServer>(behaviour == kUntrusted ? &untrusted : &ca);
            server->listen(address);
            // behaviour and i are captured by value because the loop variables are gone by the
            // time the handler runs.
            server->setHandler([behaviour, i](const HttpRequest&) {
                HttpResponse response;
                response.status = behaviour;
                response.headers << std::pair<QByteArray, QByteArray>("Content-Type",
                                                                      "application/json");
                // The body names the answering slot. For example, behaviour 500 at index 0 gives
                // {"status":500,"server":0}, and the tests read "server" to see who answered.
                response.body = "{\"status\":" + QByteArray::number(behaviour) +
                                ",\"server\":" + QByteArray::number(i) + "}";
                return response;
            });
            // Every base URL ends in "/api/", so the operation paths land under /api/, as
            // wireFormat expects.
            urls << server->baseUrl(address) + QStringLiteral("/api/");
            servers_.push_back(std::move(server));
        }
    }

    // Request counts per slot, in slot order; a refused slot always counts 0. For example,
    // {kRefuse, 200, 200} after one version call gives {0, 1, 0}.
    QList<int> hits() const {
        QList<int> counts;
        for (const auto& server : servers_)
            counts << (server ? static_cast<int>(server->requests().size()) : 0);
        return counts;
    }
    // Gives null for a refused slot, so callers only ask for indexes that hold a server.
    HttpTestServer* server(int index) const { return servers_[index].get(); }

    // Same order as the behaviours; the tests copy it into Api::baseUrls, where the first entry is
    // the main URL and the rest are reserves.
    QStringList urls;

private:
    // Owns the servers, so they stop listening when the Backend goes out of scope at the end of
    // each test.
    std::vector<std::unique_ptr<HttpTestServer>> servers_;
};

// Runs one API operation by name and blocks on QCoro::waitFor until its task ends. An empty
// optional means no base URL gave an answer.
std::optional<ApiResponse> call(Api& api, const QString& operation) {
    if (operation == "getVersion")
        return QCoro::waitFor(api.getVersion());
    if (operation == "getAllowedDomain")
        return QCoro::waitFor(api.getAllowedDomain());
    if (operation == "getAllowedSni")
        return QCoro::waitFor(api.getAllowedSni());
    if (operation == "getQrConnect")
        return QCoro::waitFor(api.getQrConnect(QStringLiteral("abc")));
    // Any name not matched above runs newQrConnect. Both qr operations get the same argument
    // "abc", which wireFormat expects as qr_sec.
    return QCoro::waitFor(api.newQrConnect(QStringLiteral("abc")));
}

} // namespace

class TestApi : public QObject {
    Q_OBJECT
private:
    // Signs the servers the client is told to trust through trustInConfig.
    std::unique_ptr<TestCa> ca_;
    // Issues certificates for the same names as ca_ but is never trusted, so TLS to its servers
    // fails.
    std::unique_ptr<TestCa> untrusted_;

private slots:
    // Both CAs are made once for all test functions. A failure to make either stops the run with
    // the CA's own error text.
    void initTestCase() {
        ca_ = std::make_unique<TestCa>(QStringList{"localhost", "127.0.0.2", "127.0.0.3"});
        untrusted_ = std::make_unique<TestCa>(QStringList{"localhost", "127.0.0.2", "127.0.0.3"});
        QVERIFY2(ca_->ok(), qPrintable(ca_->error()));
        QVERIFY2(untrusted_->ok(), qPrintable(untrusted_->error()));
    }

    // Clears the log before each test function, so logMessages() and logText() only hold lines
    // from that function.
    void init() { Log::reset(); }

    // The rows set out the rules for which answer is returned. For version, domain and SNI calls,
    // any HTTP status (500, 404) is returned and the reserves are not asked; only refused
    // connections and TLS failures move on. For getQrConnect, 404 and 500 move on while 425 and
    // 200 stop. For newQrConnect, 425 moves on. When the last URL tried fails to connect, there is
    // no answer even if an earlier one gave a status.
    void fallOver_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QList<int>>("servers");
        QTest::addColumn<int>("status");     // of the returned answer; kNone: no answer
        QTest::addColumn<int>("answeredBy"); // index of the server whose answer is returned
        QTest::addColumn<QList<int>>("hits");

        // With all three refused, no server exists, so the hits are all zero and the status column
        // is kNone.
        const QList<int> allRefuse{kRefuse, kRefuse, kRefuse};
        QTest::newRow("version: main 500 is returned, reserves untouched")
            << "getVersion" << QList<int>{500, 200, 200} << 500 << 0 << QList<int>{1, 0, 0};
        QTest::newRow("version: main refused, first reserve answers")
            << "getVersion" << QList<int>{kRefuse, 200, 200} << 200 << 1 << QList<int>{0, 1, 0};
        QTest::newRow("version: main TLS fails, first reserve answers")
            << "getVersion" << QList<int>{kUntrusted, 200, 200} << 200 << 1 << QList<int>{0, 1, 0};
        QTest::newRow("domains: main 404 is returned")
            << "getAllowedDomain" << QList<int>{404, 200, 200} << 404 << 0 << QList<int>{1, 0, 0};
        QTest::newRow("snis: two refused, second reserve answers")
            << "getAllowedSni" << QList<int>{kRefuse, kRefuse, 200} << 200 << 2
            << QList<int>{0, 0, 1};
        // One row per operation: every operation gives no answer when every base URL is refused.
        for (const char* operation :
             {"getVersion", "getAllowedDomain", "getAllowedSni", "getQrConnect", "newQrConnect"})
            QTest::addRow("%s: all refused gives none", operation)
                << operation << allRefuse << kNone << 0 << QList<int>{0, 0, 0};
        // The 404 from the main URL is passed over, and the first reserve's 425 ends the call, so
        // the last server is never asked.
        QTest::newRow("qr get: 404 then 425, the 425 is returned")
            << "getQrConnect" << QList<int>{404, 425, 200} << 425 << 1 << QList<int>{1, 1, 0};
        QTest::newRow("qr get: main 200 ends at once")
            << "getQrConnect" << QList<int>{200, 200, 200} << 200 << 0 << QList<int>{1, 0, 0};
        QTest::newRow("qr get: 500 three times, the third is returned")
            << "getQrConnect" << QList<int>{500, 500, 500} << 500 << 2 << QList<int>{1, 1, 1};
        // The main URL's 500 is not kept as a fallback: when both reserves refuse, the call gives
        // none. The answeredBy value 0 goes unread because status is kNone.
        QTest::newRow("qr get: 500 then two refused gives none")
            << "getQrConnect" << QList<int>{500, kRefuse, kRefuse} << kNone << 0
            << QList<int>{1, 0, 0};
        // When every URL gives a status that moves on, the last one's answer is returned, here
        // from index 2.
        QTest::newRow("qr new: 425 three times, the third is returned")
            << "newQrConnect" << QList<int>{425, 425, 425} << 425 << 2 << QList<int>{1, 1, 1};
        QTest::newRow("qr new: 425 then 200")
            << "newQrConnect" << QList<int>{425, 200, 425} << 200 << 1 << QList<int>{1, 1, 0};
    }
    void fallOver() {
        QFETCH(QString, operation);
        QFETCH(QList<int>, servers);
        QFETCH(int, status);
        QFETCH(int, answeredBy);
        QFETCH(QList<int>, hits);
        TestEnv env;
        // Only ca_ becomes trusted. This is what makes kUntrusted slots fail TLS while the other
        // slots pass.
        ca_->trustInConfig();
        Backend backend(*ca_, *untrusted_, servers);
        Api api;
        api.baseUrls = backend.urls;

        const auto response = call(api, operation);
        // Hits are checked before the result, so rows that expect no answer still prove which
        // servers were asked.
        QCOMPARE(backend.hits(), hits);
        if (status == kNone) {
            QVERIFY(!response);
            return;
        }
        QVERIFY(response);
        QCOMPARE(response->statusCode, status);
        // -1 is the fallback when the body has no "server" member, which would not match any
        // index.
        QCOMPARE(response->data.value("server", -1), answeredBy);
    }

    // A main base URL that takes the connection but never gives a whole answer: the next one
    // is asked within the limits, so the version check and the other calls never stall.
    void stalledHostIsLeftBehind_data() {
        QTest::addColumn<QString>("kind");
        // The server takes the connection and its response is set to hang, so the body is never
        // finished.
        QTest::newRow("accepts and stays silent") << "hang";
        // The body is sent one byte every 100 ms.
        QTest::newRow("trickles its body a byte at a time") << "trickle";
        // The 100,000-byte pad below is sent at once, far past the 4096-byte body limit set in the
        // test.
        QTest::newRow("body over the limit") << "huge";
    }
    void stalledHostIsLeftBehind() {
        QFETCH(QString, kind);
        TestEnv env;
        ca_->trustInConfig();
        // These limits are small so the stalled main URL is given up within seconds. The 4096-byte
        // cap is what the "huge" row exceeds.
        Config::set("apiTimeoutMs", 1000);
        Config::set("apiDeadlineMs", 2000);
        Config::set("apiMaxBodyBytes", 4096);
        Backend backend(*ca_, *untrusted_, {200, 200, 200});
        // Replaces only slot 0's handler. Slots 1 and 2 keep the Backend handler that answers 200
        // with their index.
        backend.server(0)->setHandler([kind](const HttpRequest&) {
            HttpResponse response;
            response.headers << std::pair<QByteArray, QByteArray>("Content-Type",
                                                                  "application/json");
            // At one byte per 100 ms this body would take about 10,000 seconds to trickle, so only
            // the client's time limits can end that row.
            response.body = "{\"server\":0,\"pad\":\"" + QByteArray(100'000, 'x') + "\"}";
            response.hang = kind == "hang";
            if (kind == "trickle") {
                response.chunkSize = 1;
                response.chunkIntervalMs = 100;
            }
            return response;
        });
        Api api;
        api.baseUrls = backend.urls;
        QElapsedTimer clock;
        clock.start();
        const auto response = call(api, "getVersion");
        // Ten seconds is well above the 1 s and 2 s limits set above, but far below the time a
        // trickled body would need.
        QVERIFY(clock.elapsed() < 10'000);
        QVERIFY(response);
        QCOMPARE(response->data.value("server", -1), 1);
        // {1, 1, 0}: the stalled main URL was asked once, the first reserve answered, and the
        // second reserve was never reached.
        QCOMPARE(backend.hits(), (QList<int>{1, 1, 0}));
        // Leaving the stalled URL writes exactly one version error line, the same line a refused
        // URL writes in versionLogLines.
        QCOMPARE(logMessages().filter("Get version error: ").size(), 1);
    }

    // Each operation has its own path under the base URL. The version call sends
    // apiVersionSecretCode, the domain and SNI calls send apiSecretCode, and both qr calls send
    // apiQrSecretCode along with qr_sec.
    void wireFormat_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("version") << "getVersion" << QByteArray("/api/actual_app_version/")
                                 << QByteArray(R"({"secret_code":"V3rs!on-code"})");
        QTest::newRow("domains") << "getAllowedDomain" << QByteArray("/api/get_allowed_domain/")
                                 << QByteArray(R"({"secret_code":"Shared-code"})");
        QTest::newRow("snis") << "getAllowedSni" << QByteArray("/api/get_allowed_sni/")
                              << QByteArray(R"({"secret_code":"Shared-code"})");
        QTest::newRow("qr get") << "getQrConnect" << QByteArray("/api/get_qr_connect/")
                                << QByteArray(R"({"qr_sec":"abc","secret_code":"qr-code"})");
        QTest::newRow("qr new") << "newQrConnect" << QByteArray("/api/new_qr_connect/")
                                << QByteArray(R"({"qr_sec":"abc","secret_code":"qr-code"})");
    }
    void wireFormat() {
        QFETCH(QString, operation);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        TestEnv env;
        ca_->trustInConfig();
        // Three different codes, so each row shows which config key its operation reads.
        Config::set("apiQrSecretCode", "qr-code");
        Config::set("apiVersionSecretCode", "V3rs!on-code");
        Config::set("apiSecretCode", "Shared-code");
        Backend backend(*ca_, *untrusted_, {200});
        Api api;
        api.baseUrls = backend.urls;
        QVERIFY(call(api, operation));
        // QList::value gives a default HttpRequest if nothing arrived, so the comparisons below
        // fail instead of reading out of range.
        const HttpRequest request = backend.server(0)->requests().value(0);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, target);
        QCOMPARE(request.body, body);
        QCOMPARE(request.headers.value("accept"), QByteArray("application/json"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    }

    void operationUrl_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");
        // The base's trailing slash and the operation's leading slash join into a single slash.
        QTest::newRow("slash on both sides") << "https://h.example/api/"
                                             << "https://h.example/api/get_allowed_sni/";
        // A base without the trailing slash gets one added, giving the same URL as the row above.
        QTest::newRow("no slash at the end of the base")
            << "https://h.example/api"
            << "https://h.example/api/get_allowed_sni/";
    }
    void operationUrl() {
        QFETCH(QString, base);
        QFETCH(QString, expected);
        QCOMPARE(Api::operationUrl(base, QStringLiteral("/get_allowed_sni/")).toString(), expected);
    }

    // Decoding depends on the Content-Type header, not on how the body looks.
    void bodiesDecodeByContentType_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("isObject");
        QTest::addColumn<QString>("text");
        // The charset parameter does not stop JSON decoding, and text() gives the compact form,
        // dropping the space after the comma.
        QTest::newRow("json") << QByteArray("application/json; charset=utf-8")
                              << QByteArray(R"({"b":1, "a":[2]})") << true << R"({"b":1,"a":[2]})";
        // Valid JSON under text/plain is not parsed, so data is not an object and the text is
        // unchanged.
        QTest::newRow("plain text stays text")
            << QByteArray("text/plain") << QByteArray(R"({"b":1})") << false << R"({"b":1})";
        QTest::newRow("broken json stays text")
            << QByteArray("application/json") << QByteArray("{nope") << false << "{nope";
        // An empty JSON body is not an object, and its text is empty.
        QTest::newRow("empty body")
            << QByteArray("application/json") << QByteArray() << false << "";
    }
    void bodiesDecodeByContentType() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, isObject);
        QFETCH(QString, text);
        TestEnv env;
        ca_->trustInConfig();
        HttpTestServer server(ca_.get());
        QVERIFY(server.listen());
        // Capturing contentType and body by reference works because waitFor below finishes before
        // this function returns.
        server.setHandler([&](const HttpRequest&) {
            HttpResponse response;
            response.headers << std::pair<QByteArray, QByteArray>("Content-Type", contentType);
            response.body = body;
            return response;
        });
        Api api;
        api.baseUrls = QStringList{server.baseUrl() + "/api/"};
        const auto response = QCoro::waitFor(api.getAllowedSni());
        QVERIFY(response);
        QCOMPARE(response->data.is_object(), isObject);
        QCOMPARE(response->text(), text);
    }

    // Answers nested far deeper than any the service sends (within the body limit) are kept
    // as text and logged cut from their bytes: nothing recurses over them. One that parses is
    // logged whole in compact form.
    void deepAnswersAreNotParsed_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("isObject");
        // Far beyond kMaxJsonDepth, yet every body built here stays under the 1 << 20 byte limit
        // set in the test. The largest body, the objects row, is 300,001 bytes.
        const int deep = 100000;
        QTest::newRow("arrays 100000 deep")
            << QByteArray(deep, '[') + QByteArray(deep, ']') << false;
        QByteArray objects;
        // 50,000 openings of {"a": followed by 1 and 50,000 closing braces, giving 50,000 levels
        // of objects.
        for (int i = 0; i < deep / 2; ++i)
            objects += "{\"a\":";
        objects += "1" + QByteArray(deep / 2, '}');
        QTest::newRow("objects 50000 deep") << objects << false;
        QTest::newRow("a link 100000 deep")
            << R"({"windows_version":"9","windows_link":)" + QByteArray(deep, '[') +
                   QByteArray(deep, ']') + "}"
            << false;
        // The brackets sit inside a string value, so the depth is one and the body parses as an
        // object.
        QTest::newRow("brackets inside a text are not nesting")
            << "{\"windows_version\":\"" + QByteArray(deep, '[') + "\"}" << true;
        // Exactly kMaxJsonDepth levels is still parsed. It is an array, so data is neither an
        // object nor a string.
        QTest::newRow("nesting as deep as allowed")
            << QByteArray(kMaxJsonDepth, '[') + QByteArray(kMaxJsonDepth, ']') << false;
    }
    void deepAnswersAreNotParsed() {
        QFETCH(QByteArray, body);
        QFETCH(bool, isObject);
        TestEnv env;
        ca_->trustInConfig();
        // The service's limits: every body here is under the size limit.
        Config::set("apiTimeoutMs", 15000);
        Config::set("apiDeadlineMs", 30000);
        // Big enough that no row is refused for size; only depth decides whether a body is parsed.
        Config::set("apiMaxBodyBytes", 1 << 20);
        HttpTestServer server(ca_.get());
        QVERIFY(server.listen());
        server.setHandler([&](const HttpRequest&) {
            HttpResponse response;
            response.headers << std::pair<QByteArray, QByteArray>("Content-Type",
                                                                  "application/json");
            response.body = body;
            return response;
        });
        Api api;
        api.baseUrls = QStringList{server.baseUrl() + "/api/"};
        const auto response = QCoro::waitFor(api.getVersion());
        QVERIFY2(response, qPrintable(logMessages().join(QLatin1Char('\n'))));
        QCOMPARE(response->data.is_object(), isObject);
        // Uses the same depth check the rows rely on: a body deeper than kMaxJsonDepth is kept as
        // a string, otherwise it is parsed.
        const bool parsed = !jsonDeeperThan(body.toStdString(), kMaxJsonDepth);
        QCOMPARE(response->data.is_string(), !parsed && !isObject);
        const QStringList lines = logMessages();
        // Two lines: the status-code line, then the response line.
        QCOMPARE(lines.size(), 2);
        // Every row, parsed or not, begins its logged answer with the first 100 bytes of the body.
        QVERIFY(lines[1].startsWith("Response getting version: " + body.left(100)));
        if (parsed) {
            // A body that parses is logged whole, even 100,000 characters of a string. None of
            // these parsed bodies has whitespace, so the compact form equals the body.
            QCOMPARE(lines[1], "Response getting version: " + QString::fromUtf8(body) + ".");
            QCOMPARE(response->logText(true), QString::fromUtf8(body));
            return;
        }
        // An unparsed deep body is cut. The 100 extra characters leave room for the line's prefix
        // and final dot.
        QVERIFY2(lines[1].size() < kLogAnswerMost + 100,
                 qPrintable(QString::number(lines[1].size())));
        // The qr-connect line (the key withheld) is cut the same way.
        QVERIFY(response->logText(true).size() < kLogAnswerMost + 100);
    }

    // A list of texts read from an answer: the texts before a fault stay, the fault is named.
    void listsOfTexts_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("refuseNonText");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("fault");
        // "kept" is the list's starting entry; every row expects it to stay first, so appendTexts
        // only appends.
        const QStringList ab{"kept", "a", "b"};
        QTest::newRow("texts") << QByteArray(R"({"l":["a","b"]})") << true << ab << QString();
        QTest::newRow("empty list")
            << QByteArray(R"({"l":[]})") << true << QStringList{"kept"} << QString();
        // In skip mode, numbers, null and objects are dropped and the texts on either side are
        // kept in order.
        QTest::newRow("non-texts skipped")
            << QByteArray(R"({"l":["a",1,null,{"x":"y"},"b"]})") << false << ab << QString();
        // In refuse mode the throw comes at the 7, after "a" and "b" are appended; "c" is never
        // reached. The message quotes the member name and the element.
        QTest::newRow("non-text refused after the texts before it")
            << QByteArray(R"({"l":["a","b",7,"c"]})") << true << ab
            << R"(an element of "l" is not a text: 7)";
        // These three rows use skip mode and still throw, so a wrong answer shape is refused in
        // either mode.
        QTest::newRow("no object") << QByteArray(R"(["a"])") << false << QStringList{"kept"}
                                   << "the answer is not a JSON object";
        QTest::newRow("no member")
            << QByteArray(R"({"m":["a"]})") << false << QStringList{"kept"} << R"(no member "l")";
        QTest::newRow("no list") << QByteArray(R"({"l":"a"})") << false << QStringList{"kept"}
                                 << R"(member "l" is not a list)";
    }
    void listsOfTexts() {
        QFETCH(QByteArray, body);
        QFETCH(bool, refuseNonText);
        QFETCH(QStringList, texts);
        QFETCH(QString, fault);
        const ApiResponse response =
            ApiResponse::fromBody(200, QByteArrayLiteral("application/json"), body);
        // Starts non-empty so every row can show whether entries were added and that earlier ones
        // are kept.
        QStringList target{"kept"};
        QString thrown;
        try {
            response.appendTexts("l", target,
                                 refuseNonText ? ApiResponse::NonText::refuse
                                               : ApiResponse::NonText::skip);
        } catch (const std::runtime_error& error) {
            thrown = QString::fromUtf8(error.what());
        }
        QCOMPARE(target, texts);
        // An empty thrown text means appendTexts did not throw.
        QCOMPARE(thrown, fault);
    }

    // The answer's text in the log: a parsed JSON object in compact form, whole; other parsed
    // JSON as its text; only a body that was not parsed (not JSON, or under another content
    // type) is logged as its bytes, cut.
    void answerLogText_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logged");
        // Longer than the log cut, so it tells whole logging apart from cut logging.
        const QByteArray longText(5000, 'x');
        QTest::newRow("object, compacted")
            << QByteArray("application/json")
            << QByteArray(R"({ "windows_version" : "1.2.4",  "windows_link": null })")
            << R"({"windows_version":"1.2.4","windows_link":null})";
        // A parsed object is never cut, however long.
        QTest::newRow("object longer than the cut, whole")
            << QByteArray("application/json") << "{\"a\": \"" + longText + "\"}"
            << QString::fromUtf8("{\"a\":\"" + longText + "\"}");
        // Non-ASCII characters are logged as themselves, not as escapes.
        QTest::newRow("non-ASCII object")
            << QByteArray("application/json") << QByteArray(R"({"n": "Дания"})")
            << QString::fromUtf8(R"({"n":"Дания"})");
        // A parsed array keeps its original spacing, so the log shows the body's text rather than
        // a compact form.
        QTest::newRow("array as its text")
            << QByteArray("application/json") << QByteArray("[1, 2]") << "[1, 2]";
        QTest::newRow("text as it came")
            << QByteArray("text/plain") << QByteArray(R"({ "a" : 1 })") << R"({ "a" : 1 })";
        // Unparsed text is cut with the same cutForLog the client uses.
        QTest::newRow("long text cut")
            << QByteArray("text/html") << longText << cutForLog(QString::fromUtf8(longText));
        QTest::newRow("broken JSON cut") << QByteArray("application/json") << "{" + longText
                                         << cutForLog(QString::fromUtf8("{" + longText));
    }
    void answerLogText() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        TestEnv env;
        ca_->trustInConfig();
        HttpTestServer server(ca_.get());
        QVERIFY(server.listen());
        server.setHandler([&](const HttpRequest&) {
            HttpResponse response;
            response.headers << std::pair<QByteArray, QByteArray>("Content-Type", contentType);
            response.body = body;
            return response;
        });
        Api api;
        api.baseUrls = QStringList{server.baseUrl() + "/api/"};
        QVERIFY(QCoro::waitFor(api.getVersion()));
        const QStringList lines = logMessages();
        // The first line is the status-code line; only the response line is checked here.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[1], "Response getting version: " + logged + ".");
    }

    // With the main URL refused, the version call writes its error line, then the status and
    // response lines of the reserve that answered.
    void versionLogLines() {
        TestEnv env;
        ca_->trustInConfig();
        Backend backend(*ca_, *untrusted_, {kRefuse, 200, 200});
        Api api;
        api.baseUrls = backend.urls;
        QVERIFY(QCoro::waitFor(api.getVersion()));
        const QStringList lines = logMessages();
        QCOMPARE(lines.size(), 3);
        // Only the start and the two closing dots are checked, because the error's own wording
        // comes from the network layer.
        QVERIFY2(lines[0].startsWith("Get version error: ") && lines[0].endsWith(".."),
                 qPrintable(lines[0]));
        QCOMPARE(lines[1], QStringLiteral("Response getting version statuc code: 200."));
        QCOMPARE(lines[2],
                 QStringLiteral(R"(Response getting version: {"status":200,"server":1}.)"));
    }

    void qrLogLinesNeverCarryTheKey_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("logged");
        // key_value is dropped from the logged answer while the other members stay, in compact
        // form.
        QTest::newRow("json") << QByteArray("application/json")
                              << R"(Response getting qr-connect: {"key_name":"Phone key","x":1}.)";
        // The same line is expected under text/plain, so the qr log drops the key even when the
        // body is not taken as JSON.
        QTest::newRow("json sent as text")
            << QByteArray("text/plain")
            << R"(Response getting qr-connect: {"key_name":"Phone key","x":1}.)";
    }
    void qrLogLinesNeverCarryTheKey() {
        QFETCH(QByteArray, contentType);
        QFETCH(QString, logged);
        TestEnv env;
        ca_->trustInConfig();
        HttpTestServer server(ca_.get());
        QVERIFY(server.listen());
        server.setHandler([&](const HttpRequest&) {
            HttpResponse response;
            response.headers << std::pair<QByteArray, QByteArray>("Content-Type", contentType);
            response.body =
                R"({"key_name":"Phone key","key_value":"ss://c2VjcmV0@10.0.0.1:8388#k","x":1})";
            return response;
        });
        Api api;
        api.baseUrls = QStringList{server.baseUrl() + "/api/"};
        const auto response = QCoro::waitFor(api.getQrConnect(QStringLiteral("code")));
        QVERIFY(response);
        QCOMPARE(logMessages(),
                 QStringList({"Response getting qr-connect statuc code: 200.", logged}));
        // Searches all logged text, not just the messages, for a fragment of the withheld
        // key_value.
        QVERIFY(!logText().contains("c2VjcmV0"));
    }

    void domainsAndSnisWriteNoLog() {
        TestEnv env;
        ca_->trustInConfig();
        Backend backend(*ca_, *untrusted_, {kRefuse, 200, 200});
        Api api;
        api.baseUrls = backend.urls;
        QVERIFY(QCoro::waitFor(api.getAllowedDomain()));
        QVERIFY(QCoro::waitFor(api.getAllowedSni()));
        // Unlike the version call, these calls write nothing, not even for the refused main URL.
        QVERIFY(logMessages().isEmpty());
    }

    // Calls running together each keep their own place in the list.
    void concurrentCallsFallOverIndependently() {
        TestEnv env;
        ca_->trustInConfig();
        Backend backend(*ca_, *untrusted_, {kRefuse, 200, 200});
        Api api;
        api.baseUrls = backend.urls;
        // All three tasks start before any is awaited, so their fall-overs overlap.
        auto version = api.getVersion();
        auto snis = api.getAllowedSni();
        auto qr = api.newQrConnect(QStringLiteral("x"));
        QCOMPARE(QCoro::waitFor(version)->data.value("server", -1), 1);
        QCOMPARE(QCoro::waitFor(snis)->data.value("server", -1), 1);
        QCOMPARE(QCoro::waitFor(qr)->data.value("server", -1), 1);
        // Each call moved past the refused main URL by itself, and every one stopped at the first
        // reserve: three hits there, none on the second.
        QCOMPARE(backend.hits(), QList<int>({0, 3, 0}));
        // A base URL that failed is tried first again by the next call.
        QVERIFY(QCoro::waitFor(api.getVersion()));
        QCOMPARE(backend.hits(), QList<int>({0, 4, 0}));
        // All calls share one QNetworkAccessManager owned by the Api.
        QCOMPARE(api.findChildren<QNetworkAccessManager*>().size(), 1);
    }

    // Held requests are not sent until released; a client that ends while holding them ends
    // them without an answer.
    void heldRequestsWaitForTheRelease() {
        TestEnv env;
        ca_->trustInConfig();
        Backend backend(*ca_, *untrusted_, {200});
        Api api;
        api.baseUrls = backend.urls;
        // Requests started after hold() are queued, not sent, until release().
        api.hold();
        auto snis = api.getAllowedSni();
        auto version = api.getVersion();
        // Runs the event loop for 300 ms, giving held requests time they would use if they were
        // wrongly sent.
        QTest::qWait(300);
        QCOMPARE(backend.hits(), QList<int>({0}));
        QVERIFY(!snis.isReady());
        api.release();
        QCOMPARE(QCoro::waitFor(snis)->statusCode, 200);
        QCOMPARE(QCoro::waitFor(version)->statusCode, 200);
        QSet<QByteArray> targets;
        for (const HttpRequest& request : backend.server(0)->requests())
            targets << request.target;
        // A set is compared because the order in which the two released requests arrive is not
        // fixed.
        QCOMPARE(targets, QSet<QByteArray>({"/api/get_allowed_sni/", "/api/actual_app_version/"}));

        auto ending = std::make_unique<Api>();
        ending->baseUrls = backend.urls;
        ending->hold();
        auto dropped = ending->getAllowedDomain();
        // Destroying the holding client ends the queued call: the task is ready at once with an
        // empty result.
        ending.reset();
        QVERIFY(dropped.isReady());
        QVERIFY(!QCoro::waitFor(dropped));
        // Still two: the dropped call was never sent.
        QCOMPARE(backend.hits(), QList<int>({2}));
    }

    // The constructor reads the base URLs and the three secret codes from config; no server is
    // needed.
    void configurationGivesBaseUrlsAndCodes() {
        TestEnv env;
        Config::set("apiBaseUrls",
                    {"https://a.example/api/", "https://b.example/api/", "https://c.example/api/"});
        Config::set("apiQrSecretCode", "q");
        Config::set("apiVersionSecretCode", "v");
        Config::set("apiSecretCode", "s");
        Api api;
        QCOMPARE(api.baseUrls, QStringList({"https://a.example/api/", "https://b.example/api/",
                                            "https://c.example/api/"}));
        QCOMPARE(api.qrSecretCode, QStringLiteral("q"));
        QCOMPARE(api.versionSecretCode, QStringLiteral("v"));
        QCOMPARE(api.secretCode, QStringLiteral("s"));
    }
};

// Runs the tests with a Qt core application and no GUI, which the event loop used by waitFor and
// qWait needs.
QTEST_GUILESS_MAIN(TestApi)
#include "test_api.moc"
