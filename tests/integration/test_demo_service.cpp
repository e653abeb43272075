// The demo service as a user starts it: the client's own backend client, key checks and fetches
// against it, its refusals of requests that do not follow the backend's wire format, and that it
// leaves no process behind however it is stopped.
#include "backend/api.h"
#include "demo_process.h"
#include "demo_service.h"
#include "keys/vpn_key.h"
#include "netns_bed.h"
#include "states/main_page_backend.h"
#include "states/new_version_dialog_state.h"
#include "test_env.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>

using namespace orvik;
using demo::DemoProcess;

namespace {

// Path of the built demo program, set by the build, so the test always runs the binary that was
// just built.
const QString kProgram = QStringLiteral(ORVIK_DEMO_SERVICE_BIN);
// Wrapper script around the program; the last test's "script" rows start this instead of the
// binary.
const QString kScript = QStringLiteral(ORVIK_SOURCE_DIR "/scripts/demo-service.sh");
// Signing script that turns a shell script into a signed installer; publishedUpdate calls it with
// the script, certificate, key and output path.
const QString kSign = QStringLiteral(ORVIK_SOURCE_DIR "/scripts/sign-installer.sh");

// Forwards the child's stdout and stderr to the test log. Gives true only when the child ends
// within 60 s, by a normal exit, with code 0; a timeout, a crash or a nonzero code all give false.
bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// One raw request to the backend: its status.
int statusOf(const QString& base, const QByteArray& method, const QString& path,
             const QByteArray& contentType, const QByteArray& body) {
    // The manager is local, so the whole exchange happens inside this call and the function
    // returns a plain status.
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(base + path));
    // The header is left out when contentType is empty, so the "GET" row sends neither a type nor
    // a body.
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    // sendCustomRequest takes any verb, which is how the table can send both GET and POST.
    QNetworkReply* reply = network.sendCustomRequest(request, method, body);
    // The wait result is ignored. An unfinished reply has no status attribute, so toInt gives 0,
    // and 0 matches no expected status.
    [[maybe_unused]] const bool done = QTest::qWaitFor([&] { return reply->isFinished(); }, 10000);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

} // namespace

class TestDemoService : public QObject {
    Q_OBJECT
    // One service for the checks of what it answers.
    std::unique_ptr<test::TestEnv> env_;
    // The shared service is started once for the whole test case and reused by every test function
    // except publishedUpdate, which starts its own.
    std::unique_ptr<DemoProcess> service_;

private slots:
    void initTestCase() {
        env_ = std::make_unique<test::TestEnv>();
        service_ = std::make_unique<DemoProcess>(QStringList{kProgram});
        // The service's output goes into the failure message, so a start that fails shows why.
        QVERIFY2(service_->start(), qPrintable(service_->output()));
    }

    void cleanupTestCase() {
        // Teardown runs in the reverse order of creation: the service goes before the environment
        // it was started in.
        service_.reset();
        env_.reset();
    }

    // Runs before each test function and each data row. It empties VpnKey's static lists so a test
    // only sees what it fetches itself, and it re-applies the shared service's config after
    // publishedUpdate has pointed the client at another one.
    void init() {
        VpnKey::allowedDomains.clear();
        VpnKey::allowedIPs.clear();
        service_->applyConfig();
    }

    // The client's own code meets the stand-ins: the backend's five operations, the keys it
    // printed valid and the service's own, QR pairing handing over the VLESS key.
    void clientMeetsTheService() {
        const auto keys = service_->keys();
        // The service prints three keys: title and access-string pairs, checked one by one below.
        QCOMPARE(keys.size(), 3);

        Api api;
        const auto version = QCoro::waitFor(api.getVersion());
        QVERIFY(version);
        QCOMPARE(version->statusCode, 200);
        // The default service announces the client's own version, so no update is offered unless
        // one is published.
        QCOMPARE(version->data.value("windows_version", ""), MainPageBackend::kClientVersion);

        MainPageBackend page(api);
        // Fills VpnKey's static domain and IP lists, which were emptied in init, from the backend.
        QCoro::waitFor(page.getAllowed());
        QVERIFY(!VpnKey::allowedDomains.isEmpty());
        QVERIFY(!VpnKey::allowedIPs.isEmpty());
        for (const auto& [title, access] : keys) {
            QVERIFY2(VpnKey::checkIsOrvik(access), qPrintable(title));
            QVERIFY2(QCoro::waitFor(VpnKey::validate(access)), qPrintable(title));
        }
        // A foreign subscription link must be refused, so the check is not just accepting
        // anything.
        QVERIFY(!VpnKey::checkIsOrvik(QStringLiteral("https://example.com/sub/1")));

        // The first key is the VLESS one. It must resolve to a static list of locations, not the
        // variant's other alternatives.
        const auto vless =
            QCoro::waitFor(VpnKey::getVlessConnectionParams(nullptr, keys[0].second));
        QVERIFY(std::holds_alternative<VlessStaticList>(vless));
        QStringList titles;
        for (const auto& location : std::get<VlessStaticList>(vless)) {
            // These two calls come before the location and title fields are read.
            location->getLocation();
            location->getTitle();
            QVERIFY(location->location);
            titles << *location->title;
        }
        // QStringList comparison is ordered, so the locations must come back in the service's
        // order.
        QCOMPARE(titles, demo::DemoService::locationTitles());

        const auto snis = QCoro::waitFor(api.getAllowedSni());
        QVERIFY(snis);
        QCOMPARE(snis->statusCode, 200);
        QVERIFY(!snis->data.value("snis", nlohmann::ordered_json::array()).empty());

        // The refusals table shows that a 3-character qr_sec gets 400 while a 128-character one
        // gets past validation, so 128 characters is an accepted length.
        const QString code(128, QLatin1Char('c'));
        const auto registered = QCoro::waitFor(api.newQrConnect(code));
        QVERIFY(registered);
        QCOMPARE(registered->statusCode, 200);
        QElapsedTimer waited;
        waited.start();
        auto pairing = QCoro::waitFor(api.getQrConnect(code));
        QVERIFY(pairing);
        // Straight after registration the pairing is not ready yet (425). The loop then polls
        // every 500 ms for up to 15 s until the status changes or no reply comes.
        QCOMPARE(pairing->statusCode, 425);
        while (pairing && pairing->statusCode == 425 && waited.elapsed() < 15000) {
            QTest::qWait(500);
            pairing = QCoro::waitFor(api.getQrConnect(code));
        }
        QVERIFY(pairing);
        QCOMPARE(pairing->statusCode, 200);
        QCOMPARE(QString::fromStdString(pairing->data.value("key_value", "")), keys[0].second);
        QCOMPARE(QString::fromStdString(pairing->data.value("key_name", "")),
                 demo::DemoService::qrKeyTitle());
    }

    // With an update published, the backend announces the next version whose link is the file,
    // and the client's update chain downloads it from the demo, checks the publisher's
    // signature and runs it (here a signed script that notes how it was run).
    void publishedUpdate() {
        // The temporary directory, with the certificate, key, script and installer, is deleted
        // when the test ends.
        QTemporaryDir files;
        QVERIFY(files.isValid());
        const QString certificate = files.filePath(QStringLiteral("publisher.pem"));
        const QString key = files.filePath(QStringLiteral("publisher.key"));
        // Makes a self-signed P-256 certificate valid for 2 days; -nodes leaves the key
        // unencrypted so the signing script can read it without a password.
        QVERIFY(run(QStringLiteral("openssl"),
                    {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-days", "2", "-subj", "/CN=Demo publisher", "-keyout", key, "-out",
                     certificate}));
        const QString ran = files.filePath(QStringLiteral("ran"));
        const QString script = files.filePath(QStringLiteral("script"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The script writes the arguments it got into the "ran" file. The path is single-quoted in
        // the shell line.
        file.write("#!/bin/sh\necho \"$@\" >'" + ran.toUtf8() + "'\n");
        file.close();
        const QString installer = files.filePath(QStringLiteral("update.run"));
        QVERIFY(run(kSign, {script, certificate, key, installer}));

        // A second service is used, so the shared one keeps announcing the current version for the
        // other tests.
        DemoProcess service({kProgram});
        QVERIFY2(service.start({QStringLiteral("--update"), installer,
                                QStringLiteral("--update-publisher"), certificate}),
                 qPrintable(service.output()));
        // Applied before the Api is made, so the requests below go to this service. The last step
        // re-applies the shared service's config; init also does this if a check fails first.
        service.applyConfig();
        Api api;
        const auto version = QCoro::waitFor(api.getVersion());
        QVERIFY(version);
        QCOMPARE(QString::fromStdString(version->data.value("windows_version", "")),
                 demo::DemoService::nextVersion());
        const QString link = QString::fromStdString(version->data.value("windows_link", ""));
        // The link must carry the file marker, which tells the update state to fetch the installer
        // from the demo rather than from elsewhere.
        QVERIFY2(link.contains(QLatin1String(NewVersionDialogState::kFileMarker)),
                 qPrintable(link));

        NewVersionDialogState update(link);
        bool finished = false;
        // The flag is captured by reference; update and finished both live until the function
        // returns.
        connect(&update, &NewVersionDialogState::finished, this, [&finished] { finished = true; });
        QCoro::waitFor(update.downloadUpdate());
        QVERIFY(finished);
        QFile noted(ran);
        QVERIFY2(noted.open(QIODevice::ReadOnly), "the published installer did not run");
        // The installer must have been run with exactly one argument, "--silent".
        QCOMPARE(noted.readAll().trimmed(), QByteArray("--silent"));
        service_->applyConfig();
    }

    // Requests that do not follow the wire format get no answer of the service.
    void backendRefusals_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body"); // {code}, {qr}: the access codes
        QTest::addColumn<int>("status");
        // The control row: a well-formed request with the right code must get 200, so the refusals
        // below come from the listed flaw alone.
        QTest::newRow("accepted") << QByteArray("POST") << QStringLiteral("get_allowed_sni/")
                                  << QByteArray("application/json")
                                  << QByteArray(R"({"secret_code":"{code}"})") << 200;
        QTest::newRow("GET") << QByteArray("GET") << QStringLiteral("get_allowed_sni/")
                             << QByteArray() << QByteArray() << 405;
        // A non-JSON content type gets 415 even when the body holds a valid code.
        QTest::newRow("not JSON") << QByteArray("POST") << QStringLiteral("actual_app_version/")
                                  << QByteArray("text/plain") << QByteArray("{code}") << 415;
        QTest::newRow("not an object")
            << QByteArray("POST") << QStringLiteral("get_allowed_domain/")
            << QByteArray("application/json") << QByteArray(R"(["{code}"])") << 400;
        QTest::newRow("wrong code")
            << QByteArray("POST") << QStringLiteral("get_allowed_domain/")
            << QByteArray("application/json") << QByteArray(R"({"secret_code":"guess"})") << 403;
        // The QR secret does not open a non-QR operation, so the two codes are not
        // interchangeable.
        QTest::newRow("QR code for another operation")
            << QByteArray("POST") << QStringLiteral("get_allowed_sni/")
            << QByteArray("application/json") << QByteArray(R"({"secret_code":"{qr}"})") << 403;
        // A 3-character pairing code fails validation (400) before any lookup.
        QTest::newRow("malformed pairing code")
            << QByteArray("POST") << QStringLiteral("new_qr_connect/")
            << QByteArray("application/json")
            << QByteArray(R"({"qr_sec":"ABC","secret_code":"{qr}"})") << 400;
        // A valid-length pairing code that was never registered reaches the lookup and gets 404.
        QTest::newRow("unregistered pairing code")
            << QByteArray("POST") << QStringLiteral("get_qr_connect/")
            << QByteArray("application/json")
            << QByteArray(R"({"qr_sec":")" + QByteArray(128, 'a') + R"(","secret_code":"{qr}"})")
            << 404;
        // An unknown path gets 404 even with a valid code.
        QTest::newRow("unknown operation")
            << QByteArray("POST") << QStringLiteral("get_everything/")
            << QByteArray("application/json") << QByteArray(R"({"secret_code":"{code}"})") << 404;
    }

    void backendRefusals() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const QJsonObject config = service_->config();
        // Every occurrence of each placeholder is replaced with the running service's codes; rows
        // without a placeholder are sent unchanged.
        body.replace("{code}", config[QStringLiteral("apiSecretCode")].toString().toUtf8());
        body.replace("{qr}", config[QStringLiteral("apiQrSecretCode")].toString().toUtf8());
        // The first base URL is joined with the path by plain concatenation in statusOf.
        const QString base = config[QStringLiteral("apiBaseUrls")].toArray().first().toString();
        QCOMPARE(statusOf(base, method, path, contentType, body), status);
    }

    // However it is stopped, nothing it started keeps running; stopped by a signal it can
    // catch, it ends cleanly (and the script removes the folder's "ready"). In vpn mode its
    // network namespaces go with it too.
    void stopsEverythingItStarted_data() {
        QTest::addColumn<bool>("script");
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("vpn");
        // SIGINT and SIGTERM can be caught, so those rows expect a clean end; SIGKILL cannot, so
        // that row only checks that the children die.
        QTest::newRow("program, Ctrl-C") << false << int(SIGINT) << false;
        QTest::newRow("program, SIGKILL") << false << int(SIGKILL) << false;
        QTest::newRow("script, SIGTERM") << true << int(SIGTERM) << false;
        QTest::newRow("program in vpn mode, SIGTERM") << false << int(SIGTERM) << true;
    }

    void stopsEverythingItStarted() {
        QFETCH(bool, script);
        QFETCH(int, signal);
        QFETCH(bool, vpn);
        // The vpn row is skipped, not failed, on hosts where network namespaces cannot be made.
        if (vpn && !orvik::test::NetnsBed::unavailableReason().isEmpty())
            QSKIP(qPrintable(QStringLiteral("vpn mode in the demo needs network namespaces: ") +
                             orvik::test::NetnsBed::unavailableReason()));
        // Lets the script find the program next to the built binary. The variable stays set for
        // the rows that follow.
        if (script)
            qputenv("ORVIK_BUILD_DIR", QFileInfo(kProgram).absolutePath().toUtf8());
        DemoProcess service({script ? kScript : kProgram});
        QVERIFY2(service.start(vpn ? QStringList{QStringLiteral("--vpn")} : QStringList()),
                 qPrintable(service.output()));
        QString clientNs;
        if (vpn) {
            // In vpn mode the service writes the client namespace's name to this file. A positive
            // index proves veth-c exists inside that namespace.
            QFile name(service.folder() + QStringLiteral("/namespace"));
            QVERIFY(name.open(QIODevice::ReadOnly));
            clientNs = QString::fromUtf8(name.readAll());
            QVERIFY2(orvik::test::NetnsBed::linkIndex(clientNs, QStringLiteral("veth-c")) > 0,
                     qPrintable(clientNs));
        }
        // The children are recorded before the signal, because once the service dies they are
        // reparented and no longer count as its descendants.
        const QList<int> started = DemoProcess::descendants(service.pid());
        QStringList commands;
        for (int pid : started)
            commands << DemoProcess::commandLine(pid);
        // Exactly one proxy and one TLS server must be running, so the later check covers both.
        QVERIFY2(commands.filter(QStringLiteral("sing-box run")).size() == 1,
                 qPrintable(commands.join(QLatin1Char('\n'))));
        QVERIFY2(commands.filter(QStringLiteral("openssl s_server")).size() == 1,
                 qPrintable(commands.join(QLatin1Char('\n'))));

        service.signal(signal);
        QVERIFY(service.finish());
        if (signal != SIGKILL) {
            // The shell script exits with 128 plus the signal (SIGTERM 15 gives 143); the program
            // itself exits with 0. After SIGKILL no handler runs, so neither the code nor the
            // message is checked.
            QCOMPARE(service.exitCode(), script ? 128 + signal : 0);
            QVERIFY2(service.output().contains(QLatin1String("has stopped")),
                     qPrintable(service.output()));
        }
        // Every recorded child must be gone within 5 s; on failure the message lists their command
        // lines.
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return std::none_of(started.begin(), started.end(), DemoProcess::alive); },
                5000),
            qPrintable(commands.join(QLatin1Char('\n'))));
        if (script)
            QVERIFY(!QFile::exists(service.folder() + QStringLiteral("/ready")));
        if (vpn)
            QVERIFY2(!QFile::exists(QStringLiteral("/run/netns/") + clientNs),
                     qPrintable(clientNs));
    }
};

// Generates main. The .moc include below is needed because the Q_OBJECT class is declared in this
// .cpp file.
QTEST_MAIN(TestDemoService)
#include "test_demo_service.moc"
