// The main page's service steps (firewall rule renewal, allowed addresses, version check) and the
// allowed SNI names of the application state, against a local HTTPS backend. Firewall failure
// paths use the scripted stand-in of the native library (FakeLibrary in the names).
#include "backend/api.h"
#include "engine/dll.h"
#include "ground/config.h"
#include "http_test_server.h"
#include "log_lines.h"
#include "recording_dialogs.h"
#include "states/app_state.h"
#include "states/main_page_backend.h"
#include "test_ca.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace orvik;
using namespace orvik::test;

namespace {

QStringList& consoleLines() {
    static QStringList lines;
    return lines;
}

void captureConsole(QtMsgType, const QMessageLogContext&, const QString& message) {
    consoleLines() << message;
}

// A fresh copy of the scripted library per test: each load starts its answers from the top.
void useFakeLibrary(const TestEnv& env, const nlohmann::json& script) {
    static int copies = 0;
    const QString copy = env.libWin() + QStringLiteral("/fake_%1.so").arg(++copies);
    QFile::copy(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"), copy);
    QFile file(env.libWin() + QStringLiteral("/fake_script.json"));
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray::fromStdString(script.dump()));
    file.close();
    Dll::setLibraryPath(copy);
}

QStringList fakeCalls(const TestEnv& env) {
    QFile file(env.libWin() + QStringLiteral("/fake_calls.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList calls;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts))
        if (!line.startsWith(QStringLiteral("FreeString(")))
            calls << line;
    return calls;
}

std::unique_ptr<HttpTestServer> jsonServer(const TestCa& ca, int status, const QByteArray& body,
                                           const QByteArray& type = "application/json") {
    auto server = std::make_unique<HttpTestServer>(&ca);
    server->listen();
    server->setHandler([=](const HttpRequest&) {
        HttpResponse response;
        response.status = status;
        response.body = body;
        response.headers << std::pair<QByteArray, QByteArray>("Content-Type", type);
        return response;
    });
    return server;
}

} // namespace

class TestBackendSteps : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TestCa> ca_;

private slots:
    void initTestCase() {
        ca_ = std::make_unique<TestCa>();
        QVERIFY2(ca_->ok(), qPrintable(ca_->error()));
    }

    void init() {
        Log::reset();
        VpnKey::allowedDomains.clear();
        VpnKey::allowedIPs.clear();
        consoleLines().clear();
    }

    void cleanup() { qInstallMessageHandler(nullptr); }

    void firewallRenewalFakeLibrary_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("calls"); // "Add" stands for the add with the path
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("no rule: nothing deleted, one added")
            << R"({"CheckFirewallRule": ["false"]})" << QStringList{"CheckFirewallRule()", "Add"}
            << QStringList{};
        QTest::newRow("two rules: two deletions, then one added")
            << R"({"CheckFirewallRule": ["true", "true", "no rule"]})"
            << QStringList{"CheckFirewallRule()",  "DeleteFirewallRule()", "CheckFirewallRule()",
                           "DeleteFirewallRule()", "CheckFirewallRule()",  "Add"}
            << QStringList{};
        QTest::newRow("failed check: shown, nothing deleted, add still tried")
            << R"({"CheckFirewallRule": ["Error check rule: access denied"]})"
            << QStringList{"CheckFirewallRule()", "Add"}
            << QStringList{"Error check rule: access denied"};
        QTest::newRow("failed add: shown")
            << R"({"CheckFirewallRule": ["false"], "AddFirewallRule": ["Error add rule: 5"]})"
            << QStringList{"CheckFirewallRule()", "Add"} << QStringList{"Error add rule: 5"};
        QTest::newRow("add answers neither success nor error: silent")
            << R"({"CheckFirewallRule": ["false"], "AddFirewallRule": ["added?"]})"
            << QStringList{"CheckFirewallRule()", "Add"} << QStringList{};
        QStringList endless;
        for (int i = 0; i < MainPageBackend::kMaxRuleDeletions; ++i)
            endless << "CheckFirewallRule()"
                    << "DeleteFirewallRule()";
        endless << "CheckFirewallRule()"
                << "Add";
        QTest::newRow("a rule that never goes: bounded, reported, add still tried")
            << R"({"CheckFirewallRule": ["true"]})" << endless
            << QStringList{QStringLiteral("Error delete firewall rule: the rule is still there "
                                          "after %1 deletions")
                               .arg(MainPageBackend::kMaxRuleDeletions)};
    }
    void firewallRenewalFakeLibrary() {
        QFETCH(QString, script);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, errors);
        TestEnv env;
        useFakeLibrary(env, nlohmann::json::parse(script.toStdString()));
        RecordingDialogs dialogs;
        Api api;
        MainPageBackend backend(api);
        backend.handleFirewallRules();

        const QString program = QDir::currentPath() + QStringLiteral("/lib_win/sing-box");
        calls.replace(calls.indexOf("Add"), QStringLiteral("AddFirewallRule(%1)").arg(program));
        QCOMPARE(fakeCalls(env), calls);
        QCOMPARE(dialogs.errors, errors);
        QVERIFY(logMessages().contains(QStringLiteral("CURRENT DIRECTORY: ") + program + "."));
    }

    void firewallWithoutNativeLibrary() {
        TestEnv env;
        Dll::setLibraryPath(env.libWin() + QStringLiteral("/missing.so"));
        RecordingDialogs dialogs;
        Api api;
        MainPageBackend backend(api);
        backend.handleFirewallRules();
        QCOMPARE(dialogs.errors.size(), 2); // the check, then the add
        for (const QString& error : dialogs.errors)
            QVERIFY2(error.startsWith("Error rule check func: Failed to load dynamic library"),
                     qPrintable(error));
    }

    void firewallWithUnreadableWorkingDirectoryFakeLibrary() {
        TestEnv env;
        useFakeLibrary(env, nlohmann::json::object());
        QTemporaryDir gone;
        QVERIFY(QDir::setCurrent(gone.path()));
        QVERIFY(QDir().rmdir(gone.path()));
        RecordingDialogs dialogs;
        Api api;
        MainPageBackend backend(api);
        backend.addFirewallRule();
        QCOMPARE(dialogs.errors,
                 QStringList{"Error get current directory (): No such file or directory"});
        QDir::setCurrent(env.workDir());
        QVERIFY(!fakeCalls(env).join(' ').contains("AddFirewallRule"));
    }

    void allowedAddresses_data() {
        QTest::addColumn<int>("status"); // 0: no answer
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<QStringList>("ips");
        QTest::addColumn<QString>("consoleError");
        QTest::newRow("both lists")
            << 200
            << QByteArray(
                   R"({"domains":["orvikvpn.com","cdn.orvik.net"],"IPs":["203.0.113.5","203.0.113.6"]})")
            << QStringList{"orvikvpn.com", "cdn.orvik.net"}
            << QStringList{"203.0.113.5", "203.0.113.6"} << QString();
        QTest::newRow("a number among the domains: earlier texts stay, IPs not read")
            << 200 << QByteArray(R"({"domains":["orvikvpn.com",5,"x.net"],"IPs":["203.0.113.5"]})")
            << QStringList{"orvikvpn.com"} << QStringList{} << "getAllowedError: ";
        QTest::newRow("IPs missing")
            << 200 << QByteArray(R"({"domains":["a.net"]})") << QStringList{"a.net"}
            << QStringList{} << "getAllowedError: ";
        QTest::newRow("not an object") << 200 << QByteArray(R"(["a.net"])") << QStringList{}
                                       << QStringList{} << "getAllowedError: ";
        QTest::newRow("status 500 leaves both empty")
            << 500 << QByteArray(R"({"domains":["a.net"],"IPs":["203.0.113.5"]})") << QStringList{}
            << QStringList{} << QString();
        QTest::newRow("no answer leaves both empty")
            << 0 << QByteArray() << QStringList{} << QStringList{} << QString();
    }
    void allowedAddresses() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, domains);
        QFETCH(QStringList, ips);
        QFETCH(QString, consoleError);
        TestEnv env;
        ca_->trustInConfig();
        auto server = jsonServer(*ca_, status, body);
        RecordingDialogs dialogs;
        Api api;
        if (status != 0)
            api.baseUrls = QStringList{server->baseUrl() + "/api/"};
        MainPageBackend backend(api);
        qInstallMessageHandler(captureConsole);
        QCoro::waitFor(backend.getAllowed());
        qInstallMessageHandler(nullptr);

        QCOMPARE(VpnKey::allowedDomains, domains);
        QCOMPARE(VpnKey::allowedIPs, ips);
        QVERIFY(dialogs.errors.isEmpty());
        const QStringList console = consoleLines();
        QCOMPARE(console.size(), consoleError.isEmpty() ? 2 : 3);
        if (!consoleError.isEmpty())
            QVERIFY2(console[0].startsWith(consoleError), qPrintable(console[0]));
        QCOMPARE(console[console.size() - 2],
                 QStringLiteral("allowedDomains: [") + domains.join(", ") + "]");
        QCOMPARE(console.last(), QStringLiteral("allowedIPs: [") + ips.join(", ") + "]");
    }

    void versionCheck_data() {
        QTest::addColumn<int>("status"); // 0: no answer
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("actual");
        QTest::addColumn<QString>("link"); // null: none
        QTest::addColumn<bool>("error");
        const QByteArray json = "application/json";
        const QString link = "https://dl.example/WINDOWS_OrvikVPN_1.2.4.exe";
        QTest::newRow("own version: no button")
            << 200 << QByteArray(R"({"windows_version":"1.2.3","windows_link":null})") << json
            << true << QString() << false;
        QTest::newRow("newer version with link")
            << 200
            << QByteArray(R"({"windows_version":"1.2.4","windows_link":"LINK"})")
                   .replace("LINK", link.toUtf8())
            << json << false << link << false;
        QTest::newRow("lower version also offers the update")
            << 200 << QByteArray(R"({"windows_version":"1.0.0","windows_link":"x"})") << json
            << false << "x" << false;
        QTest::newRow("text equality only")
            << 200 << QByteArray(R"({"windows_version":"1.2.3 ","windows_link":"x"})") << json
            << false << "x" << false;
        QTest::newRow("no link") << 200 << QByteArray(R"({"windows_version":"2.0"})") << json
                                 << false << QString() << false;
        QTest::newRow("link of the wrong kind: button, error")
            << 200 << QByteArray(R"({"windows_version":"2.0","windows_link":7})") << json << false
            << QString() << true;
        QTest::newRow("answer not JSON: error, no button")
            << 200 << QByteArray("maintenance") << QByteArray("text/plain") << true << QString()
            << true;
        QTest::newRow("status 500: nothing") << 500 << QByteArray(R"({"windows_version":"9"})")
                                             << json << true << QString() << false;
        QTest::newRow("no answer: nothing")
            << 0 << QByteArray() << json << true << QString() << false;
    }
    void versionCheck() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, type);
        QFETCH(bool, actual);
        QFETCH(QString, link);
        QFETCH(bool, error);
        TestEnv env;
        ca_->trustInConfig();
        auto server = jsonServer(*ca_, status, body, type);
        RecordingDialogs dialogs;
        Api api;
        if (status != 0)
            api.baseUrls = QStringList{server->baseUrl() + "/api/"};
        MainPageBackend backend(api);
        QCoro::waitFor(backend.checkActualVersion());
        QCOMPARE(backend.isActualVersion.value(), actual);
        QCOMPARE(backend.windowsLink.has_value(), !link.isNull());
        if (!link.isNull())
            QCOMPARE(*backend.windowsLink, link);
        QCOMPARE(dialogs.errors,
                 error ? QStringList{"Unknown error get actual version."} : QStringList{});
        const bool logged = logText().contains("Unknown error get actual version: ");
        QCOMPARE(logged, error);
    }

    void versionAnswerAfterThePageIsGoneChangesNothing() {
        TestEnv env;
        ca_->trustInConfig();
        auto server = jsonServer(*ca_, 200, R"({"windows_version":"7","windows_link":7})");
        RecordingDialogs dialogs;
        Api api;
        api.baseUrls = QStringList{server->baseUrl() + "/api/"};
        auto backend = std::make_unique<MainPageBackend>(api);
        auto check = backend->checkActualVersion();
        backend.reset();
        QCoro::waitFor(check);
        QVERIFY(dialogs.errors.isEmpty());
    }

    void afterFirstFrameFakeLibrary() {
        TestEnv env;
        ca_->trustInConfig();
        useFakeLibrary(env, nlohmann::json{{"CheckFirewallRule", {"false"}}});
        HttpTestServer server(ca_.get());
        QVERIFY(server.listen());
        server.setHandler([](const HttpRequest& request) {
            HttpResponse response;
            response.headers << std::pair<QByteArray, QByteArray>("Content-Type",
                                                                  "application/json");
            response.body = request.target.contains("domain")
                                ? R"({"domains":["orvikvpn.com"],"IPs":["203.0.113.5"]})"
                                : R"({"windows_version":"1.3.0","windows_link":"l"})";
            return response;
        });
        RecordingDialogs dialogs;
        Api api;
        api.baseUrls = QStringList{server.baseUrl() + "/api/"};
        MainPageBackend backend(api);
        QCoro::waitFor(backend.afterFirstFrame());
        QCOMPARE(fakeCalls(env).size(), 2); // the firewall step ran first, to its end
        QCOMPARE(backend.isActualVersion.value(), false);
        QTRY_COMPARE(VpnKey::allowedIPs, QStringList{"203.0.113.5"});
        QCOMPARE(server.requests().size(), 2);
    }

    void allowedSnis_data() {
        QTest::addColumn<int>("status"); // 0: no answer
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("snis");
        QTest::addColumn<bool>("told");
        QTest::addColumn<bool>("logged");
        QTest::newRow("texts kept, others skipped")
            << 200 << QByteArray(R"({"snis":["www.google.com",3,null,"yandex.ru",{"a":1}]})")
            << QStringList{"www.google.com", "yandex.ru"} << true << false;
        QTest::newRow("empty list")
            << 200 << QByteArray(R"({"snis":[]})") << QStringList{} << true << false;
        QTest::newRow("not a list")
            << 200 << QByteArray(R"({"snis":"a"})") << QStringList{} << false << true;
        QTest::newRow("no snis") << 200 << QByteArray(R"({"other":1})") << QStringList{} << false
                                 << true;
        QTest::newRow("status 404")
            << 404 << QByteArray(R"({"snis":["a"]})") << QStringList{} << false << false;
        QTest::newRow("no answer") << 0 << QByteArray() << QStringList{} << false << false;
    }
    void allowedSnis() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, snis);
        QFETCH(bool, told);
        QFETCH(bool, logged);
        TestEnv env;
        ca_->trustInConfig();
        useFakeLibrary(env, nlohmann::json::object());
        auto server = jsonServer(*ca_, status, body);
        AppState state;
        QSignalSpy loaded(&state, &AppState::loaded);
        QVERIFY(loaded.wait(10000));
        state.allowedSnis = QStringList{"stale.example"};
        if (status != 0)
            state.api->baseUrls = QStringList{server->baseUrl() + "/api/"};
        QSignalSpy changed(&state, &AppState::changed);
        QCoro::waitFor(state.getAllowedSnis());
        QCOMPARE(state.allowedSnis, snis);
        QCOMPARE(changed.count(), told ? 1 : 0);
        QCOMPARE(logText().contains("Error parse SNIs: "), logged);
    }
};

QTEST_GUILESS_MAIN(TestBackendSteps)
#include "test_backend_steps.moc"
