// The whole way through the window, as a person goes it, against the demo service: choose proxy
// mode in the settings, paste a subscription key on the key page (clipboard and "paste"), save,
// wait for the card's locations and delays, search "ger" in the location dialog and choose the
// German location, connect, see the card's status line and colour for "connected", switch the
// location while connected (the card reconnects), and disconnect. The real native library
// switches GNOME's proxy settings in a private D-Bus session, and where a network namespace of
// its own can be made the test runs inside one, so port 12678 and the demo's servers are its
// alone. With ORVIK_KEEP_TEST_DIRS set, each step's picture of the window is kept in the test's
// folder (screens/NN-step.png).
#include "demo_process.h"
#include "demo_service.h"
#include "engine/dll.h"
#include "ground/stop_signals.h"
#include "keys/vpn_key.h"
#include "session_bus.h"
#include "states/app_state.h"
#include "states/key_card_new_state.h"
#include "states/key_page_new_state.h"
#include "test_env.h"
#include "test_util.h"
#include "ui/change_location_dialog.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_button_c.h"
#include "ui/controls/my_setting.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/key_card.h"
#include "ui/key_page.h"
#include "ui/main_page.h"
#include "ui/my_app.h"
#include "ui/page_host.h"
#include "ui/settings_screen.h"
#include "ui/vpn_tab.h"
#include "ui/without_keys_panel.h"
#include "window_walk.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <csignal>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace orvik;
using demo::DemoProcess;
using test::press;
using test::waitFor;

namespace {

const QString kDemoProgram = QStringLiteral(ORVIK_DEMO_SERVICE_BIN);
constexpr quint16 kProxyPort = 12678;

// Why the test runs on the machine's own loopback; empty when it has a network namespace of
// its own (made in main(), before any thread exists, so every thread and child shares it).
QString& isolationProblem() {
    static QString problem;
    return problem;
}

void isolateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        isolationProblem() = QStringLiteral("no network namespace: ") + qt_error_string(errno);
        return;
    }
    // The new namespace's loopback is down until raised.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0 ||
        (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) != 0))
        isolationProblem() = QStringLiteral("loopback not raised: ") + qt_error_string(errno);
    if (fd >= 0)
        ::close(fd);
}

bool portTaken(quint16 port) {
    QTcpServer probe;
    return !probe.listen(QHostAddress::LocalHost, port);
}

// The client's tunnel engine (started with lib_win/config.json from this working directory),
// measurement engines left out.
bool tunnelEngineRuns(const QString& workDir) {
    const QString wanted = QFileInfo(workDir).canonicalFilePath();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        entry.toInt(&number);
        if (!number)
            continue;
        const QString base = QStringLiteral("/proc/") + entry;
        const QString command = QString::fromUtf8(test::readFile(base + QStringLiteral("/cmdline")))
                                    .replace(QChar(0), ' ');
        if (!command.startsWith(QLatin1String("lib_win/sing-box")) ||
            !command.contains(QLatin1String("lib_win/config.json")))
            continue;
        if (QFileInfo(base + QStringLiteral("/cwd")).canonicalFilePath() != wanted)
            continue;
        const QString stat = QString::fromUtf8(test::readFile(base + QStringLiteral("/stat")));
        const qsizetype close = stat.lastIndexOf(QLatin1Char(')'));
        if (close > 0 && stat.mid(close + 2, 1) != QLatin1String("Z"))
            return true;
    }
    return false;
}

// How many pixels of the image have exactly this colour.
int pixelsOf(const QImage& image, QColor color) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const QRgb wanted = color.rgb();
    int count = 0;
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            count += rgb.pixel(x, y) == wanted;
    return count;
}

} // namespace

class TestWindowDemo : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> env_;
    std::unique_ptr<test::SessionBus> bus_;
    std::unique_ptr<DemoProcess> demo_;
    test::StepPictures pictures_;

    void screenshot(QWidget& window, const QString& step) { pictures_.take(window, step); }

    QString report() const {
        return QStringLiteral("log:\n") + QString::fromUtf8(env_->logText()) +
               QStringLiteral("\ndemo service:\n") + demo_->output();
    }

private slots:
    void initTestCase() {
        const QString gnome = test::SessionBus::gnomeUnavailable();
        if (!gnome.isEmpty())
            QSKIP(qPrintable(QStringLiteral("needs GNOME's settings tools: ") + gnome));
        if (!isolationProblem().isEmpty()) {
            if (portTaken(kProxyPort))
                QSKIP(qPrintable(QStringLiteral("port 12678 is in use on this machine's loopback "
                                                "and the test has ") +
                                 isolationProblem()));
            qInfo().noquote() << "running on the machine's loopback:" << isolationProblem();
        }
        env_ = std::make_unique<test::TestEnv>();
        if (!qEnvironmentVariableIsEmpty("ORVIK_KEEP_TEST_DIRS")) {
            const QString screens =
                QFileInfo(env_->home()).dir().filePath(QStringLiteral("screens"));
            QVERIFY(QDir().mkpath(screens));
            pictures_ = test::StepPictures(screens);
        }
        // Proxy mode switches GNOME's settings on this bus only, never the machine's.
        bus_ = std::make_unique<test::SessionBus>(*env_);
        QVERIFY2(bus_->ok(), qPrintable(bus_->error()));
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().toUtf8());
        qunsetenv("XDG_CURRENT_DESKTOP");

        demo_ = std::make_unique<DemoProcess>(QStringList{kDemoProgram});
        QVERIFY2(demo_->start(), qPrintable(demo_->output()));
        demo_->applyConfig();
        // The engines check the demo's HTTPS hosts against its authority, as run-client.sh
        // has them do.
        qputenv("SSL_CERT_FILE", (demo_->folder() + QStringLiteral("/ca-bundle.pem")).toUtf8());
    }

    void cleanupTestCase() {
        if (demo_) {
            demo_->signal(SIGINT);
            demo_->finish();
        }
        demo_.reset();
        // The native library reached GNOME's settings through GLib in this process, whose
        // session bus connection raises SIGTERM when the bus goes away (as a desktop session
        // ends its programs): the bus stays until the process ends and is killed with it.
        static test::SessionBus* const kept = bus_.release();
        Q_UNUSED(kept);
        env_.reset();
    }

    void pasteSaveChooseConnectDisconnect() {
        const auto keys = demo_->keys();
        QVERIFY(!keys.isEmpty());
        const QString subscription = keys.first().second;
        QVERIFY(subscription.startsWith(QLatin1String("https://")));
        const QStringList mode = {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"),
                                  QStringLiteral("mode")};
        QCOMPARE(bus_->gsettings(mode), QStringLiteral("'none'"));

        MyApp window;
        QSignalSpy loaded(&window.appState(), &AppState::loaded);
        window.resize(MyApp::kWidth, MyApp::kHeight);
        window.show();
        QVERIFY(loaded.wait(30000));
        AppState& state = window.appState();
        state.changeLocale(&state.localeCustom.english());
        auto* main = window.findChild<MainPage*>();
        QVERIFY(main);
        // The service's own domains arrive after the first frame; the demo key is one of them.
        QVERIFY2(waitFor([] { return !VpnKey::allowedDomains.isEmpty(); }, 20000),
                 qPrintable(report()));
        screenshot(window, QStringLiteral("main-without-keys"));

        // Settings: the system proxy.
        const QString modeChosen =
            test::chooseMode(window, main, 1, pictures_, QStringLiteral("settings-proxy"));
        QVERIFY2(modeChosen.isEmpty(), qPrintable(modeChosen));
        QCOMPARE(state.connectMode, ConnectMode::proxy);

        // The key page: the key from the clipboard, validated, saved.
        KeyPageNew* page = test::pasteOnKeyPage(window, main, subscription, pictures_);
        QVERIFY(page);
        QCOMPARE(page->keyField()->text(), subscription);
        QVERIFY(page->pasteButton()->isHidden());
        // The pressed button goes away without handing its focus to another control.
        QVERIFY2(!page->saveButton()->hasFocus(), "the save button took the paste button's focus");
        QVERIFY2(waitFor([&] { return !page->saveButton()->isLoading(); }, 20000),
                 qPrintable(report()));
        QVERIFY2(page->state()->isValid, qPrintable(report()));
        QCOMPARE(page->state()->validKeyColor(), 0xFF00BC4Bu);
        screenshot(window, QStringLiteral("key-page-pasted"));
        press(page->saveButton());
        QVERIFY(waitFor([&] { return window.findChild<KeyPageNew*>() == nullptr; }));
        QCOMPARE(state.keys().size(), 1);
        const std::shared_ptr<VpnKey> key = state.keys().first();
        QCOMPARE(key->access, subscription);
        QCOMPARE(key->title, QStringLiteral("My vless key"));

        // The card: its locations, then every location's delay.
        KeyCardNew* card = test::loadedCard(main);
        QVERIFY2(card, qPrintable(report()));
        QVERIFY(key->vlessStatics);
        QCOMPARE(key->vlessStatics->size(), demo::DemoService::locationTitles().size());
        QVERIFY2(waitFor(
                     [&] {
                         for (const auto& location : *key->vlessStatics)
                             if (!location->ping.value())
                                 return false;
                         return true;
                     },
                     60000),
                 qPrintable(report()));
        for (const auto& location : *key->vlessStatics)
            QVERIFY2(*location->ping.value() < 999999,
                     qPrintable(location->title.value_or(QString())));
        // The automatic choice has a location: the card's line names its server.
        QVERIFY2(waitFor([&] { return key->currentAutoVlessStatic.value() != nullptr; }),
                 qPrintable(card->statusLine()));
        QVERIFY2(card->statusLine().startsWith(QLatin1String("127.0.0.2:")),
                 qPrintable(card->statusLine()));
        QVERIFY(!card->flagButton()->imagePath().isEmpty());
        screenshot(window, QStringLiteral("card-loaded"));

        // A new key starts with its first location chosen by hand; the automatic row takes
        // the fastest one instead.
        QVERIFY(!key->isAuto().value());
        const auto openDialog = [&]() -> ChangeLocationDialog* {
            press(card->flagButton());
            ChangeLocationDialog* opened = nullptr;
            [[maybe_unused]] const bool shown = waitFor([&] {
                opened = window.findChild<ChangeLocationDialog*>();
                return opened && opened->isVisible();
            });
            QTest::qWait(100);
            return opened;
        };
        ChangeLocationDialog* dialog = openDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->rows().size(), key->vlessStatics->size() + 1);
        screenshot(window, QStringLiteral("location-dialog"));
        press(dialog->rows()[0]);
        QVERIFY(waitFor([&] { return window.findChild<ChangeLocationDialog*>() == nullptr; }));
        QVERIFY(key->isAuto().value());
        const std::shared_ptr<VlessStatic> fastest = key->currentAutoVlessStatic.value();
        QVERIFY(fastest);
        QVERIFY(waitFor([&] {
            return card->statusLine() == QStringLiteral("%1:%2")
                                             .arg(fastest->server.value_or(QString()))
                                             .arg(fastest->serverPort.value_or(0));
        }));
        screenshot(window, QStringLiteral("card-auto"));

        // "ger" puts Germany first; choosing it closes the dialog.
        dialog = openDialog();
        QVERIFY(dialog);
        dialog->searchField()->setFocus();
        QTest::keyClicks(dialog->searchField(), QStringLiteral("ger"));
        QCOMPARE(key->vlessStatics->first()->title.value_or(QString()),
                 QStringLiteral("Germany 1"));
        QCOMPARE(key->vlessStatics->size(), demo::DemoService::locationTitles().size());
        screenshot(window, QStringLiteral("location-search-ger"));
        QSignalSpy closed(qobject_cast<DialogOverlay*>(dialog->parentWidget()),
                          &DialogOverlay::closed);
        press(dialog->rows()[1]);
        QCOMPARE(closed.size(), 1);
        QVERIFY(!key->isAuto().value());
        const std::shared_ptr<VlessStatic> germany = key->currentVlessStatic.value();
        QVERIFY(germany);
        QCOMPARE(germany->title.value_or(QString()), QStringLiteral("Germany 1"));
        QCOMPARE(key->status, ConnectStatus::disconnected); // only stored while disconnected
        const QString germanyLine = QStringLiteral("%1:%2")
                                        .arg(germany->server.value_or(QString()))
                                        .arg(germany->serverPort.value_or(0));
        QVERIFY(waitFor([&] { return card->statusLine() == germanyLine; }));
        screenshot(window, QStringLiteral("card-germany"));

        // Connect: the desktop's proxy points at the listener and the card shows "connected".
        QCOMPARE(card->bodyButton()->text(), QStringLiteral("connect"));
        press(card->bodyButton());
        QVERIFY2(waitFor([&] { return key->status == ConnectStatus::connected; }, 60000),
                 qPrintable(report()));
        QTest::qWait(100);
        QCOMPARE(card->statusLine(), germanyLine);
        QCOMPARE(card->bodyButton()->text(), QStringLiteral("disconnect"));
        QVERIFY2(pixelsOf(card->statusRow()->grab().toImage(),
                          QColor::fromRgba(statusColor(ConnectStatus::connected))) > 20,
                 "no status square in the colour of connected");
        QCOMPARE(bus_->gsettings(mode), QStringLiteral("'manual'"));
        QCOMPARE(
            bus_->gsettings({QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.http"),
                             QStringLiteral("port")}),
            QStringLiteral("12678"));
        QVERIFY(tunnelEngineRuns(env_->workDir()));
        screenshot(window, QStringLiteral("connected-germany"));

        // Another location while connected: the card reconnects through it.
        dialog = openDialog();
        QVERIFY(dialog);
        dialog->searchField()->setFocus();
        QTest::keyClicks(dialog->searchField(), QStringLiteral("neth"));
        QCOMPARE(key->vlessStatics->first()->title.value_or(QString()),
                 QStringLiteral("Netherlands 1"));
        screenshot(window, QStringLiteral("location-search-neth-connected"));
        press(dialog->rows()[1]);
        const std::shared_ptr<VlessStatic> netherlands = key->currentVlessStatic.value();
        QVERIFY(netherlands);
        QCOMPARE(netherlands->title.value_or(QString()), QStringLiteral("Netherlands 1"));
        const QString netherlandsLine = QStringLiteral("%1:%2")
                                            .arg(netherlands->server.value_or(QString()))
                                            .arg(netherlands->serverPort.value_or(0));
        QVERIFY2(waitFor(
                     [&] {
                         return key->status == ConnectStatus::connected &&
                                card->statusLine() == netherlandsLine;
                     },
                     60000),
                 qPrintable(report()));
        QCOMPARE(bus_->gsettings(mode), QStringLiteral("'manual'"));
        screenshot(window, QStringLiteral("connected-netherlands"));

        // Disconnect: the proxy setting and the engine are gone.
        press(card->bodyButton());
        QVERIFY2(waitFor([&] { return key->status == ConnectStatus::disconnected; }, 20000),
                 qPrintable(report()));
        QCOMPARE(card->bodyButton()->text(), QStringLiteral("connect"));
        QVERIFY(pixelsOf(card->statusRow()->grab().toImage(),
                         QColor::fromRgba(statusColor(ConnectStatus::disconnected))) > 20);
        QVERIFY(waitFor([&] { return bus_->gsettings(mode) == QStringLiteral("'none'"); }));
        QVERIFY(waitFor([&] { return !tunnelEngineRuns(env_->workDir()); }, 5000));
        screenshot(window, QStringLiteral("disconnected"));

        // Logout or shutdown (SIGTERM) while connected ends the client as Quit does, wired as
        // the client's start-up wires it: the desktop's proxy is back at once and no document
        // with the server's credentials is left.
        press(card->bodyButton());
        QVERIFY2(waitFor([&] { return key->status == ConnectStatus::connected; }, 60000),
                 qPrintable(report()));
        QCOMPARE(bus_->gsettings(mode), QStringLiteral("'manual'"));
        QVERIFY(QFile::exists(env_->libWin() + QStringLiteral("/config.json")));
        StopSignals stopSignals;
        QObject::connect(&stopSignals, &StopSignals::requested, &window, &MyApp::quit);
        ::raise(SIGTERM);
        QVERIFY(waitFor(
            [&] {
                return bus_->gsettings(mode) == QStringLiteral("'none'") &&
                       !QFile::exists(env_->libWin() + QStringLiteral("/config.json"));
            },
            2000));
        QCOMPARE(key->status, ConnectStatus::disconnected);
        QVERIFY(waitFor([&] { return !tunnelEngineRuns(env_->workDir()); }, 5000));
    }
};

int main(int argc, char* argv[]) {
    isolateNetwork();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TestWindowDemo test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_demo.moc"
