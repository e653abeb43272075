// One entry per screen and state worth looking at. Names become file names:
// <name>-<en|ru>-<portrait|landscape>.png.
#include "keys/vpn_key.h"
#include "screen_registry.h"
#include "states/app_state.h"
#include "states/main_page_backend.h"
#include "ui/dialogs/alien_key_dialog.h"
#include "ui/dialogs/change_connected_key_dialog.h"
#include "ui/dialogs/delete_key_dialog.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/dialogs/error_dialog.h"
#include "ui/dialogs/renew_subscription_dialog.h"
#include "ui/key_page.h"
#include "ui/main_page.h"
#include "ui/my_app.h"
#include "ui/new_version_dialog.h"
#include "ui/page_host.h"
#include "ui/qr_adding_key_screen.h"
#include "ui/settings_screen.h"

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
        {QStringLiteral("key-page-new"),
         [](RenderContext& c) { openKeyPageFor(c.appState, mainPage(c), nullptr, false); }},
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
