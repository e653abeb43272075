// The key screens as widgets in an offscreen window: the key card shows the body of each
// loading status in both languages, the key page's controls follow its state, and the
// location and masking dialogs list their rows and act on a click.
#include "engine/dll.h"
#include "recording_dialogs.h"
#include "states/app_state.h"
#include "states/change_location_dialog_state.h"
#include "states/key_card_new_state.h"
#include "states/key_page_new_state.h"
#include "test_env.h"
#include "test_util.h"
#include "ui/assets.h"
#include "ui/change_location_dialog.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/key_card.h"
#include "ui/key_page.h"
#include "ui/page_host.h"
#include "ui/sni_settings.h"
#include "ui_steps.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

using namespace orvik;

namespace {

// A window of the client's size holding a page host, with the application state as its child.
struct Window {
    QWidget window;
    PageHost* host;
    // host and state are owned by window through their parents, so neither is deleted separately.
    AppState* state;
    Window() {
        window.resize(393, 752);
        state = new AppState(&window);
        // The spy is made before waiting so the loaded signal is caught; the wait's result is not
        // checked.
        QSignalSpy loaded(state, &AppState::loaded);
        loaded.wait(5000);
        host = new PageHost(&window);
        // The host's geometry is set once from the window's rectangle; resizing the window later
        // would not resize the host.
        host->setGeometry(window.rect());
        // The main page is an empty widget with a filled background; cardBodies parents its key
        // card to it.
        auto* page = new QWidget;
        page->setAutoFillBackground(true);
        QPalette palette = page->palette();
        palette.setColor(QPalette::Window, QColor(0x00, 0x80, 0x80));
        page->setPalette(palette);
        host->setMainPage(page);
    }
};

// Each call returns a new key, so tests never share one through this helper.
std::shared_ptr<VpnKey> vlessKey() {
    auto key =
        std::make_shared<VpnKey>(QStringLiteral("https://sub.example/s"), QStringLiteral("Home"));
    key->paramsRequested = true; // nothing is fetched
    return key;
}

// Builds one location of the key with the given title, country and ping; the ping decides its
// place in the location dialog's list.
std::shared_ptr<VlessStatic> place(const std::shared_ptr<VpnKey>& key, const char* title,
                                   std::optional<VlessLocationNew> country,
                                   std::optional<int> ping) {
    auto location = std::make_shared<VlessStatic>(QStringLiteral("vless://x"), key);
    location->title = QString::fromUtf8(title);
    location->location = country;
    location->server = QStringLiteral("de.example");
    location->serverPort = 443;
    location->ping.set(ping);
    return location;
}

// Only visible MyButton descendants count, in findChildren order; isVisible is false for any
// widget whose window is not shown, so callers show the window before calling this.
QStringList visibleButtonTexts(const QWidget* root) {
    QStringList texts;
    for (const MyButton* button : root->findChildren<MyButton*>())
        if (button->isVisible())
            texts << button->text();
    return texts;
}

} // namespace

class TestKeyScreens : public QObject {
    Q_OBJECT
private:
    // Both live in unique_ptr so they are built in initTestCase, after the application exists, and
    // destroyed in cleanupTestCase.
    std::unique_ptr<test::TestEnv> env_;
    std::unique_ptr<test::RecordingDialogs> dialogs_;

private slots:
    // Runs once before all tests of the class, so the environment, library path, fonts and
    // recording dialogs are shared by every test here.
    void initTestCase() {
        env_ = std::make_unique<test::TestEnv>();
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
        assets::registerFonts();
        dialogs_ = std::make_unique<test::RecordingDialogs>();
    }
    void cleanupTestCase() {
        // Destroyed in reverse order of creation: the dialogs before the environment.
        dialogs_.reset();
        env_.reset();
    }

    // Each row gives the locale, the status put into the card's state, the message that must show
    // and the visible button texts in order; an empty message means no text is checked.
    void cardBodies_data() {
        QTest::addColumn<bool>("russian");
        QTest::addColumn<int>("status"); // -2: loading
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("buttons");
        QTest::newRow("en loading") << false << -2 << "" << QStringList{};
        QTest::newRow("en 200") << false << 200 << "" << QStringList{"connect"};
        QTest::newRow("en 400") << false << 400
                                << "Such a key no longer exists. Try to get a new key."
                                << QStringList{"update"};
        QTest::newRow("en 402") << false << 402 << "Most likely, your subscription has ended."
                                << QStringList{"renew"};
        QTest::newRow("en 425") << false << 425
                                << "Key generation is in progress. Try updating after 1-2 minutes."
                                << QStringList{"update"};
        QTest::newRow("en -1") << false << -1 << "Error: Check your internet connection."
                               << QStringList{"update"};
        QTest::newRow("ru 200") << true << 200 << "" << QStringList{"подключиться"};
        QTest::newRow("ru 402") << true << 402 << "Скорее всего, у вас закончилась подписка."
                                << QStringList{"продлить"};
        // A status without a text of its own shows the error prefix followed by the number, as 500
        // gives "Ошибка: 500".
        QTest::newRow("ru 500") << true << 500 << "Ошибка: 500" << QStringList{"обновить"};
    }
    void cardBodies() {
        QFETCH(bool, russian);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QStringList, buttons);
        Window w;
        w.state->changeLocale(russian ? &w.state->localeCustom.russian()
                                      : &w.state->localeCustom.english());
        auto key = vlessKey();
        // The card takes the full width of 393 and the height it asks for at that width, placed
        // 100 px down the main page.
        auto* card = new KeyCardNew(*w.state, key, w.host->mainPage());
        card->setGeometry(0, 100, 393, card->heightForWidth(393));
        w.window.show();
        // For -2 the state is left as created and changed is never emitted, so the card keeps its
        // loading body with no buttons.
        if (status != -2) {
            // Only the 200 row gives the key a location and makes it current, before the status is
            // set.
            if (status == 200) {
                key->vlessStatics =
                    VlessStaticList{place(key, "Germany 1", VlessLocationNew::germany, 40)};
                key->currentVlessStatic.set(key->vlessStatics->first());
            }
            // The status is written straight into the card's state, and changed is emitted by hand
            // so the card reads it again.
            card->state()->paramsStatus = status;
            emit card->state()->changed();
        }
        QCOMPARE(visibleButtonTexts(card), buttons);
        // An empty message counts as found at once, since widgets without a text property also
        // give an empty string and would match it.
        bool found = message.isEmpty();
        for (const QWidget* child : card->findChildren<QWidget*>())
            if (child->isVisible() && child->property("text").toString() == message)
                found = true;
        QVERIFY2(found, qPrintable(message));
    }

    void keyPageFollowsItsState() {
        Window w;
        w.window.show();
        // A null key makes the page one for adding a new key.
        auto* adding = new KeyPageNew(*w.state, nullptr);
        w.host->push(adding, false);
        // Gives the event loop 50 ms for the pushed page to be shown and laid out before its
        // widgets are checked.
        QTest::qWait(50);
        QVERIFY(adding->findChild<MyButtonB*>() != nullptr); // QR and close
        QCOMPARE(adding->findChildren<MyButtonB*>().size(), 2);
        // A new key's title field starts with the locale's "myVpnKey" text.
        QCOMPARE(adding->titleField()->text(), w.state->localeCustom.text("myVpnKey"));
        adding->keyField()->setFocus();
        QTest::keyClicks(adding->keyField(), "ss://");
        // The typed text reaches the page's state as soon as it is typed.
        QCOMPARE(adding->state()->access, QStringLiteral("ss://"));
        // Validation of a static key ends at once; the save button follows it.
        QVERIFY(test::waitFor([&] { return !adding->saveButton()->isLoading(); }));
        // isValidating is set by hand and changed emitted, and the save button must show loading.
        adding->state()->isValidating = true;
        emit adding->state()->changed();
        QVERIFY(adding->saveButton()->isLoading());
        // Only the save button shows while adding; the window keeps the locale the state loaded
        // with, and the texts compared are the Russian ones.
        QCOMPARE(visibleButtonTexts(adding), QStringList{"сохранить"});

        auto key = std::make_shared<VpnKey>(QStringLiteral("ss://YWJj@10.0.0.7:1"),
                                            QStringLiteral("Home"));
        // Passing an existing key makes an editing page: its key field holds the key's access and
        // a delete button appears before save.
        auto* editing = new KeyPageNew(*w.state, key);
        w.host->push(editing, false);
        QTest::qWait(50);
        QCOMPARE(editing->findChildren<MyButtonB*>().size(), 1); // close only
        QCOMPARE(editing->keyField()->text(), key->access);
        QCOMPARE(visibleButtonTexts(editing), QStringList({"удалить", "сохранить"}));
    }

    // Enter on a text field's frame moves the focus into the field; Enter in the field moves it
    // back to the frame.
    void enterMovesBetweenFrameAndField_data() {
        QTest::addColumn<bool>("search");
        QTest::newRow("key page: the access string") << false;
        QTest::newRow("location dialog: the search") << true;
    }
    void enterMovesBetweenFrameAndField() {
        QFETCH(bool, search);
        Window w;
        w.window.show();
        // Keyboard focus only moves in the active window, so the test makes its window active and
        // waits for it.
        QApplication::setActiveWindow(&w.window);
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        QLineEdit* field = nullptr;
        if (search) {
            auto key = vlessKey();
            w.state->keys() = {key};
            // Both callbacks are left empty; the test only needs the dialog's search field.
            openChangeLocationDialog(w.host, *w.state, key, {}, {});
            QTRY_VERIFY(w.window.findChild<ChangeLocationDialog*>() != nullptr);
            field = w.window.findChild<ChangeLocationDialog*>()->searchField();
        } else {
            auto* page = new KeyPageNew(*w.state, nullptr);
            w.host->push(page, false);
            field = page->keyField();
        }
        // The field's parent widget is taken as the frame that Enter moves the focus to and from.
        QWidget* frame = field->parentWidget();
        // Polled because the dialog or page may not be shown yet when the field is found.
        QTRY_VERIFY(frame->isVisible());
        frame->setFocus();
        QTRY_VERIFY(frame->hasFocus());
        QTest::keyClick(frame, Qt::Key_Return);
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_VERIFY(frame->hasFocus());
    }

    void locationRowClickChoosesAndCloses() {
        Window w;
        w.window.show();
        auto key = vlessKey();
        key->vlessStatics = VlessStaticList{place(key, "Germany 1", VlessLocationNew::germany, 40),
                                            place(key, "USA 1", VlessLocationNew::usa, 20)};
        // Germany 1 is current before the dialog opens.
        key->currentVlessStatic.set(key->vlessStatics->at(0));
        w.state->keys() = {key};
        int reconnects = 0;
        DialogOverlay* overlay =
            openChangeLocationDialog(w.host, *w.state, key, [&] { ++reconnects; }, {});
        // The spy exists before the click so the close is caught.
        QSignalSpy closed(overlay, &DialogOverlay::closed);
        QTest::qWait(50);
        auto* dialog = w.window.findChild<ChangeLocationDialog*>();
        const auto rows = dialog->rows();
        QCOMPARE(rows.size(), 3); // auto row, then by delay: USA 1, Germany 1
        // rows[1] is the first row after the auto row: USA 1, whose ping of 20 sorts before
        // Germany's 40.
        test::press(rows[1]);
        // Counted straight after the press, so the overlay must close during the click.
        QCOMPARE(closed.size(), 1);
        QCOMPARE(key->currentVlessStatic.value()->title, "USA 1");
        QCOMPARE(reconnects, 0);
    }

    void sniRowClickStoresTheName() {
        Window w;
        w.window.show();
        auto key = vlessKey();
        key->status = ConnectStatus::connected;
        w.state->keys() = {key};
        // These two names become the dialog's two rows in this order.
        w.state->allowedSnis = {"a.example", "b.example"};
        int reconnects = 0;
        DialogOverlay* overlay = openChangeSniDialog(w.host, *w.state, key, [&] { ++reconnects; });
        QSignalSpy closed(overlay, &DialogOverlay::closed);
        QTest::qWait(50);
        auto* dialog = w.window.findChild<ChangeSniDialog*>();
        QCOMPARE(dialog->rows().size(), 2);
        // rows[1] is the second name, "b.example".
        test::press(dialog->rows()[1]);
        QCOMPARE(closed.size(), 1);
        QCOMPARE(key->sni, "b.example");
        // The key is connected, so storing a new name calls the reconnect callback once.
        QCOMPARE(reconnects, 1);
    }
};

// QTEST_MAIN creates the application and runs each private slot as a test.
QTEST_MAIN(TestKeyScreens)
#include "test_key_screens.moc"
