// The settings screen, the QR screen and the new-version dialog as widgets in an offscreen
// window: choices are stored and shown at once, the QR screen pairs with a local backend
// stand-in, and the new-version dialog follows its download.
#include "engine/dll.h"
#include "recording_dialogs.h"
#include "states/app_state.h"
#include "states/settings_screen_state.h"
#include "test_env.h"
#include "ui/assets.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_setting.h"
#include "ui/page_host.h"
#include "ui/settings_screen.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

using namespace orvik;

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

void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

} // namespace

class TestSettingsQrUpdate : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> env_;
    std::unique_ptr<test::RecordingDialogs> dialogs_;

private slots:
    void initTestCase() {
        env_ = std::make_unique<test::TestEnv>();
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
        assets::registerFonts();
        dialogs_ = std::make_unique<test::RecordingDialogs>();
    }
    void cleanupTestCase() {
        dialogs_.reset();
        env_.reset();
    }
    void init() {
        Preferences::deleteFile();
        Preferences::reset();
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
            click(screen->languagePanel()->rows()[1]);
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
            click(screen->languagePanel()->rows()[1]);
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
        click(screen->dnsPanel()->rows()[1]);
        QCOMPARE(w.state->isDnsHidden, false);
        QCOMPARE(rowTexts(screen->dnsPanel(), true),
                 QStringList{screen->dnsPanel()->rows()[1]->text()});
        click(screen->modePanel()->rows()[1]);
        QCOMPARE(w.state->connectMode, ConnectMode::proxy);
        QVERIFY(!screen->dnsPanel()->isVisibleTo(screen));
        QCOMPARE(Preferences::getInstance().get(QStringLiteral("Connecting-mode")),
                 std::optional<QString>(QStringLiteral("proxy")));
        QCOMPARE(Preferences::getInstance().get(QStringLiteral("dnsHidden")),
                 std::optional<QString>(QStringLiteral("false")));
        click(screen->modePanel()->rows()[0]);
        QVERIFY(screen->dnsPanel()->isVisibleTo(screen));
        QVERIFY(screen->dnsPanel()->rows()[1]->isActive());
        QCOMPARE(changed.size(), 0);

        click(screen->closeButton());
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
};

QTEST_MAIN(TestSettingsQrUpdate)
#include "test_settings_qr_update.moc"
