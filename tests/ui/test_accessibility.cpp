// What a screen reader finds on each screen: walking the accessibility tree of the window, every
// control (every widget a person can reach with the keyboard) has a name in the chosen
// language, a role and, where it acts, a press action that does what a click does.
#include "backend/api.h"
#include "engine/dll.h"
#include "ground/config.h"
#include "keys/vless_static.h"
#include "states/app_state.h"
#include "states/key_card_new_state.h"
#include "store/preferences.h"
#include "test_env.h"
#include "test_util.h"
#include "ui/change_location_dialog.h"
#include "ui/controls/bevel_control.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_label.h"
#include "ui/controls/my_setting.h"
#include "ui/dialogs/alien_key_dialog.h"
#include "ui/dialogs/delete_key_dialog.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/dialogs/error_dialog.h"
#include "ui/dialogs/renew_subscription_dialog.h"
#include "ui/key_card.h"
#include "ui/key_page.h"
#include "ui/main_page.h"
#include "ui/my_app.h"
#include "ui/navigation.h"
#include "ui/page_host.h"
#include "ui/qr_adding_key_screen.h"
#include "ui/settings_screen.h"
#include "ui/sni_settings.h"
#include "ui/vpn_tab.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <list>

using namespace orvik;

namespace {

struct Window {
    MyApp app;
    explicit Window(bool english) {
        // No backend: its requests end at once without an answer, none is left running when
        // the window closes.
        app.appState().api->baseUrls.clear();
        QSignalSpy loaded(&app.appState(), &AppState::loaded);
        app.resize(MyApp::kWidth, MyApp::kHeight);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QVERIFY(loaded.count() > 0 || loaded.wait(30000));
        AppState& s = app.appState();
        s.changeLocale(english ? &s.localeCustom.english() : &s.localeCustom.russian());
    }
    AppState& state() { return app.appState(); }
    MainPage* mainPage() { return app.findChild<MainPage*>(); }
    PageHost* host() { return PageHost::of(mainPage()); }
};

std::shared_ptr<VlessStatic> place(const std::shared_ptr<VpnKey>& key, const char* title,
                                   VlessLocationNew country, int ping) {
    auto location = std::make_shared<VlessStatic>(QStringLiteral("vless://x"), key);
    location->title = QString::fromUtf8(title);
    location->location = country;
    location->server = QStringLiteral("de.example");
    location->serverPort = 443;
    location->ping.set(ping);
    return location;
}

// A VLESS key with two locations and a masking name, shown by its card.
std::shared_ptr<VpnKey> addVlessKey(Window& w) {
    auto key =
        std::make_shared<VpnKey>(QStringLiteral("https://sub.example/s"), QStringLiteral("Home"));
    key->paramsRequested = true;
    key->vlessStatics = VlessStaticList{place(key, "Germany 1", VlessLocationNew::germany, 40),
                                        place(key, "Finland", VlessLocationNew::finland, 60)};
    key->isAuto().set(false);
    key->currentVlessStatic.set(key->vlessStatics->at(0));
    key->sni = QStringLiteral("www.example.com");
    w.state().keys().append(key);
    w.state().updateVpnKeys();
    QTest::qWait(50);
    for (QWidget* shown : w.mainPage()->vpnTab()->keyCards())
        if (auto* card = qobject_cast<KeyCardNew*>(shown); card && card->key() == key) {
            card->state()->paramsStatus = 200;
            emit card->state()->changed();
        }
    return key;
}

// The card of the key added last.
KeyCardNew* lastCard(Window& w) {
    return qobject_cast<KeyCardNew*>(
        w.mainPage()->vpnTab()->keyCards().value(w.mainPage()->vpnTab()->keyCards().size() - 1));
}

// Questions stay open while the tree is walked.
void keepOpen(QCoro::Task<std::optional<bool>> task) {
    static std::list<QCoro::Task<std::optional<bool>>> open;
    open.push_back(std::move(task));
}

// The screens, each brought up in a fresh window.
void showScreen(Window& w, const QString& screen) {
    if (screen == QLatin1String("main, no keys")) {
    } else if (screen == QLatin1String("main, a key")) {
        addVlessKey(w);
    } else if (screen == QLatin1String("about")) {
        w.state().changeTab(1);
        QTest::qWait(400);
    } else if (screen == QLatin1String("key page, adding")) {
        openNewKeyPage(w.state(), w.mainPage());
    } else if (screen == QLatin1String("key page, editing")) {
        openKeyPageFor(w.state(), w.mainPage(), addVlessKey(w), false);
    } else if (screen == QLatin1String("settings")) {
        openSettingsScreen(w.state(), w.mainPage());
    } else if (screen == QLatin1String("QR screen")) {
        auto* qr = new QrAddingKeyScreen(w.state());
        qr->pairsAfterFirstFrame = false;
        w.host()->push(qr, false);
    } else if (screen == QLatin1String("location dialog")) {
        addVlessKey(w);
        lastCard(w)->openLocationDialog();
    } else if (screen == QLatin1String("masking dialog")) {
        w.state().allowedSnis = {QStringLiteral("www.example.com"), QStringLiteral("vk.com")};
        addVlessKey(w);
        lastCard(w)->openSniDialog();
    } else if (screen == QLatin1String("foreign-key warning")) {
        keepOpen(showAlienKeyDialog(w.mainPage()));
    } else if (screen == QLatin1String("delete question")) {
        showDeleteKeyDialog(w.mainPage(), [] {});
    } else if (screen == QLatin1String("error dialog")) {
        showErrorDialog(w.mainPage(), QStringLiteral("Failure"));
    } else if (screen == QLatin1String("renewal dialog")) {
        showRenewSubscriptionDialog(w.mainPage(), [] {});
    }
    QTest::qWait(400); // first frames and slides
}

// The controls a person reaches with the keyboard, found by walking the accessibility tree
// from the window; the top dialog's when one is open.
QList<QAccessibleInterface*> controlsInTree(QWidget* window) {
    QList<QAccessibleInterface*> found;
    QSet<QObject*> seen;
    std::function<void(QAccessibleInterface*)> visit = [&](QAccessibleInterface* node) {
        if (!node || !node->isValid() || seen.contains(node->object()))
            return;
        seen.insert(node->object());
        auto* widget = qobject_cast<QWidget*>(node->object());
        if (widget && !widget->isVisible())
            return;
        if (widget && widget != window && (widget->focusPolicy() & Qt::TabFocus))
            found << node;
        for (int i = 0; i < node->childCount(); ++i)
            visit(node->child(i));
    };
    visit(QAccessible::queryAccessibleInterface(window));
    return found;
}

// Every widget a person reaches with the keyboard on the screen now.
QList<QWidget*> reachable(QWidget* window) {
    QWidget* root = window;
    if (DialogOverlay* top = DialogOverlay::topOverlay(window))
        root = top;
    QList<QWidget*> list;
    if (root != window)
        list << root;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus) &&
            (root != window || !qobject_cast<DialogOverlay*>(w)))
            list << w;
    return list;
}

} // namespace

class TestAccessibility : public QObject {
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

    void everyControlIsNamedAndActs_data() {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("english");
        for (const char* screen :
             {"main, no keys", "main, a key", "about", "key page, adding", "key page, editing",
              "settings", "QR screen", "location dialog", "masking dialog", "foreign-key warning",
              "delete question", "error dialog", "renewal dialog"})
            for (bool english : {true, false})
                QTest::addRow("%s, %s", screen, english ? "en" : "ru")
                    << QString::fromLatin1(screen) << english;
    }
    void everyControlIsNamedAndActs() {
        QFETCH(QString, screen);
        QFETCH(bool, english);
        Window w(english);
        showScreen(w, screen);
        const QList<QAccessibleInterface*> controls = controlsInTree(&w.app);
        QSet<QObject*> inTree;
        for (QAccessibleInterface* control : controls)
            inTree.insert(control->object());
        // Every control on the screen is in the tree.
        for (QWidget* widget : reachable(&w.app))
            QVERIFY2(inTree.contains(widget), widget->metaObject()->className());
        QVERIFY(!controls.isEmpty());

        const QRegularExpression cyrillic(QStringLiteral("[А-Яа-яЁё]"));
        for (QAccessibleInterface* control : controls) {
            auto* widget = qobject_cast<QWidget*>(control->object());
            const QString what = QStringLiteral("%1 \"%2\"")
                                     .arg(QString::fromLatin1(widget->metaObject()->className()),
                                          control->text(QAccessible::Name));
            QVERIFY2(!control->text(QAccessible::Name).trimmed().isEmpty(), qPrintable(what));
            const QAccessible::Role role = control->role();
            QVERIFY2(role != QAccessible::NoRole && role != QAccessible::Client, qPrintable(what));
            // The picture buttons' names follow the language (text buttons show their own
            // text; literal titles such as "location.exe" stay as they are).
            if (qobject_cast<BevelControl*>(widget) && !qobject_cast<MyButton*>(widget) &&
                role == QAccessible::Button)
                QCOMPARE(control->text(QAccessible::Name).contains(cyrillic), !english);
            const bool acts = role == QAccessible::Button || role == QAccessible::RadioButton ||
                              role == QAccessible::PageTab || role == QAccessible::Link;
            if (!acts)
                continue;
            QAccessibleActionInterface* actions = control->actionInterface();
            QVERIFY2(actions, qPrintable(what));
            QVERIFY2(actions->actionNames().contains(QAccessibleActionInterface::pressAction()),
                     qPrintable(what));
            // Pressed through the interface, it runs what a click runs (counted here in place
            // of opening the next screen).
            int calls = 0;
            if (auto* bevel = qobject_cast<BevelControl*>(widget)) {
                bevel->setOnPressed([&calls] { ++calls; });
                actions->doAction(QAccessibleActionInterface::pressAction());
                const bool busy = control->state().busy;
                QVERIFY2(calls == (busy ? 0 : 1), qPrintable(what));
            } else if (auto* label = qobject_cast<MyLabel*>(widget)) {
                label->setOnPressed([&calls] { ++calls; });
                actions->doAction(QAccessibleActionInterface::pressAction());
                QVERIFY2(calls == 1, qPrintable(what));
            }
        }
    }

    // The press action of the controls that choose something does what their click does, and
    // their state tells the choice.
    void choicesThroughThePressAction() {
        Window w(true);
        // The tab buttons: the selected one is checked; pressing the other switches.
        auto* about = w.mainPage()->findChild<QWidget*>(QStringLiteral("aboutTabButton"));
        QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(about);
        QCOMPARE(tab->role(), QAccessible::PageTab);
        QVERIFY(!tab->state().checked);
        tab->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(w.state().tabIndex, 1);
        QVERIFY(tab->state().checked);

        // A settings row: pressing "Русский" changes the language.
        openSettingsScreen(w.state(), w.mainPage());
        auto* settings = qobject_cast<SettingsScreen*>(w.host()->topPage());
        QAccessibleInterface* russian =
            QAccessible::queryAccessibleInterface(settings->languagePanel()->rows().value(0));
        QCOMPARE(russian->role(), QAccessible::RadioButton);
        QCOMPARE(russian->text(QAccessible::Name), QStringLiteral("Русский"));
        QVERIFY(!russian->state().checked);
        russian->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(&w.state().localeCustom.current(), &w.state().localeCustom.russian());
        QVERIFY(russian->state().checked);
        // Names follow the language at once.
        QAccessibleInterface* close =
            QAccessible::queryAccessibleInterface(settings->closeButton());
        QCOMPARE(close->text(QAccessible::Name), QStringLiteral("Закрыть"));
        close->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_VERIFY(w.host()->pages().isEmpty());
        w.state().changeLocale(&w.state().localeCustom.english());

        // A masking row chooses the name.
        w.state().allowedSnis = {QStringLiteral("www.example.com"), QStringLiteral("vk.com")};
        const auto key = addVlessKey(w);
        lastCard(w)->openSniDialog();
        QTest::qWait(100);
        auto* dialog = w.app.findChild<ChangeSniDialog*>();
        QVERIFY(dialog);
        QAccessibleInterface* row = QAccessible::queryAccessibleInterface(dialog->rows().value(1));
        QCOMPARE(row->text(QAccessible::Name), QStringLiteral("vk.com"));
        row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(key->sni, std::optional<QString>(QStringLiteral("vk.com")));
        QTRY_VERIFY2(!DialogOverlay::topOverlay(&w.app),
                     DialogOverlay::topOverlay(&w.app)
                         ? DialogOverlay::topOverlay(&w.app)->card()->metaObject()->className()
                         : "");

        // The paste button pastes; the field's frame hands the focus to its field.
        QGuiApplication::clipboard()->setText(QStringLiteral("ss://pasted"));
        openNewKeyPage(w.state(), w.mainPage());
        auto* page = qobject_cast<KeyPageNew*>(w.host()->topPage());
        QTest::qWait(100);
        QAccessibleInterface* paste = QAccessible::queryAccessibleInterface(page->pasteButton());
        QCOMPARE(paste->text(QAccessible::Name), QStringLiteral("Paste"));
        paste->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(page->keyField()->text(), QStringLiteral("ss://pasted"));
        QAccessibleInterface* frame =
            QAccessible::queryAccessibleInterface(page->titleField()->parentWidget());
        QCOMPARE(frame->text(QAccessible::Name), QStringLiteral("Key title"));
        frame->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_VERIFY(page->titleField()->hasFocus());
        QCOMPARE(QAccessible::queryAccessibleInterface(page->keyField())->text(QAccessible::Name),
                 QStringLiteral("Access key"));
        // The save button is busy while the pasted text is checked.
        QAccessibleInterface* save = QAccessible::queryAccessibleInterface(page->saveButton());
        QCOMPARE(save->state().busy, page->saveButton()->isLoading());
    }
};

QTEST_MAIN(TestAccessibility)
#include "test_accessibility.moc"
