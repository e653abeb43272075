// The demo in vpn mode as scripts/run-client.sh --demo shows it with root: the demo service's
// servers and hosts on the server host of a network-namespace bed, the privileged helper on the
// client host, and the window run there by a normal user (a member of the helper's group, made
// for the test). Through the window, as a person goes: vpn mode in the settings, the
// subscription key pasted and saved, connect; the card shows "connected" (the IP echo came back
// with the server's address, so traffic went through the tunnel), the helper's routes are in
// place, and after the disconnect nothing of the tunnel is left. With ORVIK_KEEP_TEST_DIRS set,
// each step's picture of the window is kept (screens/NN-step.png beside the demo's folder).
//
// The test runs itself twice: as root it sets up the bed, the demo and the helper, and runs the
// window's half ("--as-member") as the member in the client's namespace.
#include "demo_process.h"
#include "ground/config.h"
#include "helper_bed.h"
#include "keys/vpn_key.h"
#include "netns_bed.h"
#include "states/app_state.h"
#include "states/key_page_new_state.h"
#include "test_env.h"
#include "test_util.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_button_c.h"
#include "ui/controls/my_setting.h"
#include "ui/key_card.h"
#include "ui/key_page.h"
#include "ui/main_page.h"
#include "ui/my_app.h"
#include "ui/settings_screen.h"
#include "ui/vpn_tab.h"
#include "ui/without_keys_panel.h"
#include "window_walk.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <csignal>
#include <memory>
#include <sys/stat.h>

using namespace orvik;
using demo::DemoProcess;
using test::HelperBed;
using test::NetnsBed;
using test::press;
using test::waitFor;

namespace {

const QString kDemoProgram = QStringLiteral(ORVIK_DEMO_SERVICE_BIN);
const char* const kAsMember = "--as-member";

// The routes of the library's protocol in this process's namespace, as `ip` lists them.
QString libraryRoutesHere() {
    QProcess ip;
    ip.start(QStringLiteral("ip"),
             {QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show"),
              QStringLiteral("proto"), QStringLiteral("79")});
    ip.waitForFinished(10000);
    return QString::fromUtf8(ip.readAllStandardOutput()).trimmed();
}

} // namespace

// The window's half, run as the member on the client host.
class VpnWindowAsMember : public QObject {
    Q_OBJECT
public:
    VpnWindowAsMember(QString demoFolder, QString screens)
        : demoFolder_(std::move(demoFolder)), screens_(std::move(screens)) {}

private:
    QString demoFolder_;
    QString screens_;
    std::unique_ptr<test::TestEnv> env_;
    test::StepPictures pictures_{screens_};

    void screenshot(QWidget& window, const QString& step) { pictures_.take(window, step); }

    QString report() const { return QStringLiteral("log:\n") + QString::fromUtf8(env_->logText()); }

private slots:
    void initTestCase() {
        env_ = std::make_unique<test::TestEnv>();
        // The demo's client configuration, as ORVIK_CONFIG gives it to the client.
        QFile file(demoFolder_ + QStringLiteral("/config.json"));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        const auto members = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
        QVERIFY(members.is_object());
        for (const auto& [key, value] : members.items())
            Config::set(key, value);
        qputenv("SSL_CERT_FILE", (demoFolder_ + QStringLiteral("/ca-bundle.pem")).toUtf8());
    }

    void cleanupTestCase() { env_.reset(); }

    void pasteConnectDisconnect() {
        QFile keysFile(demoFolder_ + QStringLiteral("/keys.json"));
        QVERIFY(keysFile.open(QIODevice::ReadOnly));
        const QString subscription = QJsonDocument::fromJson(keysFile.readAll())
                                         .array()
                                         .first()[QStringLiteral("access")]
                                         .toString();
        QVERIFY(subscription.startsWith(QLatin1String("https://")));

        MyApp window;
        QSignalSpy loaded(&window.appState(), &AppState::loaded);
        window.resize(MyApp::kWidth, MyApp::kHeight);
        window.show();
        QVERIFY(loaded.wait(30000));
        AppState& state = window.appState();
        state.changeLocale(&state.localeCustom.english());
        auto* main = window.findChild<MainPage*>();
        QVERIFY(main);
        QVERIFY2(waitFor([] { return !VpnKey::allowedDomains.isEmpty(); }, 20000),
                 qPrintable(report()));

        // Settings: vpn mode.
        const QString modeChosen =
            test::chooseMode(window, main, 0, pictures_, QStringLiteral("settings-vpn"));
        QVERIFY2(modeChosen.isEmpty(), qPrintable(modeChosen));
        QCOMPARE(state.connectMode, ConnectMode::vpn);

        // The key page: the key from the clipboard, validated, saved.
        KeyPageNew* page = test::pasteOnKeyPage(window, main, subscription, pictures_);
        QVERIFY(page);
        QCOMPARE(page->keyField()->text(), subscription);
        QVERIFY2(waitFor([&] { return !page->saveButton()->isLoading(); }, 20000),
                 qPrintable(report()));
        QVERIFY2(page->state()->isValid, qPrintable(report()));
        press(page->saveButton());
        QVERIFY(waitFor([&] { return window.findChild<KeyPageNew*>() == nullptr; }));
        QCOMPARE(state.keys().size(), 1);
        const std::shared_ptr<VpnKey> key = state.keys().first();

        KeyCardNew* card = test::loadedCard(main);
        QVERIFY2(card, qPrintable(report()));
        // The locations sit on the server host, not on loopback.
        QVERIFY2(
            card->statusLine().startsWith(QLatin1String(NetnsBed::kServer4) + QLatin1Char(':')),
            qPrintable(card->statusLine()));
        screenshot(window, QStringLiteral("card-loaded"));

        // Connect: the helper sets the tunnel up; "connected" means the IP echo saw the
        // server's address.
        QCOMPARE(card->bodyButton()->text(), QStringLiteral("connect"));
        press(card->bodyButton());
        QVERIFY2(waitFor([&] { return key->status == ConnectStatus::connected; }, 60000),
                 qPrintable(report()));
        QTest::qWait(100);
        QCOMPARE(card->bodyButton()->text(), QStringLiteral("disconnect"));
        const QString routes = libraryRoutesHere();
        QVERIFY2(routes.contains(QLatin1String("0.0.0.0/1 dev OrvikVPN")) &&
                     routes.contains(QLatin1String("128.0.0.0/1 dev OrvikVPN")) &&
                     routes.contains(QLatin1String(NetnsBed::kServer4)),
                 qPrintable(routes));
        screenshot(window, QStringLiteral("connected-vpn"));

        // Disconnect: the helper takes the routes away.
        press(card->bodyButton());
        QVERIFY2(waitFor([&] { return key->status == ConnectStatus::disconnected; }, 20000),
                 qPrintable(report()));
        QVERIFY2(waitFor([] { return libraryRoutesHere().isEmpty(); }, 5000),
                 qPrintable(libraryRoutesHere()));
        screenshot(window, QStringLiteral("disconnected-vpn"));
    }
};

// The root half: the bed, the demo, the helper, and the member's run of the window.
class TestWindowDemoVpn : public QObject {
    Q_OBJECT
private slots:
    void vpnModeAsMemberThroughHelper() {
        SKIP_WITHOUT_HELPER_BED();
        DemoProcess demo(QStringList{kDemoProgram});
        QVERIFY2(demo.start({QStringLiteral("--vpn")}), qPrintable(demo.output()));
        const QString ns =
            QString::fromUtf8(test::readFile(demo.folder() + QStringLiteral("/namespace")));
        QVERIFY2(ns.startsWith(QLatin1String("orvik-t")), qPrintable(ns));
        HelperBed helper(ns);
        QVERIFY2(helper.ok(), qPrintable(helper.error()));
        const HelperBed::User& member = helper.member();

        // The member reaches the demo's files and nothing else of the test's.
        const QString top = QFileInfo(demo.folder()).path();
        ::chmod(QFile::encodeName(top).constData(), 0711);
        ::chmod(QFile::encodeName(demo.folder()).constData(), 0711);
        QVERIFY(HelperBed::giveTo(demo.folder() + QStringLiteral("/config.json"), member));
        QString screens;
        if (!qEnvironmentVariableIsEmpty("ORVIK_KEEP_TEST_DIRS")) {
            screens = top + QStringLiteral("/screens");
            QVERIFY(QDir().mkpath(screens));
            QVERIFY(HelperBed::giveTo(screens, member));
            qInfo().noquote() << "screens of the window:" << screens;
        }

        QProcess window;
        window.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList environment = QProcess::systemEnvironment();
        environment << helper.socketVariable();
        window.setEnvironment(environment);
        const QStringList command =
            helper.as(member) + QStringList{QCoreApplication::applicationFilePath(),
                                            QString::fromLatin1(kAsMember), demo.folder(), screens};
        window.start(command.first(), command.mid(1));
        QVERIFY(window.waitForStarted(10000));
        QVERIFY2(window.waitForFinished(300000), "the member's window did not end");
        QVERIFY2(window.exitStatus() == QProcess::NormalExit && window.exitCode() == 0,
                 qPrintable(QStringLiteral("the member's window failed; the helper said:\n") +
                            helper.helperLog().right(4000)));

        // Nothing of the tunnel is left on the client host.
        QVERIFY2(NetnsBed::libraryRoutes(ns).isEmpty(),
                 qPrintable(NetnsBed::libraryRoutes(ns).join(QStringLiteral(", "))));
        QCOMPARE(NetnsBed::linkIndex(ns, QStringLiteral("OrvikVPN")), -1);
        demo.signal(SIGINT);
        QVERIFY(demo.finish());
    }
};

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QTEST_SET_MAIN_SOURCE_PATH
    if (argc >= 3 && QByteArray(argv[1]) == kAsMember) {
        VpnWindowAsMember test(QString::fromLocal8Bit(argv[2]),
                               argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
        char* own[] = {argv[0], nullptr};
        return QTest::qExec(&test, 1, own);
    }
    TestWindowDemoVpn test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_demo_vpn.moc"
