// One entry per screen and state worth looking at. Names become file names:
// <name>-<en|ru>-<portrait|landscape>.png.
#include "keys/vpn_key.h"
#include "latency/ping.h"
#include "screen_registry.h"
#include "states/app_state.h"
#include "states/change_location_dialog_state.h"
#include "states/key_card_new_state.h"
#include "states/key_page_new_state.h"
#include "states/main_page_backend.h"
#include "ui/change_location_dialog.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_c.h"
#include "ui/controls/my_setting.h"
#include "ui/dialogs/alien_key_dialog.h"
#include "ui/dialogs/change_connected_key_dialog.h"
#include "ui/dialogs/delete_key_dialog.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/dialogs/error_dialog.h"
#include "ui/dialogs/renew_subscription_dialog.h"
#include "ui/key_card.h"
#include "ui/key_page.h"
#include "ui/main_page.h"
#include "ui/my_app.h"
#include "ui/new_version_dialog.h"
#include "ui/page_host.h"
#include "ui/qr_adding_key_screen.h"
#include "ui/settings_screen.h"
#include "ui/sni_settings.h"
#include "ui/vpn_tab.h"

#include <QLineEdit>
#include <list>

namespace orvik::render {
namespace {

// Every helper below dereferences this result without a check, so any setUp that uses it needs the
// window to hold a MainPage, which a freshly loaded window does.
MainPage* mainPage(RenderContext& c) {
    return c.window.findChild<MainPage*>();
}

// Questions stay open while their picture is taken; their tasks live until the program ends.
void keepOpen(QCoro::Task<std::optional<bool>> task) {
    // The static list owns each task handed in and nothing ever removes one, so every question's
    // coroutine, and with it its dialog, lives until static destruction at exit. std::list keeps
    // already stored tasks in place when a new one is pushed.
    static std::list<QCoro::Task<std::optional<bool>>> open;
    open.push_back(std::move(task));
}

// count static keys (2 to 5) with these titles, or one long title each.
void addKeys(RenderContext& c, int count = 2, bool longTitles = false) {
    // The loop's second condition caps count at the five titles here: addKeys(c, 7) adds five
    // keys. A count of 0 adds none, but updateVpnKeys still runs.
    const char* titles[] = {"Home", "Office", "Parents", "Travel", "Backup"};
    for (int i = 0; i < count && i < 5; ++i) {
        const QString title =
            longTitles ? QStringLiteral("%1 — a key with a title far too long for its card")
                             .arg(QString::fromLatin1(titles[i]))
                       : QString::fromLatin1(titles[i]);
        c.appState.keys().append(std::make_shared<VpnKey>(
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@127.0.0.%1:8388")
                .arg(i + 1),
            title));
    }
    // Runs once after every key is already in keys(). main-keys-5-one-added uses the same
    // append-then-update pair for its fifth key.
    c.appState.updateVpnKeys();
}

// Gives w the keyboard focus as the Tab key would (its dotted rectangle shows).
void focusOn(QWidget* w) {
    // A null widget is skipped, so a setUp whose lookup found nothing still renders, just without
    // focus. TabFocusReason is what makes the focus rectangle show.
    if (w)
        w->setFocus(Qt::TabFocusReason);
}

// A button of the top dialog by its text.
MyButton* dialogButton(RenderContext& c, int index) {
    // Returns nullptr when no dialog is open, and focusOn ignores that.
    DialogOverlay* top = DialogOverlay::topOverlay(&c.window);
    if (!top)
        return nullptr;
    // The index counts MyButton descendants of the card in findChildren order. value() yields
    // nullptr for an index past the end, so focus-dialog-button renders unfocused if the dialog
    // has no buttons.
    const auto buttons = top->card()->findChildren<MyButton*>();
    return buttons.value(index);
}

} // namespace

namespace {

// Key card, key page, location and masking dialogs: a VLESS key whose parameters are set here
// (nothing is fetched), shown by its card on the VPN tab.

std::shared_ptr<VlessStatic> place(const std::shared_ptr<VpnKey>& key, const char* title,
                                   std::optional<VlessLocationNew> country, int port,
                                   std::optional<int> ping) {
    auto location = std::make_shared<VlessStatic>(QStringLiteral("vless://render"), key);
    location->title = QString::fromUtf8(title);
    location->location = country;
    location->server = QStringLiteral("203.0.113.%1").arg(port % 100);
    location->serverPort = port;
    location->ping.set(ping);
    return location;
}

// Locations of every kind of row: measured, being measured, without answer, without country.
void giveLocations(const std::shared_ptr<VpnKey>& key) {
    // Seven rows in all. "Fast server" is the only one without a country, and pings range from 35
    // to 212 so the by-ping order differs from the list order.
    key->vlessStatics =
        VlessStaticList{place(key, "Germany 1", VlessLocationNew::germany, 8443, 48),
                        place(key, "Netherlands 2", VlessLocationNew::netherlands, 8444, 35),
                        place(key, "Georgia 3", VlessLocationNew::georgia, 8445, std::nullopt),
                        place(key, "USA 1", VlessLocationNew::usa, 8446, Ping::kNoAnswer),
                        place(key, "Finland", VlessLocationNew::finland, 8447, 61),
                        place(key, "Japan 1", VlessLocationNew::japan, 8448, 212),
                        place(key, "Fast server", std::nullopt, 8449, 120)};
    // Automatic choice is off, and the manual and automatic selections point at different rows:
    // index 0 (Germany 1) and index 1 (Netherlands 2).
    key->isAuto().set(false);
    key->currentVlessStatic.set(key->vlessStatics->at(0));
    key->currentAutoVlessStatic.set(key->vlessStatics->at(1));
}

// The card of a new VLESS key with this loading status (none: still loading) and connection;
// with long names, its title, its location's and its masking name's are too long to fit.
KeyCardNew* showCard(RenderContext& c, std::optional<int> paramsStatus,
                     ConnectStatus status = ConnectStatus::disconnected, bool longNames = false) {
    // A fresh window has no keys, so this key's card is the first card; showCard relies on that
    // when it takes keyCards().value(0).
    auto key = std::make_shared<VpnKey>(
        QStringLiteral("https://sub.example/s/k7"),
        longNames ? QStringLiteral("My vless key for the whole family and every device we own")
                  : QStringLiteral("My vless key"));
    // Only status 200 gives the key locations and a masking name. Every other status (empty, 400,
    // 425, 402, 500, -1) leaves the key without either.
    key->paramsRequested = true;
    if (paramsStatus == 200) {
        giveLocations(key);
        key->sni = QStringLiteral("www.microsoft.com");
        if (longNames) {
            // Index 0 is the current location set by giveLocations, so this lengthens the name the
            // card shows for its location.
            key->vlessStatics->at(0)->title =
                QStringLiteral("Germany 1 — Frankfurt am Main, second data centre, fast lane");
            key->sni = QStringLiteral("a-very-long-masking-name.cdn.example-content-delivery.com");
        }
    }
    c.appState.keys().append(key);
    c.appState.updateVpnKeys();
    // The short settle lets the VPN tab build a card for the new key before it is looked up.
    // qobject_cast gives null when there is no card or the card is of another class.
    RenderContext::settle(50);
    auto* card = qobject_cast<KeyCardNew*>(mainPage(c)->vpnTab()->keyCards().value(0));
    if (!card)
        return nullptr;
    // The status is written straight into the card's state and the key after the card exists.
    // changed() is then emitted by hand, once, for both fields.
    card->state()->paramsStatus = paramsStatus;
    key->status = status;
    emit card->state()->changed();
    return card;
}

// The key page over the main page, its access string checked (validity -1: being checked).
void showKeyPage(RenderContext& c, bool editing, const QString& access, int validity) {
    // When not editing, the key stays empty and openKeyPageFor gets an empty pointer: the page for
    // adding a key.
    std::shared_ptr<VpnKey> key;
    if (editing) {
        key = std::make_shared<VpnKey>(access, QStringLiteral("Home"));
        key->paramsRequested = true;
        c.appState.keys().append(key);
        c.appState.updateVpnKeys();
    }
    openKeyPageFor(c.appState, mainPage(c), key, false);
    RenderContext::settle(50);
    auto* page = c.window.findChild<KeyPageNew*>();
    if (!page)
        return;
    page->state()->access = access;
    // validity -1 means checking, 1 means valid, anything else means neither. Checking also needs
    // a non-empty access string. key-page-checking (-1, URL) gives isValidating true and isValid
    // false; key-page-add (0, empty) gives both false.
    page->state()->isValidating = validity < 0 && !access.isEmpty();
    page->state()->isValid = validity == 1;
    emit page->state()->changed();
}

// The location dialog opened from the card, in this sort order, maybe with a search text.
void showLocations(RenderContext& c, VlessSortType sort, bool sortPanel, const QString& search) {
    // Set before the card and dialog exist, so the dialog is built already in this order.
    c.appState.sortType = sort;
    KeyCardNew* card = showCard(c, 200);
    if (!card)
        return;
    card->openLocationDialog();
    RenderContext::settle(50);
    auto* dialog = c.window.findChild<ChangeLocationDialog*>();
    if (!dialog)
        return;
    // toggleSortPanel flips the panel, so it is called once on a just-opened dialog to show the
    // panel.
    if (sortPanel)
        dialog->state()->toggleSortPanel();
    // The text goes into the field itself, not the state; location-dialog-search passes "ger".
    if (!search.isEmpty())
        dialog->searchField()->setText(search);
}

} // namespace

namespace {

// The new-version dialog without a download, showing received of 100 bytes.
NewVersionDialogState* openUpdateDialog(RenderContext& c, qint64 received) {
    // The window has no keys yet, so the dialog rests over an empty main page. overlay->card() is
    // taken to be a NewVersionDialog.
    DialogOverlay* overlay = showNewVersionDialog(
        mainPage(c), c.appState,
        QStringLiteral("https://127.0.0.1:9/WINDOWS_OrvikVPN_1.2.4_setup.exe"));
    auto* dialog = qobject_cast<NewVersionDialog*>(overlay->card());
    // No download is started. The progress is written by hand, and with totalBytes of 100 the
    // received count reads as a percentage: update-45 shows 45 of 100.
    dialog->downloadsAfterFirstFrame = false;
    NewVersionDialogState* state = dialog->state();
    state->totalBytes = 100;
    state->receivedBytes.set(received);
    return state;
}

void openSettings(RenderContext& c, ConnectMode mode) {
    // The mode is set before the settings screen is built, so settings and settings-proxy open in
    // different modes.
    c.appState.connectMode = mode;
    openSettingsScreen(c.appState, mainPage(c));
}

// The list the SNI dialog offers in sni-dialog and focus-sni-row. The last name is long enough to
// overflow its row, and focus-sni-row focuses index 3, the fourth name.
const QStringList kSnis = {
    QStringLiteral("www.google.com"),
    QStringLiteral("www.microsoft.com"),
    QStringLiteral("www.apple.com"),
    QStringLiteral("yandex.ru"),
    QStringLiteral("vk.com"),
    QStringLiteral("www.cloudflare.com"),
    QStringLiteral("a-very-long-masking-name.cdn.example-content-delivery.com")};

// The title bar's, the tab bar's and the key card's controls of the main page by name.
QWidget* mainControl(RenderContext& c, const char* name) {
    // Matches by objectName, so the names passed in must equal those the main page gives its
    // widgets. A miss returns null, which focusOn ignores.
    return mainPage(c)->findChild<QWidget*>(QString::fromLatin1(name));
}

} // namespace

// Builds a new list on each call. Entries that give true as the third value keep the focus their
// setUp set; all the others have it removed before the picture.
QList<Screen> allScreens() {
    return {
        {QStringLiteral("main"), [](RenderContext&) {}},
        {QStringLiteral("about"), [](RenderContext& c) { c.appState.changeTab(1); }},
        {QStringLiteral("main-update"),
         [](RenderContext& c) { mainPage(c)->backend().isActualVersion.set(false); }},
        {QStringLiteral("main-keys"), [](RenderContext& c) { addKeys(c); }},
        {QStringLiteral("main-keys-4"), [](RenderContext& c) { addKeys(c, 4); }},
        {QStringLiteral("main-keys-5"), [](RenderContext& c) { addKeys(c, 5); }},
        {QStringLiteral("main-keys-5-one-added"),
         [](RenderContext& c) {
             // Four keys on the tab, then a fifth arrives (as from the QR screen).
             addKeys(c, 4);
             RenderContext::settle(300);
             c.appState.keys().append(std::make_shared<VpnKey>(
                 QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@127.0.0.9:8388"),
                 QStringLiteral("From my phone")));
             c.appState.updateVpnKeys();
         }},
        {QStringLiteral("main-keys-long-titles"), [](RenderContext& c) { addKeys(c, 2, true); }},
        {QStringLiteral("key-card-long-names"),
         [](RenderContext& c) { showCard(c, 200, ConnectStatus::connected, true); }},
        {QStringLiteral("focus-settings-button"),
         [](RenderContext& c) { focusOn(mainControl(c, "settingsButton")); }, true},
        {QStringLiteral("focus-add-button"),
         [](RenderContext& c) { focusOn(mainControl(c, "addButton")); }, true},
        {QStringLiteral("focus-about-tab-button"),
         [](RenderContext& c) { focusOn(mainControl(c, "aboutTabButton")); }, true},
        {QStringLiteral("focus-about-entry"),
         [](RenderContext& c) {
             // Tab 1 is the one the about screen shows. The 400 ms settle lets the switch finish
             // before the entry is looked up by its object name.
             c.appState.changeTab(1);
             RenderContext::settle(400);
             focusOn(mainPage(c)->findChild<QWidget*>(QStringLiteral("telegramBot")));
         },
         true},
        {QStringLiteral("focus-empty-panel-buttons"),
         [](RenderContext& c) {
             // With no keys, the first MyButton under the VPN tab belongs to the empty panel.
             const auto buttons = mainPage(c)->vpnTab()->findChildren<MyButton*>();
             focusOn(buttons.value(0));
         },
         true},
        {QStringLiteral("focus-key-card-buttons"),
         [](RenderContext& c) {
             if (KeyCardNew* card = showCard(c, 200))
                 focusOn(card->bodyButton());
         },
         true},
        {QStringLiteral("focus-key-card-flag"),
         [](RenderContext& c) {
             if (KeyCardNew* card = showCard(c, 200))
                 focusOn(card->flagButton());
         },
         true},
        {QStringLiteral("focus-key-page-title"),
         [](RenderContext& c) {
             // The focus goes to the title field's parent widget rather than the field itself;
             // focus-location-search does the same with the search field.
             showKeyPage(c, false, QString(), 0);
             if (auto* page = c.window.findChild<KeyPageNew*>())
                 focusOn(page->titleField()->parentWidget());
         },
         true},
        {QStringLiteral("focus-key-page-paste"),
         [](RenderContext& c) {
             showKeyPage(c, false, QString(), 0);
             if (auto* page = c.window.findChild<KeyPageNew*>())
                 focusOn(page->pasteButton());
         },
         true},
        {QStringLiteral("focus-key-page-save"),
         [](RenderContext& c) {
             // Editing a key whose access string counts as valid (validity 1), so the save button
             // is focused on a page that holds a saveable key.
             showKeyPage(c, true,
                         QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@"
                                        "127.0.0.1:8388"),
                         1);
             if (auto* page = c.window.findChild<KeyPageNew*>())
                 focusOn(page->saveButton());
         },
         true},
        {QStringLiteral("focus-location-row"),
         [](RenderContext& c) {
             // The sort panel is open and rows are in ping order; index 2 is the third row in that
             // order.
             showLocations(c, VlessSortType::byPing, true, QString());
             if (auto* dialog = c.window.findChild<ChangeLocationDialog*>())
                 focusOn(dialog->rows().value(2));
         },
         true},
        {QStringLiteral("focus-location-search"),
         [](RenderContext& c) {
             showLocations(c, VlessSortType::byPing, false, QString());
             if (auto* dialog = c.window.findChild<ChangeLocationDialog*>())
                 focusOn(dialog->searchField()->parentWidget());
         },
         true},
        {QStringLiteral("focus-sni-row"),
         [](RenderContext& c) {
             // allowedSnis is set before the card opens its dialog. If showCard fails, no dialog
             // opens and the lookup below finds nothing.
             c.appState.allowedSnis = kSnis;
             if (KeyCardNew* card = showCard(c, 200))
                 card->openSniDialog();
             RenderContext::settle(100);
             if (auto* dialog = c.window.findChild<ChangeSniDialog*>())
                 focusOn(dialog->rows().value(3));
         },
         true},
        {QStringLiteral("focus-settings-row"),
         [](RenderContext& c) {
             // The 300 ms settle lets the settings screen come in before its mode panel's second
             // row (index 1) is taken.
             openSettings(c, ConnectMode::vpn);
             RenderContext::settle(300);
             if (auto* screen = c.window.findChild<SettingsScreen*>())
                 focusOn(screen->modePanel()->rows().value(1));
         },
         true},
        {QStringLiteral("focus-dialog-button"),
         [](RenderContext& c) {
             // An empty callback, since nothing is ever confirmed. Button 0 is the first in the
             // card's findChildren order.
             showDeleteKeyDialog(mainPage(c), [] {});
             focusOn(dialogButton(c, 0));
         },
         true},
        {QStringLiteral("location-dialog-long-names"),
         [](RenderContext& c) {
             // Long names on, so both the current location's title and the others are shown in the
             // dialog opened from that card.
             if (KeyCardNew* card = showCard(c, 200, ConnectStatus::disconnected, true))
                 card->openLocationDialog();
         }},
        {QStringLiteral("key-card-loading"), [](RenderContext& c) { showCard(c, std::nullopt); }},
        {QStringLiteral("key-card-200-disconnected"), [](RenderContext& c) { showCard(c, 200); }},
        {QStringLiteral("key-card-200-processing"),
         [](RenderContext& c) { showCard(c, 200, ConnectStatus::processing); }},
        {QStringLiteral("key-card-200-connected"),
         [](RenderContext& c) { showCard(c, 200, ConnectStatus::connected); }},
        {QStringLiteral("key-card-400"), [](RenderContext& c) { showCard(c, 400); }},
        {QStringLiteral("key-card-425"), [](RenderContext& c) { showCard(c, 425); }},
        {QStringLiteral("key-card-402"), [](RenderContext& c) { showCard(c, 402); }},
        {QStringLiteral("key-card-500"), [](RenderContext& c) { showCard(c, 500); }},
        {QStringLiteral("key-card-no-answer"), [](RenderContext& c) { showCard(c, -1); }},
        {QStringLiteral("key-page-add"),
         [](RenderContext& c) { showKeyPage(c, false, QString(), 0); }},
        {QStringLiteral("key-page-edit"),
         [](RenderContext& c) {
             showKeyPage(c, true,
                         QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@"
                                        "127.0.0.1:8388"),
                         1);
         }},
        {QStringLiteral("key-page-checking"),
         [](RenderContext& c) {
             showKeyPage(c, false, QStringLiteral("https://sub.example/s/k7"), -1);
         }},
        {QStringLiteral("key-page-invalid"),
         [](RenderContext& c) { showKeyPage(c, false, QStringLiteral("vless://not-a-key"), 0); }},
        {QStringLiteral("key-page-valid"),
         [](RenderContext& c) {
             showKeyPage(c, false, QStringLiteral("https://sub.example/s/k7"), 1);
         }},
        {QStringLiteral("location-dialog-by-ping"),
         [](RenderContext& c) { showLocations(c, VlessSortType::byPing, false, QString()); }},
        {QStringLiteral("location-dialog-alphabetically"),
         [](RenderContext& c) { showLocations(c, VlessSortType::byAlphabet, true, QString()); }},
        {QStringLiteral("location-dialog-search"),
         [](RenderContext& c) {
             showLocations(c, VlessSortType::byPing, false, QStringLiteral("ger"));
         }},
        {QStringLiteral("sni-dialog"),
         [](RenderContext& c) {
             c.appState.allowedSnis = kSnis;
             if (KeyCardNew* card = showCard(c, 200))
                 card->openSniDialog();
         }},
        {QStringLiteral("sni-info-dialog"),
         [](RenderContext& c) {
             if (KeyCardNew* card = showCard(c, 200))
                 card->openSniInfoDialog();
         }},
        {QStringLiteral("error-dialog"),
         [](RenderContext& c) {
             showErrorDialog(mainPage(c), QStringLiteral("Update link was not received."));
         }},
        {QStringLiteral("alien-key-dialog"),
         [](RenderContext& c) { keepOpen(showAlienKeyDialog(mainPage(c))); }},
        {QStringLiteral("change-connected-key-dialog"),
         [](RenderContext& c) { keepOpen(showChangeConnectedKeyDialog(mainPage(c))); }},
        {QStringLiteral("delete-key-dialog"),
         [](RenderContext& c) { showDeleteKeyDialog(mainPage(c), [] {}); }},
        {QStringLiteral("renew-subscription-dialog"),
         [](RenderContext& c) { showRenewSubscriptionDialog(mainPage(c), [] {}); }},
        {QStringLiteral("settings"), [](RenderContext& c) { openSettings(c, ConnectMode::vpn); }},
        {QStringLiteral("settings-proxy"),
         [](RenderContext& c) { openSettings(c, ConnectMode::proxy); }},
        {QStringLiteral("qr"),
         [](RenderContext& c) {
             // pairsAfterFirstFrame is cleared before the screen is pushed so it does not start
             // pairing once drawn. PageHost::of finds the host from the main page.
             auto* screen = new QrAddingKeyScreen(c.appState);
             screen->pairsAfterFirstFrame = false;
             PageHost::of(mainPage(c))->push(screen);
         }},
        {QStringLiteral("update-0"), [](RenderContext& c) { openUpdateDialog(c, 0); }},
        {QStringLiteral("update-45"), [](RenderContext& c) { openUpdateDialog(c, 45); }},
        {QStringLiteral("update-error"),
         [](RenderContext& c) {
             // The dialog stops at 30 of 100 bytes with this error text passed to candel, which
             // the state returns to this setUp.
             openUpdateDialog(c, 30)->candel(
                 QStringLiteral("Download update file error: Connection refused"));
         }},
    };
}

} // namespace orvik::render
