// The main page in a real window (offscreen): title bar, tabs, the empty-state panel, the About
// links, the bottom bar with the update button and the version label, where each control
// leads, and both orientations. The version check runs against a local HTTPS backend.
#include "engine/dll.h"
#include "ground/config.h"
#include "http_test_server.h"
#include "qr_backend.h"
#include "states/app_state.h"
#include "states/main_page_backend.h"
#include "states/qr_adding_key_screen_state.h"
#include "store/preferences.h"
#include "test_ca.h"
#include "test_env.h"
#include "test_util.h"
#include "ui/about_tab.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_label.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/dialogs/error_dialog.h"
#include "ui/main_page.h"
#include "ui/my_app.h"
#include "ui/navigation.h"
#include "ui/new_version_dialog.h"
#include "ui/page_host.h"
#include "ui/qr_adding_key_screen.h"
#include "ui/vpn_tab.h"
#include "ui/without_keys_panel.h"
#include "ui_steps.h"

#include <QDesktopServices>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace orvik;
using namespace orvik::test;

namespace {

// Receives the addresses handed to the default browser.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    // Only https is taken over; the About links and the buy button are expected to use it.
    BrowserStandIn() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    ~BrowserStandIn() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    // Kept as strings so the list can be compared directly with AboutTab::addresses().
    QStringList opened;
public slots:
    void open(const QUrl& url) { opened << url.toString(); }
};

struct Window {
    std::unique_ptr<MyApp> app;
    // Found by loadedWindow once the state has loaded; null until then.
    MainPage* page = nullptr;
};

// Builds and shows the application window, waits up to 10 s for the state to load, then finds the
// MainPage; returns false on a timeout or when no page exists, and tests wrap it in QVERIFY. The
// default size is portrait; landscapeLayout passes 752 by 393.
bool loadedWindow(Window& w, QSize size = {393, 752}) {
    w.app = std::make_unique<MyApp>();
    // The spy is made before show so a loaded signal sent during show is caught.
    QSignalSpy loaded(&w.app->appState(), &AppState::loaded);
    w.app->resize(size);
    w.app->show();
    if (!loaded.wait(10000))
        return false;
    w.page = w.app->findChild<MainPage*>();
    // 50 ms lets layouts settle before any geometry is checked.
    QTest::qWait(50);
    return w.page != nullptr;
}

// The texts of the error dialogs open over the window.
QStringList errorTexts(const Window& w) {
    // Only overlays whose card is an ErrorDialog add text, so other dialogs such as a new version
    // dialog never appear in the list.
    QStringList texts;
    for (DialogOverlay* overlay : DialogOverlay::openOverlays(w.app.get()))
        if (auto* dialog = qobject_cast<ErrorDialog*>(overlay->card()))
            texts << dialog->errorText();
    return texts;
}

QWidget* topPage(const Window& w) {
    // Returns null when the page has no host.
    PageHost* host = PageHost::of(w.page);
    return host ? host->topPage() : nullptr;
}

} // namespace

class TestMainPage : public QObject {
    Q_OBJECT
private:
    // One test certificate authority serves the whole class; initTestCase checks it before any
    // test uses it.
    std::unique_ptr<TestCa> ca_;

private slots:
    void initTestCase() {
        ca_ = std::make_unique<TestCa>();
        QVERIFY2(ca_->ok(), qPrintable(ca_->error()));
    }

    void init() {
        // The configuration is loaded again before each test, ahead of that test's own Config::set
        // calls.
        Config::load();
        Dll::setLibraryPath(Dll::defaultPath()); // the real library, in each test's lib_win
    }

    void emptyStateInBothLanguages() {
        // Declared before the window, so the environment outlives it.
        TestEnv env;
        Window w;
        QVERIFY(loadedWindow(w));
        WithoutKeysPanel* panel = w.page->vpnTab()->withoutKeysPanel();
        QVERIFY(panel->isVisible());
        // Before any locale change the texts are the Russian ones.
        QCOMPARE(panel->enterKeyButton()->text(), QStringLiteral("ввести ключ"));
        QCOMPARE(panel->buyNewKeyButton()->text(), QStringLiteral("купить новый ключ"));
        QCOMPARE(w.page->aboutTab()->links()[0]->caption(), QStringLiteral("Telegram Бот"));
        // The panel sits at the bottom of the tab, full width in portrait.
        const QRect inTab(panel->mapTo(w.page->vpnTab(), QPoint()), panel->size());
        // u is 2% of the mean of width and height: (393 + 752) / 2 = 572.5, times 0.02 = 11.45,
        // rounded to 11.
        const int u = qRound((393 + 752) / 2.0 * 0.02);
        // QRect::bottom is the last row inside the panel, hence the +1; the panel's lower edge
        // stands u, 11 px, above the tab's bottom, give or take 2.
        QVERIFY(qAbs(w.page->vpnTab()->height() - inTab.bottom() - 1 - u) <= 2);
        // Full width less u on each side: 393 - 22 = 371 px, give or take 2.
        QVERIFY(qAbs(inTab.width() - (393 - 2 * u)) <= 2);
        QCOMPARE(w.page->versionLabel()->text(), QStringLiteral("v1.2.3"));
        QVERIFY(!w.page->updateButton()->isVisible());

        AppState& state = w.app->appState();
        state.changeLocale(&state.localeCustom.english());
        // Changing the locale retranslates the open page in place, with no reload.
        QCOMPARE(panel->enterKeyButton()->text(), QStringLiteral("enter orvik VPN key"));
        QCOMPARE(panel->description()->text(),
                 QStringLiteral("This VPN made by orvik for all orvik fans and great people."));
        QCOMPARE(w.page->aboutTab()->links()[3]->caption(),
                 QStringLiteral("Telegram channel\nwith news"));
        QCOMPARE(w.page->updateButton()->text(), QStringLiteral("Update the VPN client"));
        state.changeLocale(&state.localeCustom.russian());
        QCOMPARE(panel->enterKeyButton()->text(), QStringLiteral("ввести ключ"));
        QCOMPARE(w.page->updateButton()->text(), QStringLiteral("Обновить VPN клиент"));
    }

    void storedLanguageIsUsedAtStart() {
        TestEnv env;
        // The locale is stored before the window exists, so the English text shows without any
        // changeLocale.
        Preferences::writeLocale(QStringLiteral("English"));
        Preferences::reset();
        Window w;
        QVERIFY(loadedWindow(w));
        QCOMPARE(w.page->vpnTab()->withoutKeysPanel()->buyNewKeyButton()->text(),
                 QStringLiteral("buy a new key"));
    }

    void keysReplaceThePanelAndBringItBack() {
        TestEnv env;
        Window w;
        QVERIFY(loadedWindow(w));
        AppState& state = w.app->appState();
        auto first = std::make_shared<VpnKey>(QStringLiteral("ss://a@b:1"), QStringLiteral("A"));
        auto second = std::make_shared<VpnKey>(QStringLiteral("ss://c@d:2"), QStringLiteral("B"));
        state.keys().append(first);
        // Every change to keys() is followed by updateVpnKeys, and the tab's cards follow that
        // call.
        state.updateVpnKeys();
        QVERIFY(!w.page->vpnTab()->withoutKeysPanel()->isVisible());
        QCOMPARE(w.page->vpnTab()->keyCards().size(), 1);
        QWidget* firstCard = w.page->vpnTab()->keyCards()[0];
        state.keys().append(second);
        state.updateVpnKeys();
        // The first key's card is kept, the new one follows it.
        QCOMPARE(w.page->vpnTab()->keyCards().size(), 2);
        // The same pointer shows the first card was kept rather than rebuilt.
        QCOMPARE(w.page->vpnTab()->keyCards()[0], firstCard);
        QVERIFY(firstCard->y() < w.page->vpnTab()->keyCards()[1]->y());
        state.keys().clear();
        state.updateVpnKeys();
        QVERIFY(w.page->vpnTab()->keyCards().isEmpty());
        // With the list empty the panel is shown again.
        QVERIFY(w.page->vpnTab()->withoutKeysPanel()->isVisible());
    }

    // A key received through the QR screen below a full column is scrolled into view when the
    // screen closes; a list loaded whole stays at its top.
    void keyFromQrIsScrolledIntoView() {
        TestEnv env;
        // The test authority is trusted so the window's HTTPS requests to the local backend
        // succeed.
        ca_->trustInConfig();
        Config::set("apiQrSecretCode", std::string(128, 'a'));
        Window w;
        QVERIFY(loadedWindow(w));
        AppState& state = w.app->appState();
        // Five keys with different addresses and names make the column taller than the scroll
        // area.
        for (int i = 0; i < 5; ++i)
            state.keys().append(std::make_shared<VpnKey>(
                QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@203.0.113.%1:8388")
                    .arg(i + 1),
                QStringLiteral("Key %1").arg(i + 1)));
        state.updateVpnKeys();
        QScrollArea* scroll = w.page->vpnTab()->scrollArea();
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0); // the column overflows
        QTest::qWait(50);
        QCOMPARE(scroll->verticalScrollBar()->value(), 0);

        QrBackend backend(*ca_);
        // The backend answers the screen's polls in order: "425" first, then the JSON holding the
        // key's access and name.
        backend.polls = {
            "425",
            R"({"key_value":"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@203.0.113.9:8388",)"
            R"("key_name":"Phone key"})"};
        // The API is pointed at the local backend after loading, before the QR screen starts
        // polling.
        state.api->baseUrls = QStringList{backend.server.baseUrl() + "/api/"};
        openQrAddingKeyScreen(state, w.page);
        auto* screen = qobject_cast<QrAddingKeyScreen*>(topPage(w));
        QVERIFY(screen);
        // The validator always returns true, so the received key is accepted without any check.
        screen->state()->validator = [](QString) -> QCoro::Task<bool> { co_return true; };
        // Polling every 50 ms brings both answers within a fraction of a second.
        screen->state()->pollInterval = std::chrono::milliseconds(50);
        // Five keys plus the one received make six; up to 10 s are allowed.
        QTRY_COMPARE_WITH_TIMEOUT(state.keys().size(), qsizetype(6), 10000);
        // The QR screen closes itself once the key is added, leaving the main page on top.
        QTRY_COMPARE(topPage(w), static_cast<QWidget*>(w.page));
        QWidget* card = w.page->vpnTab()->keyCards().last();
        const auto inView = [&] {
            // The card's rectangle in viewport coordinates must lie wholly inside the viewport.
            const QRect seen(card->mapTo(scroll->viewport(), QPoint(0, 0)), card->size());
            return scroll->viewport()->rect().contains(seen);
        };
        QTRY_VERIFY(inView());
        // The view had to scroll down from the top to show the new card.
        QVERIFY(scroll->verticalScrollBar()->value() > 0);
        QVERIFY2(errorTexts(w).isEmpty(), qPrintable(errorTexts(w).join(" | ")));
    }

    void tabsSwitchWithASlideAndKeepTheVpnTab() {
        TestEnv env;
        Window w;
        QVERIFY(loadedWindow(w));
        AppState& state = w.app->appState();
        state.keys().append(
            std::make_shared<VpnKey>(QStringLiteral("ss://a@b:1"), QStringLiteral("A")));
        state.updateVpnKeys();
        QWidget* card = w.page->vpnTab()->keyCards()[0];
        QCOMPARE(state.tabIndex, 0);
        // Pressing the second tab changes tabIndex at once and starts a slide that runs on.
        test::press(w.page->tabButton(1));
        QCOMPARE(state.tabIndex, 1);
        QVERIFY(w.page->tabs()->isSliding());
        // waitFor polls for up to 3000 ms until the slide ends.
        QVERIFY(waitFor([&] { return !w.page->tabs()->isSliding(); }, 3000));
        QVERIFY(w.page->aboutTab()->isVisible());
        QCOMPARE(w.page->aboutTab()->geometry().topLeft(), QPoint(0, 0));
        QVERIFY(!w.page->vpnTab()->isVisible());
        test::press(w.page->tabButton(0));
        QVERIFY(waitFor([&] { return !w.page->tabs()->isSliding(); }, 3000));
        QVERIFY(w.page->vpnTab()->isVisible());
        // value(0) returns null on an empty list, so a lost card fails the comparison instead of
        // crashing.
        QCOMPARE(w.page->vpnTab()->keyCards().value(0), card);
    }

    void aboutLinksOpenTheConfiguredAddresses() {
        TestEnv env;
        BrowserStandIn browser;
        Window w;
        QVERIFY(loadedWindow(w));
        // changeTab switches tabs without a press on the tab button.
        w.app->appState().changeTab(1);
        QVERIFY(waitFor([&] { return !w.page->tabs()->isSliding(); }, 3000));
        const QList<MyLabel*> links = w.page->aboutTab()->links();
        // Seven links, each checked against its picture path in this order.
        QCOMPARE(links.size(), 7);
        const QStringList pictures = {"assets/TG.webp",        "assets/Home.webp",
                                      "assets/Messages.webp",  "assets/tumblr.png",
                                      "assets/Incognito.webp", "assets/Notes.webp",
                                      "assets/Translate.webp"};
        for (int i = 0; i < links.size(); ++i) {
            QCOMPARE(links[i]->imagePath(), pictures[i]);
            QVERIFY(links[i]->isVisible());
            // Each press opens one address through BrowserStandIn.
            test::press(links[i]);
        }
        // The seven presses opened exactly the tab's addresses in order.
        QCOMPARE(browser.opened, AboutTab::addresses());
        QCOMPARE(browser.opened.value(0), aboutLink("bot"));
        QVERIFY(browser.opened.value(1).endsWith(QStringLiteral("/ru/cabinet")));
        QVERIFY(browser.opened.value(4).endsWith(QStringLiteral("/privacy-policy")));
        QVERIFY(browser.opened.value(5).endsWith(QStringLiteral("/terms-and-conditions")));
        // Portrait: two to a row, the FAQ alone and centred in the fourth row.
        QVERIFY(qAbs(links[0]->geometry().center().y() - links[1]->geometry().center().y()) <= 1);
        QVERIFY(links[2]->y() > links[0]->geometry().bottom());
        // Link 6 lies below link 4, in the fourth row.
        QVERIFY(links[6]->y() > links[4]->geometry().bottom());
        QVERIFY(qAbs(links[6]->geometry().center().x() - w.page->aboutTab()->width() / 2) <= 2);
        // "buy a new key" opens the same bot.
        w.app->appState().changeTab(0);
        QVERIFY(waitFor([&] { return !w.page->tabs()->isSliding(); }, 3000));
        test::press(w.page->vpnTab()->withoutKeysPanel()->buyNewKeyButton());
        // The buy button opens the same address as the first About link.
        QCOMPARE(browser.opened.last(), browser.opened.first());
    }

    void landscapeLayout() {
        TestEnv env;
        Window w;
        QVERIFY(loadedWindow(w, {752, 393}));
        // Here u is the mean size itself, 572.5: the panel is 0.6 × 572.5 = 343.5 px wide and the
        // title bar 0.085 × 572.5 ≈ 48.7 px high.
        const double u = (752 + 393) / 2.0;
        WithoutKeysPanel* panel = w.page->vpnTab()->withoutKeysPanel();
        QVERIFY(qAbs(panel->width() - 0.6 * u) <= 2);
        QVERIFY(qAbs(panel->geometry().center().x() - panel->parentWidget()->width() / 2) <= 2);
        QVERIFY(qAbs(w.page->findChild<QWidget*>(QStringLiteral("titleBar"))->height() -
                     0.085 * u) <= 1);
        w.app->appState().changeTab(1);
        QVERIFY(waitFor([&] { return !w.page->tabs()->isSliding(); }, 3000));
        const QList<MyLabel*> links = w.page->aboutTab()->links();
        // Entries of a row stand at its top, so their pictures line up when a caption wraps.
        const auto row = [&](int i) { return links[i]->geometry().top(); };
        // In landscape the first four links share one row.
        for (int i = 1; i < 4; ++i)
            QVERIFY(qAbs(row(i) - row(0)) <= 1);
        // Link 4 starts a second row, and link 6 stands in that same row.
        QVERIFY(row(4) > links[0]->geometry().bottom());
        QVERIFY(qAbs(row(6) - row(4)) <= 1);
    }

    void navigation() {
        TestEnv env;
        Window w;
        QVERIFY(loadedWindow(w));
        WithoutKeysPanel* panel = w.page->vpnTab()->withoutKeysPanel();
        // Each control is paired with the class name, namespace included, of the page it must
        // push.
        const QList<std::pair<QWidget*, const char*>> controls = {
            {w.page->settingsButton(), "orvik::SettingsScreen"},
            {w.page->addButton(), "orvik::KeyPageNew"},
            {panel->enterKeyButton(), "orvik::KeyPageNew"},
            {panel->qrButton(), "orvik::QrAddingKeyScreen"},
        };
        for (const auto& [control, screen] : controls) {
            test::press(control);
            QWidget* page = topPage(w);
            QVERIFY(page != w.page);
            QCOMPARE(page->metaObject()->className(), screen);
            // The page is popped so the next control starts again from the main page.
            PageHost::of(w.page)->pop(page);
            QCOMPARE(topPage(w), w.page);
        }
        QVERIFY2(errorTexts(w).isEmpty(), qPrintable(errorTexts(w).join(" | ")));
    }

    // Each row gives the version answer, whether the update button shows and the error texts
    // expected after pressing it.
    void versionCheckShowsTheUpdateButton_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("own version")
            << QByteArray("{\"windows_version\":\"1.2.3\"}") << false << QStringList{};
        // A different version without a link shows the button, and pressing it gives an error
        // instead of a dialog.
        QTest::newRow("another version without a link")
            << QByteArray("{\"windows_version\":\"1.3.0\"}") << true
            << QStringList{"Update link was not received."};
        QTest::newRow("another version with a link")
            << QByteArray(
                   "{\"windows_version\":\"1.3.0\",\"windows_link\":\"https://127.0.0.1/u\"}")
            << true << QStringList{};
    }

    void versionCheckShowsTheUpdateButton() {
        QFETCH(QByteArray, answer);
        QFETCH(bool, shown);
        QFETCH(QStringList, errors);
        TestEnv env;
        ca_->trustInConfig();
        HttpTestServer server(ca_.get());
        QVERIFY(server.listen());
        // Requests whose target contains "version" get the row's answer; every other request gets
        // an empty JSON object.
        server.setHandler([&](const HttpRequest& request) {
            HttpResponse response;
            response.body = request.target.contains("version") ? answer : QByteArray("{}");
            response.headers << std::pair<QByteArray, QByteArray>("Content-Type",
                                                                  "application/json");
            return response;
        });
        // The API base is pointed at this server before the window is built and starts its
        // requests.
        Config::set("apiBaseUrls",
                    nlohmann::json::array({(server.baseUrl() + "/api/").toStdString()}));
        Window w;
        QVERIFY(loadedWindow(w));
        // Waits until the version request has reached the server; the 200 ms after it give the
        // answer time to be handled.
        QVERIFY(waitFor([&] {
            for (const auto& request : server.requests())
                if (request.target.contains("version"))
                    return true;
            return false;
        }));
        QTest::qWait(200);
        QCOMPARE(w.page->updateButton()->isVisible(), shown);
        if (!shown)
            return;
        // Button height is 7.5% of the mean size: 572.5 × 0.075 = 42.9375, rounded to 43, give or
        // take 1.
        const int u = qRound((393 + 752) / 2.0 * 0.075);
        QVERIFY(qAbs(w.page->updateButton()->height() - u) <= 1);
        test::press(w.page->updateButton());
        QCOMPARE(errorTexts(w), errors);
        if (errors.isEmpty()) {
            // With a link and no error, the only overlay open must be a NewVersionDialog.
            const QList<DialogOverlay*> open = DialogOverlay::openOverlays(w.page);
            QCOMPARE(open.size(), 1);
            QVERIFY(qobject_cast<NewVersionDialog*>(open[0]->card()));
        }
    }
};

// QTEST_MAIN creates the application and runs each private slot as a test, with init before each.
QTEST_MAIN(TestMainPage)
#include "test_main_page.moc"
