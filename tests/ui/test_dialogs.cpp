// Every message dialog opened over a window: the answer each button gives, what a tap beside
// it does, the links it opens, and the dialogs installed as the client's dialogs().
#include "engine/dll.h"
#include "ground/config.h"
#include "keys/vpn_key.h"
#include "states/app_state.h"
#include "store/preferences.h"
#include "test_env.h"
#include "ui/controls/my_button.h"
#include "ui/dialogs/alien_key_dialog.h"
#include "ui/dialogs/change_connected_key_dialog.h"
#include "ui/dialogs/delete_key_dialog.h"
#include "ui/dialogs/error_dialog.h"
#include "ui/dialogs/renew_subscription_dialog.h"
#include "ui/dialogs/widget_dialogs.h"
#include "ui_steps.h"

#include <QApplication>
#include <QDesktopServices>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <memory>

using namespace orvik;

// Records the addresses the dialogs open instead of starting a browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Registering this object for both schemes sends every QDesktopServices::openUrl call for http
    // and https to the open slot, so a dialog's link lands in opened and no browser starts; the
    // slot is named by a string, so it must stay a slot with this name.
    UrlRecorder() {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    // Each test makes its own recorder, so the handlers are removed when it dies; a handler left
    // registered would point at a destroyed object in the next test.
    ~UrlRecorder() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }
    // Addresses in the order they were opened; tests compare the whole list, so opening the same
    // address twice shows up as a second entry.
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

namespace {

// A window of the client's size holding the one application state.
struct Window {
    Window() {
        // 393 by 752 is the size every test window in this file uses.
        window.resize(393, 752);
        appState = new AppState(&window);
        // The spy exists before the wait starts, so a loaded signal sent during the wait is
        // caught; wait gives up after 5000 ms and its result is not checked here.
        QSignalSpy loaded(appState, &AppState::loaded);
        loaded.wait(5000);
        // Switching to English after loading makes the compared titles and button texts English,
        // whatever locale the state loaded with.
        appState->changeLocale(&appState->localeCustom.english());
        window.show();
    }
    // The last entry of openOverlays is treated as the top dialog; it is null when none is open,
    // and card() and press() build on it, so they act only on that dialog.
    DialogOverlay* top() const {
        const auto open = DialogOverlay::openOverlays(&window);
        return open.isEmpty() ? nullptr : open.last();
    }
    // The result is null both when no overlay is open and when the overlay's card is not a
    // DialogCard.
    DialogCard* card() const { return top() ? qobject_cast<DialogCard*>(top()->card()) : nullptr; }
    // Clicks the top dialog's button with that text.
    bool press(const QString& text) const {
        // Returns false when there is no card or no button with exactly this text, so QVERIFY
        // around it fails the test on a misspelt button instead of doing nothing.
        if (!card())
            return false;
        for (MyButton* button : card()->buttons())
            if (button->text() == text) {
                test::clickAt(button, button->rect().center());
                return true;
            }
        return false;
    }
    // The click goes to the overlay itself at (3, 3), a corner beside the card, so it lands on the
    // barrier; each dialog decides whether that closes it.
    void tapBeside() const { test::clickAt(top(), QPoint(3, 3)); }

    // Declared first, so the environment is built before the widget and AppState and torn down
    // after them.
    test::TestEnv env;
    QWidget window;
    // Parented to window, so the window deletes it; there is no separate delete.
    AppState* appState;
};

} // namespace

class TestDialogs : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function, so each Window's AppState loads against the fake library at
    // this path.
    void init() {
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
    }

    // Only "Ok" closes the error dialog; several stack and each "Ok" closes the top one.
    void errorDialog() {
        Window w;
        showErrorDialog(&w.window, QStringLiteral("First failure."));
        showErrorDialog(&w.window, QStringLiteral("Second failure."));
        // A second call stacks a second overlay instead of replacing the first, and card() now
        // reaches the newest one.
        QCOMPARE(DialogOverlay::openOverlays(&w.window).size(), 2);
        QCOMPARE(w.card()->title(), QStringLiteral("Error"));
        QCOMPARE(w.card()->bodyTexts(), QStringList{QStringLiteral("Second failure.")});
        // The error dialog's barrier is 0.8 opaque; the alien key dialog below uses 0.75.
        QCOMPARE(w.top()->barrierOpacity(), 0.8);
        w.tapBeside();
        // The tap beside left both dialogs open.
        QCOMPARE(DialogOverlay::openOverlays(&w.window).size(), 2);
        QVERIFY(w.press(QStringLiteral("Ok")));
        QCOMPARE(DialogOverlay::openOverlays(&w.window).size(), 1);
        // With the top closed, card() reaches the first dialog: the last one shown is on top.
        QCOMPARE(w.card()->bodyTexts(), QStringList{QStringLiteral("First failure.")});
        QVERIFY(w.press(QStringLiteral("Ok")));
        QCOMPARE(DialogOverlay::openOverlays(&w.window).size(), 0);
    }

    void alienKeyDialog_data() {
        QTest::addColumn<QString>("button"); // empty: a tap beside the dialog
        // An empty optional is the answer for a tap beside, which tells dismissal apart from
        // either button.
        QTest::addColumn<std::optional<bool>>("answer");
        QTest::addColumn<QString>("opened");
        QTest::newRow("buy a key")
            << "Buy a key" << std::optional<bool>(false) << "https://orvikvpn.com/ru/buy";
        QTest::newRow("risk") << "Risk losing your data" << std::optional<bool>(true) << "";
        QTest::newRow("tap beside") << "" << std::optional<bool>() << "";
    }

    void alienKeyDialog() {
        QFETCH(QString, button);
        QFETCH(std::optional<bool>, answer);
        QFETCH(QString, opened);
        Window w;
        UrlRecorder urls;
        // test::ask hooks the dialog's result so asked->done and asked->answer can be polled after
        // the click.
        auto asked = test::ask(showAlienKeyDialog(&w.window));
        QCOMPARE(w.card()->title(), QStringLiteral("Warning"));
        QVERIFY(w.card()->bodyTexts()[0].startsWith(QStringLiteral("An unauthorized key")));
        QCOMPARE(w.top()->barrierOpacity(), 0.75);
        if (button.isEmpty())
            w.tapBeside();
        else
            QVERIFY(w.press(button));
        // QTRY_VERIFY keeps the event loop running, because the answer may arrive after the click
        // has returned.
        QTRY_VERIFY(asked->done);
        QCOMPARE(asked->answer, answer);
        QVERIFY(!w.top());
        // Trace: "Buy a key" answers false and opens one address; "Risk losing your data" answers
        // true and opens none; a tap beside answers nothing and opens none.
        QCOMPARE(urls.opened, opened.isEmpty() ? QList<QUrl>() : QList<QUrl>{QUrl(opened)});
    }

    void changeConnectedKeyDialog_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<std::optional<bool>>("answer");
        QTest::newRow("disconnect") << "disconnect" << std::optional<bool>(true);
        QTest::newRow("not disconnect") << "not disconnect" << std::optional<bool>(false);
        QTest::newRow("tap beside") << "" << std::optional<bool>();
    }

    // "disconnect" disconnects every key before the caller hears true.
    void changeConnectedKeyDialog() {
        QFETCH(QString, button);
        QFETCH(std::optional<bool>, answer);
        Window w;
        // One connected key is put into the state's list, giving the dialog a key to disconnect.
        auto key = std::make_shared<VpnKey>(
            QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388"), QStringLiteral("Home"));
        key->status = ConnectStatus::connected;
        w.appState->keys().push_back(key);
        auto asked = std::make_shared<test::Asked>();
        std::optional<ConnectStatus> statusAtAnswer;
        // The continuation is written by hand instead of through test::ask so it can also record
        // the key's status at the moment the answer arrives; it captures locals that stay alive
        // through the wait below.
        showChangeConnectedKeyDialog(&w.window).then([&, asked](std::optional<bool> a) {
            asked->done = true;
            asked->answer = a;
            statusAtAnswer = key->status;
        });
        QCOMPARE(w.card()->bodyTexts(),
                 QStringList{QStringLiteral("You cannot change or delete a connected key.")});
        if (button.isEmpty())
            w.tapBeside();
        else
            QVERIFY(w.press(button));
        QTRY_VERIFY(asked->done);
        QCOMPARE(asked->answer, answer);
        // An empty optional compares unequal to true, so only the "disconnect" row expects the key
        // already disconnected; the other two expect it still connected.
        QCOMPARE(*statusAtAnswer,
                 answer == true ? ConnectStatus::disconnected : ConnectStatus::connected);
        QVERIFY(!w.top());
    }

    void deleteKeyDialog_data() {
        QTest::addColumn<QString>("button");
        // How many times the delete callback must run: once for "Yes, delete", never otherwise.
        QTest::addColumn<int>("deletes");
        QTest::newRow("yes") << "Yes, delete" << 1;
        QTest::newRow("no") << "No, save it" << 0;
        QTest::newRow("tap beside") << "" << 0;
    }

    // "yesDelete" closes the dialog first, then deletes.
    void deleteKeyDialog() {
        QFETCH(QString, button);
        QFETCH(int, deletes);
        Window w;
        int calls = 0;
        // Starts true and is only read when a delete happened, so a row without a delete cannot
        // trip it.
        bool openAtDelete = true;
        // The callback records whether any overlay is still open while it runs; the delete row
        // expects none.
        showDeleteKeyDialog(&w.window, [&] {
            ++calls;
            openAtDelete = !DialogOverlay::openOverlays(&w.window).isEmpty();
        });
        QCOMPARE(w.card()->title(), QStringLiteral("Delete this key?"));
        QCOMPARE(w.card()->bodyTexts(),
                 QStringList{QStringLiteral("This action cannot be undone")});
        if (button.isEmpty())
            w.tapBeside();
        else
            QVERIFY(w.press(button));
        // Checked straight after the click without polling, so the callback must have run during
        // it.
        QCOMPARE(calls, deletes);
        if (deletes)
            QVERIFY(!openAtDelete);
        QVERIFY(!w.top());
    }

    // The two link buttons open their addresses and leave the dialog open; "update" runs the
    // reload and closes it.
    void renewSubscriptionDialog() {
        Window w;
        UrlRecorder urls;
        int updates = 0;
        showRenewSubscriptionDialog(&w.window, [&] { ++updates; });
        QCOMPARE(w.card()->title(), QStringLiteral("Subscription renewal"));
        QCOMPARE(w.card()->bodyTexts().size(), 2);
        // Each link button opens its address through the recorder and the dialog stays on top.
        QVERIFY(w.press(QStringLiteral("to the website")));
        QVERIFY(w.top());
        QVERIFY(w.press(QStringLiteral("in the bot")));
        QVERIFY(w.top());
        // The order of the list is the order the two buttons were pressed.
        QCOMPARE(urls.opened, (QList<QUrl>{QUrl(QStringLiteral("https://orvikvpn.com/buy")),
                                           QUrl(QStringLiteral("https://t.me/orvikvpn_bot"))}));
        QCOMPARE(updates, 0);
        QVERIFY(w.press(QStringLiteral("update")));
        QCOMPARE(updates, 1);
        QVERIFY(!w.top());
        // A tap beside it closes it without an update.
        showRenewSubscriptionDialog(&w.window, [&] { ++updates; });
        // Second dialog, opened on the same window after the first closed; updates stays at 1
        // after the tap.
        w.tapBeside();
        QVERIFY(!w.top());
        QCOMPARE(updates, 1);
    }

    // A change of language while a dialog is open re-reads its texts.
    void languageChangeRetranslates() {
        Window w;
        // The Window switched to English, so the dialog first shows English texts.
        auto asked = test::ask(showAlienKeyDialog(&w.window));
        w.appState->changeLocale(&w.appState->localeCustom.russian());
        // The title must equal the Russian table's "warning" entry after the locale changes with
        // the dialog open.
        QCOMPARE(w.card()->title(), w.appState->localeCustom.russian().texts.value("warning"));
        // Guards against a Russian table that holds the English word, which would let the check
        // above pass without any retranslation.
        QVERIFY(w.card()->title() != QStringLiteral("Warning"));
        // Closing the dialog lets the question end before the window is destroyed.
        w.tapBeside();
        QTRY_VERIFY(asked->done);
    }

    // Installed, the dialogs of the logic show over the window; a window that goes away with
    // a question open answers nothing.
    void installedDialogs() {
        // Held in a unique_ptr so the window can be destroyed in the middle of the test.
        auto w = std::make_unique<Window>();
        WidgetDialogs widgetDialogs(&w->window);
        // Installs the object as what dialogs() returns; the last line removes it again, because
        // widgetDialogs dies when this function returns.
        setDialogs(&widgetDialogs);
        dialogs().showErrorDialog(QStringLiteral("Engine failed."));
        QCOMPARE(w->card()->bodyTexts(), QStringList{QStringLiteral("Engine failed.")});
        QVERIFY(w->press(QStringLiteral("Ok")));
        // A question through the installed interface; it stays open over the window.
        auto asked = test::ask(dialogs().showChangeConnectedKeyDialog());
        QVERIFY(w->top());
        // Destroys the window while the question is still open.
        w.reset();
        // The answer is polled for, since it arrives through the event loop after the overlay goes
        // away.
        QTRY_VERIFY(asked->done);
        QCOMPARE(asked->answer, std::nullopt);
        setDialogs(nullptr);
    }
};

// QTEST_MAIN creates the application and runs each private slot as a test, calling init before
// each one.
QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
