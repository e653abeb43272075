// The settings screen, the QR screen and the new-version dialog as widgets in an offscreen
// window: choices are stored and shown at once, the QR screen pairs with a local backend
// stand-in, and the new-version dialog follows its download.
#include "engine/dll.h"
#include "ground/config.h"
#include "platform/installer.h"
#include "qr_backend.h"
#include "recording_dialogs.h"
#include "states/app_state.h"
#include "states/new_version_dialog_state.h"
#include "states/qr_adding_key_screen_state.h"
#include "states/settings_screen_state.h"
#include "test_env.h"
#include "ui/assets.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_setting.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/key_page.h"
#include "ui/navigation.h"
#include "ui/new_version_dialog.h"
#include "ui/page_host.h"
#include "ui/qr_adding_key_screen.h"
#include "ui/settings_screen.h"
#include "ui_steps.h"
#include "update_fixtures.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

using namespace orvik;
using namespace orvik::test;

namespace {

// A window of the client's size holding a page host, with the application state as its child.
struct Window {
    QWidget window;
    PageHost* host;
    AppState* state;
    explicit Window(QSize size = {393, 752}) {
        window.resize(size);
        state = new AppState(&window);
        QSignalSpy loaded(state, &AppState::loaded);
        loaded.wait(5000);
        host = new PageHost(&window);
        host->setGeometry(window.rect());
        host->setMainPage(new QWidget);
        window.show();
    }
};

QStringList rowTexts(const SettingsPanel* panel, bool activeOnly = false) {
    QStringList texts;
    for (const MySetting* row : panel->rows())
        if (!activeOnly || row->isActive())
            texts << row->text();
    return texts;
}

const QByteArray kKeyAnswer =
    R"({"key_value":"ss://Y2hhY2hhMjA6c2VjcmV0@203.0.113.9:8388#phone","key_name":"Phone key"})";
const char* kQrCode = "4f1c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e7"
                      "a11c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e7a11c0de5ec2e";

QCoro::Task<bool> acceptShadowsocks(QString access) {
    co_return access.startsWith(QStringLiteral("ss://"));
}

// What the installer records of its silent run: the platform's silent-install arguments.
std::optional<QByteArray> silentRun() {
    QByteArrayList arguments;
    for (const std::string& argument : platform::kInstallerArguments)
        arguments << QByteArray::fromStdString(argument);
    return arguments.join(' ');
}

} // namespace

class TestSettingsQrUpdate : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> env_;
    std::unique_ptr<test::RecordingDialogs> dialogs_;
    std::unique_ptr<TestCa> ca_;
    QTemporaryDir keys_;
    Publisher publisher_;
    QByteArray signed_;
    QByteArray unsigned_;

    // The installer host, serving body in pieces of chunk bytes every intervalMs.
    struct Host {
        HttpTestServer server;
        QString link;
        Host(const TestCa& ca, const QByteArray& body, int chunk, int intervalMs) : server(&ca) {
            server.listen();
            link = server.baseUrl() + "/releases/WINDOWS_OrvikVPN_1.2.4_setup";
            server.setHandler([body, chunk, intervalMs](const HttpRequest&) {
                HttpResponse response;
                response.body = body;
                response.chunkSize = chunk;
                response.chunkIntervalMs = intervalMs;
                return response;
            });
        }
    };

    NewVersionDialog* openUpdate(Window& w, const Host& host) {
        DialogOverlay* overlay = showNewVersionDialog(w.host, *w.state, host.link);
        return overlay ? qobject_cast<NewVersionDialog*>(overlay->card()) : nullptr;
    }

    // Opens the QR screen against backend, polling every interval.
    QrAddingKeyScreen* openQr(Window& w, QrBackend& backend, std::chrono::milliseconds interval) {
        w.state->api->baseUrls = QStringList{backend.server.baseUrl() + "/api/"};
        openQrAddingKeyScreen(*w.state, w.host);
        auto* screen = qobject_cast<QrAddingKeyScreen*>(w.host->topPage());
        screen->state()->validator = acceptShadowsocks;
        screen->state()->pollInterval = interval;
        return screen;
    }

private slots:
    void initTestCase() {
        env_ = std::make_unique<test::TestEnv>();
        ca_ = std::make_unique<TestCa>();
        QVERIFY2(ca_->ok(), qPrintable(ca_->error()));
        ca_->trustInConfig();
        Config::set("apiQrSecretCode", kQrCode);
        QVERIFY(makePublisher(keys_.path(), "Orvik Test Publisher", publisher_));
        Config::set("updatePublisherCertificateFile", publisher_.certificate.toStdString());
        // Large enough to arrive in many pieces.
        unsigned_ = installerScript() + "#" + QByteArray(60000, 'x') + "\n";
        signed_ = signInstaller(unsigned_, publisher_);
        QVERIFY(!signed_.isEmpty());
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
        assets::registerFonts();
        dialogs_ = std::make_unique<test::RecordingDialogs>();
    }
    void cleanupTestCase() {
        dialogs_.reset();
        env_.reset();
        ca_.reset();
    }
    void init() {
        env_->clearClientData();
        dialogs_->errors.clear();
        dialogs_->alienKeyQuestions = 0;
        VpnKey::allowedDomains.clear();
        VpnKey::allowedIPs.clear();
        QFile::remove("installer_ran.txt");
        QFile::remove(NewVersionDialogState::installerPath());
    }

    // A first start: Russian, "VPN" and "On" active, "true" stored for DNS hiding.
    void settingsFirstStart() {
        Window w;
        openSettingsScreen(*w.state, w.host);
        auto* screen = qobject_cast<SettingsScreen*>(w.host->topPage());
        QVERIFY(screen);
        QCOMPARE(screen->languagePanel()->title(), QStringLiteral("Язык"));
        QCOMPARE(rowTexts(screen->languagePanel()),
                 (QStringList{QStringLiteral("Русский"), QStringLiteral("English")}));
        QCOMPARE(rowTexts(screen->languagePanel(), true), QStringList{QStringLiteral("Русский")});
        QCOMPARE(rowTexts(screen->modePanel(), true),
                 QStringList{w.state->localeCustom.text(QStringLiteral("connectVpnMode"))});
        QVERIFY(screen->dnsPanel()->isVisibleTo(screen));
        QCOMPARE(rowTexts(screen->dnsPanel(), true),
                 QStringList{w.state->localeCustom.text(QStringLiteral("on"))});
        QCOMPARE(Preferences::getInstance().get(QStringLiteral("dnsHidden")),
                 std::optional<QString>(QStringLiteral("true")));
    }

    // "English" turns every text of the screen (and every observer of the state) English at
    // once, and the next start reads it back.
    void settingsLanguage() {
        {
            Window w;
            openSettingsScreen(*w.state, w.host);
            auto* screen = qobject_cast<SettingsScreen*>(w.host->topPage());
            QSignalSpy changed(w.state, &AppState::changed);
            test::press(screen->languagePanel()->rows()[1]);
            QCOMPARE(changed.size(), 1);
            QCOMPARE(screen->languagePanel()->title(), QStringLiteral("Language"));
            QCOMPARE(screen->modePanel()->title(), QStringLiteral("Connect mode"));
            QCOMPARE(rowTexts(screen->modePanel()),
                     (QStringList{QStringLiteral("VPN"), QStringLiteral("System proxy")}));
            QCOMPARE(screen->dnsPanel()->title(), QStringLiteral("Hiding DNS"));
            QCOMPARE(rowTexts(screen->dnsPanel()),
                     (QStringList{QStringLiteral("On"), QStringLiteral("Off")}));
            QCOMPARE(rowTexts(screen->languagePanel(), true),
                     QStringList{QStringLiteral("English")});
            // Pressing the active row again changes nothing.
            test::press(screen->languagePanel()->rows()[1]);
            QCOMPARE(rowTexts(screen->languagePanel(), true),
                     QStringList{QStringLiteral("English")});
        }
        Preferences::reset();
        Window restarted;
        QCOMPARE(&restarted.state->localeCustom.current(),
                 &restarted.state->localeCustom.english());
    }

    // Proxy mode hides the DNS panel and is stored; back in vpn mode the DNS choice is the one
    // made before. Neither redraws other screens, and a running tunnel stays as it is.
    void settingsModeAndDns() {
        Window w;
        openSettingsScreen(*w.state, w.host);
        auto* screen = qobject_cast<SettingsScreen*>(w.host->topPage());
        QSignalSpy changed(w.state, &AppState::changed);
        test::press(screen->dnsPanel()->rows()[1]);
        QCOMPARE(w.state->isDnsHidden, false);
        QCOMPARE(rowTexts(screen->dnsPanel(), true),
                 QStringList{screen->dnsPanel()->rows()[1]->text()});
        test::press(screen->modePanel()->rows()[1]);
        QCOMPARE(w.state->connectMode, ConnectMode::proxy);
        QVERIFY(!screen->dnsPanel()->isVisibleTo(screen));
        QCOMPARE(Preferences::getInstance().get(QStringLiteral("Connecting-mode")),
                 std::optional<QString>(QStringLiteral("proxy")));
        QCOMPARE(Preferences::getInstance().get(QStringLiteral("dnsHidden")),
                 std::optional<QString>(QStringLiteral("false")));
        test::press(screen->modePanel()->rows()[0]);
        QVERIFY(screen->dnsPanel()->isVisibleTo(screen));
        QVERIFY(screen->dnsPanel()->rows()[1]->isActive());
        QCOMPARE(changed.size(), 0);

        test::press(screen->closeButton());
        QTRY_VERIFY(w.host->pages().isEmpty());
    }

    // Any stored mode other than "proxy" reads as vpn.
    void settingsUnknownStoredMode() {
        Preferences::getInstance().set(QStringLiteral("Connecting-mode"), QStringLiteral("tun"));
        Window w;
        openSettingsScreen(*w.state, w.host);
        auto* screen = qobject_cast<SettingsScreen*>(w.host->topPage());
        QVERIFY(screen->modePanel()->rows()[0]->isActive());
        QVERIFY(!screen->modePanel()->rows()[1]->isActive());
    }

    // The screen shows its pairing code, registers it after the first frame, polls through two
    // "not yet" answers and adds the key it then receives, closing itself.
    void qrPairs() {
        QrBackend backend(*ca_);
        backend.polls = {"425", "425", kKeyAnswer};
        Window w;
        QrAddingKeyScreen* screen = openQr(w, backend, std::chrono::milliseconds(50));
        QCOMPARE(QrAddingKeyScreenState(*w.state).pollInterval, std::chrono::milliseconds(2000));
        QCOMPARE(screen->title(), QStringLiteral("Добавление ключа"));
        QCOMPARE(screen->qrImage()->text(), screen->state()->qrSecret);
        // 128 bytes at level L: version 6, 41 modules a side.
        QCOMPARE(screen->qrImage()->moduleCount(), 41);
        QCOMPARE(backend.server.requests().size(), 0); // nothing before the first frame
        QTRY_COMPARE_WITH_TIMEOUT(w.state->keys().size(), qsizetype(1), 10000);
        QCOMPARE(w.state->keys()[0]->title, QStringLiteral("Phone key"));
        QCOMPARE(backend.requests("new_qr_connect"), 1);
        QCOMPARE(backend.requests("get_qr_connect"), 3);
        QTRY_VERIFY(w.host->pages().isEmpty());
        QCOMPARE(dialogs_->errors, QStringList{});
    }

    // Closing the screen while it waits between polls ends the polling: no further request, no
    // dialog, no key.
    void qrCloseStopsPolling() {
        QrBackend backend(*ca_);
        backend.polls = {"425"};
        Window w;
        QrAddingKeyScreen* screen = openQr(w, backend, std::chrono::milliseconds(300));
        QTRY_COMPARE_WITH_TIMEOUT(backend.requests("get_qr_connect"), 1, 10000);
        test::press(screen->closeButton());
        QTRY_VERIFY(w.host->pages().isEmpty());
        backend.polls = {kKeyAnswer};
        const int sent = backend.server.requests().size();
        QTest::qWait(800);
        QCOMPARE(backend.server.requests().size(), sent);
        QCOMPARE(w.state->keys().size(), qsizetype(0));
        QCOMPARE(dialogs_->errors, QStringList{});
    }

    // A refused registration closes the screen with the pairing error.
    void qrRegistrationRefused() {
        QrBackend backend(*ca_);
        backend.newStatus = 500;
        backend.polls = {kKeyAnswer};
        Window w;
        openQr(w, backend, std::chrono::milliseconds(50));
        QTRY_VERIFY_WITH_TIMEOUT(w.host->pages().isEmpty(), 10000);
        QCOMPARE(dialogs_->errors,
                 QStringList{w.state->localeCustom.text(QStringLiteral("newQrConnectError"))});
        QCOMPARE(backend.requests("get_qr_connect"), 0);
    }

    // The key page's QR button (adding a key) replaces the key page with the QR screen.
    void qrFromKeyPage() {
        Window w;
        openKeyPageFor(*w.state, w.host, nullptr, false);
        auto* page = qobject_cast<KeyPageNew*>(w.host->topPage());
        QVERIFY(page);
        MyButtonB* qrButton = nullptr;
        for (MyButtonB* button : page->findChildren<MyButtonB*>())
            if (button->imagePath() == QStringLiteral("qr"))
                qrButton = button;
        QVERIFY(qrButton);
        test::press(qrButton);
        QTRY_VERIFY(qobject_cast<QrAddingKeyScreen*>(w.host->topPage()));
        QTRY_COMPARE(w.host->pages().size(), 1);
    }

    // The dialog follows the download from 0 % to 100 % (one block per started 5 percent) and,
    // for a signed installer, runs it silently and stays open; an unsigned one is refused with
    // its reason and nothing runs.
    void updateDownload_data() {
        QTest::addColumn<bool>("isSigned");
        QTest::addColumn<QString>("error");
        QTest::newRow("signed") << true << QString();
        QTest::newRow("unsigned") << false
                                  << "Error: the update was not run: the installer is not signed";
    }
    void updateDownload() {
        QFETCH(bool, isSigned);
        QFETCH(QString, error);
        Host host(*ca_, isSigned ? signed_ : unsigned_, 8000, 20);
        Window w;
        w.state->changeLocale(&w.state->localeCustom.english());
        NewVersionDialog* dialog = openUpdate(w, host);
        QVERIFY(dialog);
        QCOMPARE(dialog->progressText(), QStringLiteral("loading 0%..."));
        QCOMPARE(dialog->blockCount(), 0);
        QCOMPARE(host.server.requests().size(), 0); // nothing before the first frame
        QStringList seen;
        QPointer<NewVersionDialog> guard(dialog);
        dialog->state()->receivedBytes.listen(dialog, [&seen, guard] {
            if (guard)
                seen << guard->progressText();
        });
        QSignalSpy finished(dialog->state(), &NewVersionDialogState::finished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QVERIFY2(seen.size() > 3, qPrintable(seen.join(", ")));
        QCOMPARE(seen.last(), QStringLiteral("loading 100%..."));
        if (isSigned) {
            QVERIFY(guard);
            QCOMPARE(dialog->blockCount(), 20);
            QCOMPARE(dialogs_->errors, QStringList{});
            QCOMPARE(installerRunArguments(), silentRun());
            QCOMPARE(DialogOverlay::openOverlays(w.host).size(), 1); // stays open
        } else {
            QCOMPARE(installerRunArguments(), std::nullopt);
            QCOMPARE(dialogs_->errors, QStringList{error});
            QTRY_COMPARE(DialogOverlay::openOverlays(w.host).size(), 0);
        }
    }

    // A click beside the dialog closes it while the download goes on, and the installer then
    // runs; "cancel" stops the download, closes the dialog without a message and runs nothing.
    void updateClosing_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("click beside") << false;
        QTest::newRow("cancel") << true;
    }
    void updateClosing() {
        QFETCH(bool, cancel);
        Host host(*ca_, signed_, 2000, 30);
        Window w;
        NewVersionDialog* dialog = openUpdate(w, host);
        QSignalSpy finished(dialog->state(), &NewVersionDialogState::finished);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->state()->receivedBytes.value() > 0, 10000);
        DialogOverlay* overlay = DialogOverlay::openOverlays(w.host).value(0);
        QVERIFY(overlay);
        if (cancel)
            test::press(dialog->cancelButton());
        else
            QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(3, 3));
        QTRY_COMPARE(DialogOverlay::openOverlays(w.host).size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QCOMPARE(installerRunArguments(), cancel ? std::nullopt : silentRun());
        QCOMPARE(host.server.requests().size(), 1); // no further source after "cancel"
        QCOMPARE(dialogs_->errors, QStringList{});
    }
};

QTEST_MAIN(TestSettingsQrUpdate)
#include "test_settings_qr_update.moc"
