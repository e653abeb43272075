// Latency measurement through the real engine against VLESS-REALITY servers on loopback, whose
// test address is a local HTTPS server that counts the probes; the delay arithmetic and the
// request form against a stand-in Clash API; document names and the port search.
#include "engine/dll.h"
#include "engine/get_config.h"
#include "ground/config.h"
#include "ground/log.h"
#include "http_test_server.h"
#include "keys/vpn_key.h"
#include "latency/ping.h"
#include "test_ca.h"
#include "test_env.h"
#include "test_util.h"
#include "vpn_test_servers.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

using namespace orvik;

namespace {

using orvik::test::writeFile;

const QString kSecret = QStringLiteral("PingTestSecret16");

QStringList pingDocuments() {
    return QDir(QStringLiteral("lib_win"))
        .entryList({QStringLiteral("pingconfig*.json")}, QDir::Files);
}

QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

std::shared_ptr<VpnKey> vlessKey(const QString& title) {
    return std::make_shared<VpnKey>(QStringLiteral("https://example.com/sub"), title);
}

bool plausible(const std::optional<int>& ping) {
    return ping && *ping >= 0 && *ping < 2500;
}

bool processGone(qint64 pid) {
    return ::kill(pid_t(pid), 0) == -1 && errno == ESRCH;
}

// Holds a loopback port for the life of the object (false when another program has it).
struct HeldPort {
    QTcpServer server;
    bool hold(int port) { return server.listen(QHostAddress::LocalHost, quint16(port)); }
};

} // namespace

class TestPing : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> env_;
    std::unique_ptr<test::TestCa> ca_;
    std::unique_ptr<test::HttpTestServer> target_; // the test address the engine probes
    std::unique_ptr<test::VpnTestServers> servers_;
    test::VlessServer germany_;     // with flow
    test::VlessServer netherlands_; // without flow
    QStringList documentsSeen_;     // measurement documents present while a probe arrived

private slots:
    void initTestCase() {
        env_ = std::make_unique<test::TestEnv>();
        ca_ = std::make_unique<test::TestCa>();
        QVERIFY2(ca_->ok(), qPrintable(ca_->error()));
        target_ = std::make_unique<test::HttpTestServer>(ca_.get());
        target_->setHandler([this](const test::HttpRequest&) {
            for (const QString& name : pingDocuments())
                if (name != QLatin1String("pingconfigKEEP.json"))
                    documentsSeen_ << readAll(QStringLiteral("lib_win/") + name);
            return test::HttpResponse{};
        });
        QVERIFY(target_->listen());
        // The engine children trust the test authority.
        qputenv("SSL_CERT_FILE", ca_->caCertificatePath().toUtf8());
        Config::set("pingTestUrl", (target_->baseUrl() + QStringLiteral("/")).toStdString());
        Config::set("clashApiSecret", kSecret.toStdString());

        servers_ = std::make_unique<test::VpnTestServers>();
        germany_ = servers_->addVless(QStringLiteral("Germany 1"));
        netherlands_ = servers_->addVless(QStringLiteral("Netherlands 2"), QString());
        QVERIFY2(servers_->start(), qPrintable(servers_->error()));
    }

    void cleanupTestCase() {
        servers_.reset();
        qunsetenv("SSL_CERT_FILE");
    }

    void cleanup() { QFile::remove(QStringLiteral("lib_win/pingconfigKEEP.json")); }

    void init() {
        target_->clearRequests();
        documentsSeen_.clear();
        Dll::setLibraryPath(Dll::defaultPath());
    }

    // First cycle: one probe per reachable location; later cycles: four. A location whose
    // server is closed, or that has no user id (absent from the document), gets 999999. The
    // document is gone after each cycle; another measurement document is left alone.
    void realMeasurementCycles() {
        writeFile(QStringLiteral("lib_win/pingconfigKEEP.json"), "another measurement");
        auto key = vlessKey(QStringLiteral("Work key"));
        test::VlessServer closed = germany_;
        closed.title = QStringLiteral("Finland 3");
        closed.port = test::VpnTestServers::closedPort();
        auto noUuid = netherlands_.location(key);
        noUuid->title = QStringLiteral("USA 4");
        noUuid->uuid.reset();
        key->vlessStatics = VlessStaticList{germany_.location(key), netherlands_.location(key),
                                            closed.location(key), noUuid};

        QCoro::waitFor(Ping::getPing(key));
        const auto& locations = *key->vlessStatics;
        QCOMPARE(target_->requests().size(), 2);
        for (const auto& request : target_->requests())
            QCOMPARE(request.method, QByteArray("HEAD"));
        QVERIFY2(plausible(locations[0]->ping.value()),
                 qPrintable(QString::number(locations[0]->ping.value().value_or(-1))));
        QVERIFY(plausible(locations[1]->ping.value()));
        QCOMPARE(locations[2]->ping.value(), std::optional<int>(Ping::kNoAnswer));
        QCOMPARE(locations[3]->ping.value(), std::optional<int>(Ping::kNoAnswer));
        QCOMPARE(pingDocuments(), QStringList{QStringLiteral("pingconfigKEEP.json")});
        QCOMPARE(readAll(QStringLiteral("lib_win/pingconfigKEEP.json")),
                 QStringLiteral("another measurement"));

        QVERIFY(!documentsSeen_.isEmpty());
        const QString document = documentsSeen_.constFirst();
        QVERIFY(document.contains(QLatin1String(R"("tag":"Germany 1")")));
        QVERIFY(document.contains(QLatin1String(R"("tag":"Finland 3")")));
        QVERIFY(!document.contains(QLatin1String("USA 4")));
        QVERIFY(QFile::exists(QStringLiteral("lib_win/pingWork key.log")));
        // The instance answers only this client: its API secret is its own (not the configured
        // one, which anyone who has the client knows), and its proxy inbound asks for a user.
        const auto parsed = nlohmann::json::parse(document.toStdString());
        const std::string firstSecret = parsed["experimental"]["clash_api"]["secret"];
        QCOMPARE(firstSecret.size(), size_t(32));
        QVERIFY(!document.contains(kSecret));
        QCOMPARE(parsed["inbounds"][0]["users"].size(), size_t(1));
        QVERIFY(!parsed["inbounds"][0]["users"][0]["password"].get<std::string>().empty());

        // The automatic choice follows the cycle: the faster of the two that answered.
        const auto chosen = key->currentAutoVlessStatic.value();
        QVERIFY(chosen == locations[0] || chosen == locations[1]);

        target_->clearRequests();
        documentsSeen_.clear();
        QCoro::waitFor(Ping::getPing(key));
        QCOMPARE(target_->requests().size(), 8);
        QVERIFY(!documentsSeen_.isEmpty());
        const auto second = nlohmann::json::parse(documentsSeen_.constFirst().toStdString());
        QVERIFY(second["experimental"]["clash_api"]["secret"].get<std::string>() != firstSecret);
        QVERIFY(plausible(locations[0]->ping.value()));
        QVERIFY(plausible(locations[1]->ping.value()));
        QCOMPARE(locations[2]->ping.value(), std::optional<int>(Ping::kNoAnswer));
        QCOMPARE(pingDocuments(), QStringList{QStringLiteral("pingconfigKEEP.json")});
    }

    // A location whose port the engine would refuse stays out of the document; the others
    // are still measured.
    void portOutOfRangeIsLeftOut_data() {
        QTest::addColumn<int>("port");
        QTest::newRow("70000") << 70000;
        QTest::newRow("99999") << 99999;
        QTest::newRow("0") << 0;
    }
    void portOutOfRangeIsLeftOut() {
        QFETCH(int, port);
        auto key = vlessKey(QStringLiteral("Bad port"));
        auto broken = germany_.location(key);
        broken->title = QStringLiteral("Broken 9");
        broken->serverPort = port;
        key->vlessStatics =
            VlessStaticList{germany_.location(key), broken, netherlands_.location(key)};
        QCoro::waitFor(Ping::getPing(key));
        const auto& locations = *key->vlessStatics;
        QVERIFY2(plausible(locations[0]->ping.value()),
                 qPrintable(readAll(Log::currentFile()).right(2000)));
        QCOMPARE(locations[1]->ping.value(), std::optional<int>(Ping::kNoAnswer));
        QVERIFY(plausible(locations[2]->ping.value()));
        QVERIFY(!documentsSeen_.isEmpty());
        QVERIFY(!documentsSeen_.constFirst().contains(QLatin1String("Broken 9")));
        QVERIFY(key->currentAutoVlessStatic.value() != locations[1]);
    }

    // Far more locations than open files allowed: requests in flight are bounded and share
    // their connections, so every location is measured and nothing runs out. Most point at a
    // closed port (quickly no answer); every 500th at a real server.
    void tenThousandLocationsUnderTheUsualFileLimit() {
        struct rlimit old {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
        struct rlimit limited = old;
        limited.rlim_cur = std::min<rlim_t>(1024, old.rlim_max);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limited), 0);
        const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &old); });
        auto key = vlessKey(QStringLiteral("Ten thousand"));
        test::VlessServer closed = germany_;
        closed.port = test::VpnTestServers::closedPort();
        VlessStaticList locations;
        for (int i = 0; i < 10'000; ++i) {
            auto location = (i % 500 == 0 ? germany_ : closed).location(key);
            location->title = QStringLiteral("Location %1").arg(i);
            locations << location;
        }
        key->vlessStatics = locations;
        // The first cycle (one attempt each) gives every location a value; the second (four
        // attempts each) must find every reachable one.
        QCoro::waitFor(Ping::getPing(key));
        for (int i = 0; i < 10'000; ++i)
            QVERIFY(locations[i]->ping.value().has_value());
        QCoro::waitFor(Ping::getPing(key));
        for (int i = 0; i < 10'000; ++i) {
            const auto ping = locations[i]->ping.value();
            if (i % 500 == 0)
                QVERIFY2(
                    plausible(ping),
                    qPrintable(QStringLiteral("location %1: %2").arg(i).arg(ping.value_or(-1))));
            else
                QCOMPARE(ping, std::optional<int>(Ping::kNoAnswer));
        }
        if (!Log::currentFile().isEmpty())
            QVERIFY(!readAll(Log::currentFile()).contains(QLatin1String("Too many open files")));
    }

    void portsTakenMoveTheApi() {
        HeldPort first, second;
        if (!first.hold(12690) || !second.hold(12691))
            QSKIP("another program holds port 12690 or 12691");
        if (getNextFreePortWindows(12692) != 12692)
            QSKIP("another program holds port 12692");
        auto key = vlessKey(QStringLiteral("Ports"));
        key->vlessStatics = VlessStaticList{germany_.location(key)};
        QCoro::waitFor(Ping::getPing(key));
        QVERIFY(!documentsSeen_.isEmpty());
        QVERIFY2(documentsSeen_.constFirst().contains(
                     QLatin1String(R"("external_controller":"127.0.0.1:12692")")),
                 qPrintable(documentsSeen_.constFirst()));
        // The delay came through the API on that port.
        QVERIFY(plausible(key->vlessStatics->at(0)->ping.value()));
    }

    // Two key cards load at once: each measurement gets ports of its own, though a port is
    // only tested, not held, until its engine listens.
    void twoKeysMeasuredAtOnce() {
        auto first = vlessKey(QStringLiteral("First"));
        first->vlessStatics = VlessStaticList{germany_.location(first)};
        auto second = vlessKey(QStringLiteral("Second"));
        second->vlessStatics = VlessStaticList{netherlands_.location(second)};
        auto firstCycle = Ping::getPing(first);
        auto secondCycle = Ping::getPing(second);
        QCoro::waitFor(firstCycle);
        QCoro::waitFor(secondCycle);
        QVERIFY2(plausible(first->vlessStatics->at(0)->ping.value()),
                 qPrintable(readAll(Log::currentFile()).right(2000)));
        QVERIFY2(plausible(second->vlessStatics->at(0)->ping.value()),
                 qPrintable(readAll(Log::currentFile()).right(2000)));
    }

    // One cycle per key. While a cycle waits on a server that takes the connection and never
    // answers, a second start for the same list (the 30-second timer) is skipped and the cycle
    // finishes; a start for a list loaded again (a refresh) ends the running cycle, whose
    // results then set nothing, and measures the new list at once.
    void aRefreshEndsTheRunningCycle_data() {
        QTest::addColumn<bool>("reloaded");
        QTest::newRow("timer tick, same list: skipped") << false;
        QTest::newRow("refresh, new list: measured at once") << true;
    }
    void aRefreshEndsTheRunningCycle() {
        QFETCH(bool, reloaded);
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket*> held;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = silent.nextPendingConnection())
                held << socket;
        });
        auto key = vlessKey(QStringLiteral("Refreshed"));
        test::VlessServer silentServer = germany_;
        silentServer.title = QStringLiteral("Sweden 5");
        silentServer.port = silent.serverPort();
        const auto stuck = silentServer.location(key);
        key->vlessStatics = VlessStaticList{stuck};
        const auto logged = [] {
            return readAll(Log::currentFile())
                .count(QLatin1String("Ping: the previous measurement of the key is still running"));
        };
        const qsizetype skippedBefore = logged();

        auto first = Ping::getPing(key);
        // The cycle is in its delay request: its engine has dialled the silent server.
        QVERIFY(test::waitFor([&] { return !held.isEmpty(); }, 30000));
        std::shared_ptr<VlessStatic> fresh;
        if (reloaded) {
            fresh = germany_.location(key);
            key->vlessStatics = VlessStaticList{fresh};
        }
        QCoro::waitFor(Ping::getPing(key));
        QCoro::waitFor(first);
        if (reloaded) {
            QVERIFY2(plausible(fresh->ping.value()),
                     qPrintable(readAll(Log::currentFile()).right(2000)));
            // The ended cycle's results are of a list that is gone.
            QCOMPARE(stuck->ping.value(), std::optional<int>());
            QCOMPARE(logged(), skippedBefore);
        } else {
            QCOMPARE(stuck->ping.value(), std::optional<int>(Ping::kNoAnswer));
            QCOMPARE(logged(), skippedBefore + 1);
        }
        QCOMPARE(Ping::running(), 0);
        QCOMPARE(pingDocuments(), QStringList());
        qDeleteAll(held);
    }

    // The engine refuses the document (a public key that is not one) and says FATAL: the
    // instance is ended and every location gets 999999.
    void fatalEngineGivesNoAnswer() {
        auto key = vlessKey(QStringLiteral("Broken"));
        auto broken = germany_.location(key);
        broken->publicKey = QStringLiteral("not-a-key");
        key->vlessStatics = VlessStaticList{broken, netherlands_.location(key)};
        QCoro::waitFor(Ping::getPing(key));
        QCOMPARE(key->vlessStatics->at(0)->ping.value(), std::optional<int>(Ping::kNoAnswer));
        QCOMPARE(key->vlessStatics->at(1)->ping.value(), std::optional<int>(Ping::kNoAnswer));
        QVERIFY(target_->requests().isEmpty());
        QVERIFY(pingDocuments().isEmpty());
        const QString log = readAll(Log::currentFile());
        QVERIFY2(log.contains(QLatin1String("Sing-box output(ping): ")) &&
                     log.contains(QLatin1String("FATAL")),
                 qPrintable(log.right(2000)));
        QVERIFY2(log.contains(QLatin1String("Ping engine of \"Broken\" ended before the "
                                            "measurement")),
                 qPrintable(log.right(2000)));
    }

    // Titles whose log name would not fit a file name (about 250 bytes and more): the engine
    // still starts (its log under a shortened name) and the location is measured.
    void longTitlesAreMeasured_data() {
        QTest::addColumn<QString>("title");
        QTest::newRow("300 ASCII characters") << QString(300, QLatin1Char('k'));
        QTest::newRow("130 Cyrillic characters") << QString(130, QChar(0x041A));
        QTest::newRow("a title that just fits") << QString(247, QLatin1Char('f'));
    }
    void longTitlesAreMeasured() {
        QFETCH(QString, title);
        auto key = vlessKey(title);
        key->vlessStatics = VlessStaticList{germany_.location(key)};
        QCoro::waitFor(Ping::getPing(key));
        QVERIFY2(plausible(key->vlessStatics->at(0)->ping.value()),
                 qPrintable(readAll(Log::currentFile()).right(1000)));
        QVERIFY(QFile::exists(QStringLiteral("lib_win/") + GetConfig::pingLogFileName(title)));
    }

    // The library cannot tie the instance to the client: it is killed at once and nothing is
    // measured.
    void fakeLibraryRefusesJobObject() {
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
        writeFile(QStringLiteral("lib_win/fake_script.json"),
                  R"({"AssignToJobObject": ["Error: no job object"]})");
        QFile::remove(QStringLiteral("lib_win/fake_calls.log"));
        auto key = vlessKey(QStringLiteral("Job"));
        key->vlessStatics = VlessStaticList{germany_.location(key)};
        QCoro::waitFor(Ping::getPing(key));
        QCOMPARE(key->vlessStatics->at(0)->ping.value(), std::nullopt);
        QVERIFY(!key->currentAutoVlessStatic.value());
        QVERIFY(target_->requests().isEmpty());
        QVERIFY(pingDocuments().isEmpty());
        const QString calls = readAll(QStringLiteral("lib_win/fake_calls.log"));
        const auto match =
            QRegularExpression(QStringLiteral("AssignToJobObject\\((\\d+)\\)")).match(calls);
        QVERIFY2(match.hasMatch(), qPrintable(calls));
        QVERIFY(processGone(match.captured(1).toLongLong()));
        QFile::remove(QStringLiteral("lib_win/fake_script.json"));
    }

    void notLoadedDoesNothing() {
        auto key = vlessKey(QStringLiteral("Empty"));
        QCoro::waitFor(Ping::getPing(key));
        QVERIFY(pingDocuments().isEmpty());
        QVERIFY(target_->requests().isEmpty());
    }

    // The delay request and its arithmetic, against a stand-in Clash API that answers from a
    // script: one attempt the first time, four later; half the mean of the integer delays.
    // In batches (here of one location each), one engine after the other: every location is
    // measured as in one batch, and no document ever holds more than a batch's outbounds.
    void batchesMeasureEveryLocation() {
        Config::set("pingBatchLocations", 1);
        const auto restore = qScopeGuard([] { Config::set("pingBatchLocations", 500); });
        auto key = vlessKey(QStringLiteral("Batched"));
        test::VlessServer closed = germany_;
        closed.title = QStringLiteral("Finland 3");
        closed.port = test::VpnTestServers::closedPort();
        key->vlessStatics = VlessStaticList{germany_.location(key), closed.location(key),
                                            netherlands_.location(key)};
        QCoro::waitFor(Ping::getPing(key));
        const auto& locations = *key->vlessStatics;
        QVERIFY(plausible(locations[0]->ping.value()));
        QCOMPARE(locations[1]->ping.value(), std::optional<int>(Ping::kNoAnswer));
        QVERIFY(plausible(locations[2]->ping.value()));
        QVERIFY(!documentsSeen_.isEmpty());
        for (const QString& document : std::as_const(documentsSeen_))
            QCOMPARE(document.count(QLatin1String(R"("type":"vless")")), 1);
        QCOMPARE(pingDocuments(), QStringList());
    }

    void standInClashApi_data() {
        QTest::addColumn<bool>("firstTime");
        QTest::addColumn<QStringList>("answers"); // "status body"
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("requests");
        QTest::newRow("first time: one attempt, 101 gives 50")
            << true << QStringList{R"(200 {"delay":101})"} << 50 << 1;
        QTest::newRow("first time failed") << true << QStringList{"503 {}"} << 999999 << 1;
        QTest::newRow("later: 120 and 80 give 50")
            << false
            << QStringList{R"(200 {"delay":120})", "503 {}", R"(200 {"delay":80})", "504 {}"} << 50
            << 4;
        QTest::newRow("later: whole part of half the mean")
            << false
            << QStringList{R"(200 {"delay":10})", R"(200 {"delay":20})", R"(200 {"delay":30})",
                           R"(200 {"delay":41})"}
            << 12 << 4;
        QTest::newRow("delays that are not integers count as no answer")
            << false
            << QStringList{R"(200 {"delay":"12"})", R"(200 {"delay":12.5})", "200 {}", "200 delay"}
            << 999999 << 4;
        QTest::newRow("an integer delay with a status other than 200 is ignored")
            << false
            << QStringList{R"(201 {"delay":10})", R"(404 {"delay":10})", R"(200 {"delay":7})",
                           "401 {}"}
            << 3 << 4;
    }

    void standInClashApi() {
        QFETCH(bool, firstTime);
        QFETCH(QStringList, answers);
        QFETCH(int, expected);
        QFETCH(int, requests);
        test::HttpTestServer api;
        int next = 0;
        api.setHandler([&](const test::HttpRequest&) {
            const QString answer = answers.value(next++, answers.constLast());
            test::HttpResponse response;
            response.status = answer.section(QLatin1Char(' '), 0, 0).toInt();
            response.body = answer.section(QLatin1Char(' '), 1).toUtf8();
            return response;
        });
        QVERIFY(api.listen());
        const int delay =
            QCoro::waitFor(Ping::windows(QStringLiteral("Germany 1"), api.port(), firstTime));
        QCOMPARE(delay, expected);
        QCOMPARE(api.requests().size(), requests);
        for (const auto& request : api.requests()) {
            QCOMPARE(request.method, QByteArray("GET"));
            const QUrl url(QString::fromLatin1("http://127.0.0.1" + request.target));
            QCOMPARE(url.path(QUrl::FullyEncoded), QStringLiteral("/proxies/Germany%201/delay"));
            const QUrlQuery query(url);
            QCOMPARE(query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded),
                     target_->baseUrl() + QStringLiteral("/"));
            QCOMPARE(query.queryItemValue(QStringLiteral("timeout")), QStringLiteral("5000"));
            QCOMPARE(request.headers.value("authorization"), "Bearer " + kSecret.toLatin1());
        }
    }

    // The tag travels as one path segment: every character that would change the path or
    // the query is percent-encoded, not only spaces (a title "a/b" must not ask for proxy "a").
    void tagsArePercentEncoded_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("path");
        QTest::newRow("space") << "Germany 1"
                               << "/proxies/Germany%201/delay";
        QTest::newRow("slash, query, fragment, percent") << "a/b?c#d%e"
                                                         << "/proxies/a%2Fb%3Fc%23d%25e/delay";
        QTest::newRow("non-ASCII")
            << QStringLiteral("Дания 1") << "/proxies/%D0%94%D0%B0%D0%BD%D0%B8%D1%8F%201/delay";
    }
    void tagsArePercentEncoded() {
        QFETCH(QString, tag);
        QFETCH(QString, path);
        test::HttpTestServer api;
        api.setHandler([](const test::HttpRequest&) {
            test::HttpResponse response;
            response.body = R"({"delay":10})";
            return response;
        });
        QVERIFY(api.listen());
        QCOMPARE(QCoro::waitFor(Ping::windows(tag, api.port(), true)), 5);
        QCOMPARE(api.requests().size(), 1);
        const QByteArray target = api.requests()[0].target;
        QCOMPARE(QString::fromLatin1(target.left(target.indexOf('?'))), path);
    }

    // An API that takes the connection and never answers: each request ends after its limit
    // (the 5000 ms test time plus 2 s) instead of holding the cycle.
    void silentApiRequestEndsAtItsLimit() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket*> held;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = silent.nextPendingConnection())
                held << socket;
        });
        const auto logged = [] {
            return readAll(Log::currentFile()).count(QLatin1String("Error delay request: "));
        };
        const qsizetype before = logged();
        QCOMPARE(
            QCoro::waitFor(Ping::windows(QStringLiteral("Germany 1"), silent.serverPort(), true)),
            Ping::kNoAnswer);
        QCOMPARE(held.size(), 1);
        QCOMPARE(logged(), before + 1);
        qDeleteAll(held);
    }

    void standInClashApiUnreachableIsLogged() {
        const auto logged = [] {
            return readAll(Log::currentFile()).count(QLatin1String("Error delay request: "));
        };
        const qsizetype before = logged();
        const int port = test::VpnTestServers::closedPort();
        QCOMPARE(QCoro::waitFor(Ping::windows(QStringLiteral("Germany 1"), port, false)),
                 Ping::kNoAnswer);
        QCOMPARE(logged() - before, 4);
    }

    void documentNameNeverTaken() {
        writeFile(QStringLiteral("lib_win/pingconfigAAAA.json"), "kept");
        QStringList draws{QStringLiteral("AAAA"), QStringLiteral("AAAA"), QStringLiteral("BBBB")};
        const QString path = Ping::newDocumentPath([&] { return draws.takeFirst(); });
        QCOMPARE(path, QStringLiteral("lib_win/pingconfigBBBB.json"));
        QVERIFY(draws.isEmpty());
        QCOMPARE(readAll(QStringLiteral("lib_win/pingconfigAAAA.json")), QStringLiteral("kept"));
        QFile::remove(QStringLiteral("lib_win/pingconfigAAAA.json"));

        const QRegularExpression form(QStringLiteral("^[a-zA-Z0-9]{4}$"));
        QSet<QString> seen;
        for (int i = 0; i < 500; ++i) {
            const QString suffix = Ping::randomSuffix();
            QVERIFY2(form.match(suffix).hasMatch(), qPrintable(suffix));
            seen.insert(suffix);
        }
        QVERIFY(seen.size() > 450); // 62^4 possibilities: repeats are rare
    }

    void nextFreePort() {
        // A run of three free ports somewhere in the dynamic range.
        int base = 0;
        for (int candidate = 45000; candidate < 60000 && base == 0; candidate += 7)
            if (getNextFreePortWindows(candidate) == candidate &&
                getNextFreePortWindows(candidate + 1) == candidate + 1 &&
                getNextFreePortWindows(candidate + 2) == candidate + 2)
                base = candidate;
        QVERIFY(base != 0);
        HeldPort first, second;
        QVERIFY(first.hold(base));
        QVERIFY(second.hold(base + 1));
        QCOMPARE(getNextFreePortWindows(base), base + 2);
        QCOMPARE(getNextFreePortWindows(base + 1), base + 2);
        // Only tested, not held.
        QCOMPARE(getNextFreePortWindows(base + 2), base + 2);

        // Nothing free up to the last port.
        HeldPort last;
        if (last.hold(65535))
            QCOMPARE(getNextFreePortWindows(65535), 0);
    }

    // The start-up clean-up: every file directly in lib_win whose name holds "pingconfig".
    void deletePingConfigsAtStart() {
        writeFile(QStringLiteral("lib_win/pingconfigAb12.json"), "{}");
        writeFile(QStringLiteral("lib_win/old-pingconfig.txt"), "x");
        writeFile(QStringLiteral("lib_win/config.json"), "{}");
        writeFile(QStringLiteral("lib_win/pingWork key.log"), "log");
        QDir().mkpath(QStringLiteral("lib_win/pingconfigFolder"));
        QCoro::waitFor(deletePingConfigs());
        QVERIFY(!QFile::exists(QStringLiteral("lib_win/pingconfigAb12.json")));
        QVERIFY(!QFile::exists(QStringLiteral("lib_win/old-pingconfig.txt")));
        QVERIFY(QFile::exists(QStringLiteral("lib_win/config.json")));
        QVERIFY(QFile::exists(QStringLiteral("lib_win/pingWork key.log")));
        QVERIFY(QFileInfo(QStringLiteral("lib_win/pingconfigFolder")).isDir());
        QDir(QStringLiteral("lib_win/pingconfigFolder")).removeRecursively();
        QFile::remove(QStringLiteral("lib_win/config.json"));

        QTemporaryDir elsewhere; // a working directory without lib_win
        const QString workDir = QDir::currentPath();
        QDir::setCurrent(elsewhere.path());
        QCoro::waitFor(deletePingConfigs());
        QDir::setCurrent(workDir);
        QVERIFY(readAll(Log::currentFile()).contains(QLatin1String("Directory lib_win not found")));
    }
};

QTEST_GUILESS_MAIN(TestPing)
#include "test_ping.moc"
