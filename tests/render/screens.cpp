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
#include "ui/vpn_tab.h"

#include <QLineEdit>
#include <list>

namespace orvik::render {
namespace {

MainPage* mainPage(RenderContext& c) {
    return c.window.findChild<MainPage*>();
}

// Questions stay open while their picture is taken; their tasks live until the program ends.
void keepOpen(QCoro::Task<std::optional<bool>> task) {
    static std::list<QCoro::Task<std::optional<bool>>> open;
    open.push_back(std::move(task));
}

void addKeys(RenderContext& c) {
    c.appState.keys().append(std::make_shared<VpnKey>(
        QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@127.0.0.1:8388"),
        QStringLiteral("Home")));
    c.appState.keys().append(std::make_shared<VpnKey>(
        QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpvdGhlcg@127.0.0.2:8388"),
        QStringLiteral("Office")));
    c.appState.updateVpnKeys();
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
    key->vlessStatics =
        VlessStaticList{place(key, "Germany 1", VlessLocationNew::germany, 8443, 48),
                        place(key, "Netherlands 2", VlessLocationNew::netherlands, 8444, 35),
                        place(key, "Georgia 3", VlessLocationNew::georgia, 8445, std::nullopt),
                        place(key, "USA 1", VlessLocationNew::usa, 8446, Ping::kNoAnswer),
                        place(key, "Finland", VlessLocationNew::finland, 8447, 61),
                        place(key, "Japan 1", VlessLocationNew::japan, 8448, 212),
                        place(key, "Fast server", std::nullopt, 8449, 120)};
    key->isAuto().set(false);
    key->currentVlessStatic.set(key->vlessStatics->at(0));
    key->currentAutoVlessStatic.set(key->vlessStatics->at(1));
}

// The card of a new VLESS key with this loading status (none: still loading) and connection.
KeyCardNew* showCard(RenderContext& c, std::optional<int> paramsStatus,
                     ConnectStatus status = ConnectStatus::disconnected) {
    auto key = std::make_shared<VpnKey>(QStringLiteral("https://sub.example/s/k7"),
                                        QStringLiteral("My vless key"));
    key->paramsRequested = true;
    if (paramsStatus == 200) {
        giveLocations(key);
        key->sni = QStringLiteral("www.microsoft.com");
    }
    c.appState.keys().append(key);
    c.appState.updateVpnKeys();
    RenderContext::settle(50);
    auto* card = qobject_cast<KeyCardNew*>(mainPage(c)->vpnTab()->keyCards().value(0));
    if (!card)
        return nullptr;
    card->state()->paramsStatus = paramsStatus;
    key->status = status;
    emit card->state()->changed();
    return card;
}

// The key page over the main page, its access string checked (validity -1: being checked).
void showKeyPage(RenderContext& c, bool editing, const QString& access, int validity) {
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
    page->state()->isValidating = validity < 0 && !access.isEmpty();
    page->state()->isValid = validity == 1;
    emit page->state()->changed();
}

// The location dialog opened from the card, in this sort order, maybe with a search text.
void showLocations(RenderContext& c, VlessSortType sort, bool sortPanel, const QString& search) {
    c.appState.sortType = sort;
    KeyCardNew* card = showCard(c, 200);
    if (!card)
        return;
    card->openLocationDialog();
    RenderContext::settle(50);
    auto* dialog = c.window.findChild<ChangeLocationDialog*>();
    if (!dialog)
        return;
    if (sortPanel)
        dialog->state()->toggleSortPanel();
    if (!search.isEmpty())
        dialog->searchField()->setText(search);
}

} // namespace

namespace {

// The new-version dialog without a download, showing received of 100 bytes.
NewVersionDialogState* openUpdateDialog(RenderContext& c, qint64 received) {
    DialogOverlay* overlay = showNewVersionDialog(
        mainPage(c), c.appState,
        QStringLiteral("https://127.0.0.1:9/WINDOWS_OrvikVPN_1.2.4_setup.exe"));
    auto* dialog = qobject_cast<NewVersionDialog*>(overlay->card());
    dialog->downloadsAfterFirstFrame = false;
    NewVersionDialogState* state = dialog->state();
    state->totalBytes = 100;
    state->receivedBytes.set(received);
    return state;
}

void openSettings(RenderContext& c, ConnectMode mode) {
    c.appState.connectMode = mode;
    openSettingsScreen(c.appState, mainPage(c));
}

} // namespace

QList<Screen> allScreens() {
    return {
        {QStringLiteral("main"), [](RenderContext&) {}},
        {QStringLiteral("about"), [](RenderContext& c) { c.appState.changeTab(1); }},
        {QStringLiteral("main-update"),
         [](RenderContext& c) { mainPage(c)->backend().isActualVersion.set(false); }},
        {QStringLiteral("main-keys"), [](RenderContext& c) { addKeys(c); }},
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
             c.appState.allowedSnis = {
                 QStringLiteral("www.google.com"),
                 QStringLiteral("www.microsoft.com"),
                 QStringLiteral("www.apple.com"),
                 QStringLiteral("yandex.ru"),
                 QStringLiteral("vk.com"),
                 QStringLiteral("www.cloudflare.com"),
                 QStringLiteral("a-very-long-masking-name.cdn.example-content-delivery.com")};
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
             auto* screen = new QrAddingKeyScreen(c.appState);
             screen->pairsAfterFirstFrame = false;
             PageHost::of(mainPage(c))->push(screen);
         }},
        {QStringLiteral("update-0"), [](RenderContext& c) { openUpdateDialog(c, 0); }},
        {QStringLiteral("update-45"), [](RenderContext& c) { openUpdateDialog(c, 45); }},
        {QStringLiteral("update-error"),
         [](RenderContext& c) {
             openUpdateDialog(c, 30)->candel(
                 QStringLiteral("Download update file error: Connection refused"));
         }},
    };
}

} // namespace orvik::render
