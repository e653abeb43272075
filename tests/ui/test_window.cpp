// The client's window driven as a person drives it, with the keyboard: a dialog holds the keys
// while it is open (nothing behind it takes the focus or acts), a confirmed delete removes the
// key whatever keys came before, Escape closes the top dialog or page as its "no" or close
// button does, and Enter in the key page's fields saves.
#include "backend/api.h"
#include "engine/dll.h"
#include "ground/config.h"
#include "ground/log.h"
#include "keys/vless_static.h"
#include "states/app_state.h"
#include "states/key_page_new_state.h"
#include "store/preferences.h"
#include "test_env.h"
#include "test_util.h"
#include "ui/change_location_dialog.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/dialogs/alien_key_dialog.h"
#include "ui/dialogs/change_connected_key_dialog.h"
#include "ui/dialogs/delete_key_dialog.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/dialogs/error_dialog.h"
#include "ui/dialogs/renew_subscription_dialog.h"
#include "ui/key_page.h"
#include "ui/main_page.h"
#include "ui/my_app.h"
#include "ui/navigation.h"
#include "ui/new_version_dialog.h"
#include "ui/page_host.h"
#include "ui/qr_adding_key_screen.h"
#include "ui/settings_screen.h"
#include "ui/sni_settings.h"
#include "ui/vpn_tab.h"
#include "ui_steps.h"

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace orvik;

namespace {

const QString kStaticKey =
    QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@127.0.0.1:8388");

// The client's window, shown, active, its state loaded, in English.
struct Window {
    MyApp app;
    Window() {
        // No backend: its requests end at once without an answer, none is left running when
        // the window closes.
        app.appState().api->baseUrls.clear();
        QSignalSpy loaded(&app.appState(), &AppState::loaded);
        app.resize(MyApp::kWidth, MyApp::kHeight);
        app.show();
        QVERIFY(QTest::qWaitForWindowActive(&app));
        QVERIFY(loaded.count() > 0 || loaded.wait(30000));
        app.appState().changeLocale(&app.appState().localeCustom.english());
    }
    AppState& state() { return app.appState(); }
    MainPage* mainPage() { return app.findChild<MainPage*>(); }
    PageHost* host() { return PageHost::of(mainPage()); }
    DialogOverlay* overlay() { return DialogOverlay::topOverlay(&app); }
    // A key typed or pressed by a person: it goes to the focused control, or to the window
    // when nothing has the focus.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target ? target : &app, key, modifiers);
    }
    std::shared_ptr<VpnKey> addKey(const QString& title) {
        auto key = std::make_shared<VpnKey>(kStaticKey, title);
        key->paramsRequested = true; // nothing is fetched
        state().keys().append(key);
        state().updateVpnKeys();
        return key;
    }
    KeyPageNew* openKeyPage(std::shared_ptr<VpnKey> key) {
        openKeyPageFor(state(), mainPage(), std::move(key), false);
        return qobject_cast<KeyPageNew*>(host()->topPage());
    }
};

MyButton* buttonWithText(const QWidget* root, const QString& text) {
    for (MyButton* button : root->findChildren<MyButton*>())
        if (button->isVisible() && button->text() == text)
            return button;
    return nullptr;
}

bool storedTitlesContain(const QString& title) {
    for (const auto& key : Preferences::readVpnKeys())
        if (key->title == title)
            return true;
    return false;
}

} // namespace

class TestWindow : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::TestEnv> env_;

private slots:
    void initTestCase() {
        env_ = std::make_unique<test::TestEnv>();
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
        // The firewall rule is renewed at once, so no error dialog of its own comes up.
        test::writeFile(QStringLiteral("lib_win/fake_script.json"),
                        R"({"CheckFirewallRule": ["false"]})");
    }
    void cleanupTestCase() { env_.reset(); }
    void init() {
        env_->clearClientData(); // each test starts without stored keys
        Config::load();
    }

    // Keys pressed while the delete question is open: T = Tab, B = Shift+Tab, S = Space,
    // E = Enter. Whatever they are, the page behind neither closes nor acts; the question's own
    // buttons answer it. Still open afterwards, "Yes, delete" is clicked.
    void confirmedDeleteIsNeverLost_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("Space, many times") << "SSSSSSSS" << true;
        QTest::newRow("Tab then Space (the keys that once closed the page)") << "TS" << true;
        QTest::newRow("Tab many times, then Space") << "TTTTTTTS" << true;
        QTest::newRow("Tab, Shift+Tab, Enter") << "TTBE" << true;
        QTest::newRow("Space and Tab mixed") << "STSTS" << true;
        QTest::newRow("onto No, save it") << "TTS" << false;
    }
    void confirmedDeleteIsNeverLost() {
        QFETCH(QString, keys);
        QFETCH(bool, deleted);
        Window w;
        const auto key = w.addKey(QStringLiteral("Doomed key"));
        KeyPageNew* page = w.openKeyPage(key);
        QVERIFY(page);
        QTRY_VERIFY(!w.state().keys().isEmpty() && page->saveButton()->isVisible());
        test::press(buttonWithText(page, QStringLiteral("delete")));
        QTRY_VERIFY(w.overlay() != nullptr);
        QVERIFY(qobject_cast<DeleteKeyDialog*>(w.overlay()->card()));
        QSignalSpy pages(w.host(), &PageHost::pagesChanged);

        for (const QChar k : keys) {
            if (!w.overlay())
                break; // answered by a key
            if (k == QLatin1Char('T'))
                w.press(Qt::Key_Tab);
            else if (k == QLatin1Char('B'))
                w.press(Qt::Key_Backtab, Qt::ShiftModifier);
            else if (k == QLatin1Char('S'))
                w.press(Qt::Key_Space);
            else
                w.press(Qt::Key_Return);
            // Nothing behind the question holds the focus.
            QWidget* focused = QApplication::focusWidget();
            if (w.overlay())
                QVERIFY2(!focused || focused == w.overlay() || w.overlay()->isAncestorOf(focused),
                         qPrintable(focused ? focused->metaObject()->className() : QString()));
        }
        if (DialogOverlay* open = w.overlay()) {
            QCOMPARE(pages.count(), 0); // the page behind is still there, untouched
            test::press(buttonWithText(open->card(), QStringLiteral("Yes, delete")));
        }
        QTRY_VERIFY(!w.overlay());
        if (deleted) {
            QVERIFY(!w.state().keys().contains(key));
            QTRY_VERIFY(!storedTitlesContain(QStringLiteral("Doomed key")));
            QTRY_VERIFY(w.host()->pages().isEmpty());
        } else {
            QVERIFY(w.state().keys().contains(key));
            QCOMPARE(w.host()->pages().size(), 1); // only the question closed
        }
    }

    // Something behind an open dialog asks for the focus (a timer, a screen's first frame): the
    // dialog keeps it. A button of the dialog letting it go after its press leaves it with the
    // dialog too.
    void focusStaysWithTheDialog() {
        Window w;
        showErrorDialog(w.mainPage(), QStringLiteral("First"));
        showErrorDialog(w.mainPage(), QStringLiteral("Second"));
        QTRY_VERIFY(w.overlay());
        DialogOverlay* top = w.overlay();
        auto* settings = w.mainPage()->findChild<MyButtonB*>(QStringLiteral("settingsButton"));
        settings->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), top);
        w.press(Qt::Key_Tab);
        QVERIFY(top->isAncestorOf(QApplication::focusWidget()));
        w.press(Qt::Key_Space); // "Ok" of the top one
        QTRY_COMPARE(DialogOverlay::openOverlays(&w.app).size(), 1);
        // The dialog below has the keyboard now.
        QCOMPARE(QApplication::focusWidget(), w.overlay());
        w.press(Qt::Key_Tab);
        w.press(Qt::Key_Space);
        QTRY_VERIFY(!w.overlay());
        QVERIFY(w.host()->pages().isEmpty());
    }

    // Escape closes the top dialog as its "no" or close button does, or the top page as its
    // close button does, and only that one.
    void escapeCloses_data() {
        QTest::addColumn<QString>("what");
        for (const char* what :
             {"error dialog", "foreign-key warning", "connected-key warning", "delete question",
              "renewal dialog", "location dialog", "masking dialog", "masking info dialog",
              "new-version dialog", "key page", "settings screen", "QR screen"})
            QTest::newRow(what) << QString::fromLatin1(what);
    }
    void escapeCloses() {
        QFETCH(QString, what);
        Window w;
        std::shared_ptr<test::Asked> asked;
        bool onPage = false;
        auto vless = std::make_shared<VpnKey>(QStringLiteral("https://sub.example/s"),
                                              QStringLiteral("Home"));
        vless->paramsRequested = true;
        if (what == QLatin1String("error dialog")) {
            showErrorDialog(w.mainPage(), QStringLiteral("Failure"));
        } else if (what == QLatin1String("foreign-key warning")) {
            asked = test::ask(showAlienKeyDialog(w.mainPage()));
        } else if (what == QLatin1String("connected-key warning")) {
            asked = test::ask(showChangeConnectedKeyDialog(w.mainPage()));
        } else if (what == QLatin1String("delete question")) {
            const auto key = w.addKey(QStringLiteral("Kept"));
            KeyPageNew* page = w.openKeyPage(key);
            QTRY_VERIFY(page->saveButton()->isVisible());
            test::press(buttonWithText(page, QStringLiteral("delete")));
            onPage = true;
        } else if (what == QLatin1String("renewal dialog")) {
            showRenewSubscriptionDialog(w.mainPage(), [] {});
        } else if (what == QLatin1String("location dialog")) {
            openChangeLocationDialog(
                w.mainPage(), w.state(), vless, [] {}, []() -> QCoro::Task<> { co_return; });
        } else if (what == QLatin1String("masking dialog")) {
            w.state().allowedSnis = {QStringLiteral("www.example.com")};
            openChangeSniDialog(w.mainPage(), w.state(), vless, [] {});
        } else if (what == QLatin1String("masking info dialog")) {
            openSniSettingsInfoDialog(w.mainPage(), w.state());
        } else if (what == QLatin1String("new-version dialog")) {
            auto* overlay = showNewVersionDialog(w.mainPage(), w.state(),
                                                 QStringLiteral("https://127.0.0.1:9/setup.exe"));
            qobject_cast<NewVersionDialog*>(overlay->card())->downloadsAfterFirstFrame = false;
        } else if (what == QLatin1String("key page")) {
            openNewKeyPage(w.state(), w.mainPage());
        } else if (what == QLatin1String("settings screen")) {
            openSettingsScreen(w.state(), w.mainPage());
        } else {
            auto* screen = new QrAddingKeyScreen(w.state());
            screen->pairsAfterFirstFrame = false;
            w.host()->push(screen);
        }
        const bool dialog =
            !what.endsWith(QLatin1String("page")) && !what.endsWith(QLatin1String("screen"));
        if (dialog)
            QTRY_VERIFY(w.overlay());
        else
            QTRY_COMPARE(w.host()->pages().size(), 1);

        const qsizetype keys = w.state().keys().size();
        w.press(Qt::Key_Escape);
        if (dialog) {
            QTRY_VERIFY(!w.overlay());
            // The page under the dialog stays.
            QCOMPARE(w.host()->pages().size(), onPage ? 1 : 0);
            if (asked) {
                QTRY_VERIFY(asked->done);
                QCOMPARE(asked->answer, std::nullopt); // as a decline
            }
            QCOMPARE(w.state().keys().size(), keys); // nothing deleted
        } else {
            QTRY_VERIFY(w.host()->pages().isEmpty());
        }
        // Escape with nothing left to close changes nothing.
        w.press(Qt::Key_Escape);
        QVERIFY(w.mainPage()->isVisible());
    }

    // Enter in either field of the key page saves as the save button does.
    void enterInAFieldSaves_data() {
        QTest::addColumn<bool>("inTitle");
        QTest::newRow("title field") << true;
        QTest::newRow("access-string field") << false;
    }
    void enterInAFieldSaves() {
        QFETCH(bool, inTitle);
        Window w;
        openNewKeyPage(w.state(), w.mainPage());
        auto* page = qobject_cast<KeyPageNew*>(w.host()->topPage());
        QVERIFY(page);
        QTRY_COMPARE(page->titleField()->text(), QStringLiteral("My VPN key"));
        page->keyField()->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(page->keyField(), kStaticKey);
        QTRY_VERIFY(!page->saveButton()->isLoading());
        QLineEdit* field = inTitle ? page->titleField() : page->keyField();
        field->setFocus(Qt::TabFocusReason);
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_VERIFY(!w.state().keys().isEmpty() && w.state().keys().last()->access == kStaticKey);
        QCOMPARE(w.state().keys().last()->title, QStringLiteral("My outline key"));
        QTRY_VERIFY(w.host()->pages().isEmpty());
    }

    // Every dialog, in both orientations: on the window's picture its bottom bevel (a black
    // line under two rows of 7E7E7E) is the dialog's lowest row, inside the window, and no face
    // colour lies below it (nothing of the dialog is cut off).
    void dialogBottomBevelInsideTheWindow_data() {
        QTest::addColumn<QString>("what");
        QTest::addColumn<bool>("landscape");
        for (const char* what : {"error dialog", "foreign-key warning", "connected-key warning",
                                 "delete question", "renewal dialog", "location dialog",
                                 "masking dialog", "masking info dialog", "new-version dialog"})
            for (bool landscape : {false, true})
                QTest::addRow("%s, %s", what, landscape ? "landscape" : "portrait")
                    << QString::fromLatin1(what) << landscape;
    }
    void dialogBottomBevelInsideTheWindow() {
        QFETCH(QString, what);
        QFETCH(bool, landscape);
        Window w;
        w.app.resize(landscape ? QSize(752, 393) : QSize(393, 752));
        auto vless = std::make_shared<VpnKey>(QStringLiteral("https://sub.example/s"),
                                              QStringLiteral("Home"));
        vless->paramsRequested = true;
        auto location = std::make_shared<VlessStatic>(QStringLiteral("vless://x"), vless);
        location->title = QStringLiteral("Germany 1");
        location->ping.set(40);
        vless->vlessStatics = VlessStaticList{location};
        vless->currentVlessStatic.set(location);
        w.state().allowedSnis = {QStringLiteral("www.example.com"), QStringLiteral("vk.com")};
        if (what == QLatin1String("error dialog"))
            showErrorDialog(w.mainPage(), QStringLiteral("Failure"));
        else if (what == QLatin1String("foreign-key warning"))
            test::ask(showAlienKeyDialog(w.mainPage()));
        else if (what == QLatin1String("connected-key warning"))
            test::ask(showChangeConnectedKeyDialog(w.mainPage()));
        else if (what == QLatin1String("delete question"))
            showDeleteKeyDialog(w.mainPage(), [] {});
        else if (what == QLatin1String("renewal dialog"))
            showRenewSubscriptionDialog(w.mainPage(), [] {});
        else if (what == QLatin1String("location dialog"))
            openChangeLocationDialog(
                w.mainPage(), w.state(), vless, [] {}, []() -> QCoro::Task<> { co_return; });
        else if (what == QLatin1String("masking dialog"))
            openChangeSniDialog(w.mainPage(), w.state(), vless, [] {});
        else if (what == QLatin1String("masking info dialog"))
            openSniSettingsInfoDialog(w.mainPage(), w.state());
        else
            qobject_cast<NewVersionDialog*>(
                showNewVersionDialog(w.mainPage(), w.state(),
                                     QStringLiteral("https://127.0.0.1:9/setup.exe"))
                    ->card())
                ->downloadsAfterFirstFrame = false;
        QTRY_VERIFY(w.overlay());
        QTest::qWait(100);
        const QImage picture = w.app.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const int x = picture.width() / 2;
        const QRgb black = qRgb(0, 0, 0);
        const QRgb dark = qRgb(0x7E, 0x7E, 0x7E);
        const QRgb face = qRgb(0xC3, 0xC3, 0xC3);
        int bevel = -1;
        for (int y = picture.height() - 1; y >= 2 && bevel < 0; --y)
            if (picture.pixel(x, y) == black && picture.pixel(x, y - 1) == dark &&
                picture.pixel(x, y - 2) == dark)
                bevel = y;
        QVERIFY2(bevel > 0, "no bottom bevel on the picture");
        for (int y = bevel + 1; y < picture.height(); ++y)
            QVERIFY2(
                picture.pixel(x, y) != face,
                qPrintable(
                    QStringLiteral("face colour at y %1 below the bevel at %2").arg(y).arg(bevel)));
    }

    // No screen shows the style's own scroll bar: lists scroll without one. The VPN tab holds
    // five keys here (more than fit), in both orientations, and its right edge stays the tab's
    // blue.
    void noStockScrollBar_data() {
        QTest::addColumn<bool>("landscape");
        QTest::newRow("portrait") << false;
        QTest::newRow("landscape") << true;
    }
    void noStockScrollBar() {
        QFETCH(bool, landscape);
        Window w;
        w.app.resize(landscape ? QSize(752, 393) : QSize(393, 752));
        for (int i = 0; i < 5; ++i)
            w.addKey(QStringLiteral("Key %1").arg(i + 1));
        QTest::qWait(200);
        const auto visibleBars = [&w] {
            int count = 0;
            for (const QScrollBar* bar : w.app.findChildren<QScrollBar*>())
                count += bar->isVisible() ? 1 : 0;
            return count;
        };
        QCOMPARE(visibleBars(), 0);
        QWidget* tab = w.mainPage()->vpnTab();
        const QImage picture = tab->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRgb blue = qRgb(0x00, 0x4A, 0xAD);
        for (int x = picture.width() - 10; x < picture.width(); ++x)
            for (int y = 0; y < picture.height(); y += 7)
                QVERIFY2(picture.pixel(x, y) == blue,
                         qPrintable(QStringLiteral("not the tab's blue at %1,%2").arg(x).arg(y)));
        // The other screens with lists.
        openSettingsScreen(w.state(), w.mainPage());
        QTest::qWait(300);
        QCOMPARE(visibleBars(), 0);
    }
};

QTEST_MAIN(TestWindow)
#include "test_window.moc"
