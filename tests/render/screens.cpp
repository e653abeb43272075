// One entry per screen and state worth looking at. Names become file names:
// <name>-<en|ru>-<portrait|landscape>.png.
#include "screen_registry.h"
#include "states/app_state.h"
#include "states/main_page_backend.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/main_page.h"
#include "ui/my_app.h"
#include "ui/new_version_dialog.h"
#include "ui/page_host.h"
#include "ui/qr_adding_key_screen.h"
#include "ui/settings_screen.h"

namespace orvik::render {

namespace {

// The new-version dialog without a download, showing received of 100 bytes.
NewVersionDialogState* openUpdateDialog(RenderContext& c, qint64 received) {
    DialogOverlay* overlay = showNewVersionDialog(
        c.window.findChild<MainPage*>(), c.appState,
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
    openSettingsScreen(c.appState, c.window.findChild<MainPage*>());
}

} // namespace

QList<Screen> allScreens() {
    return {
        {QStringLiteral("main"), [](RenderContext&) {}},
        {QStringLiteral("about"), [](RenderContext& c) { c.appState.changeTab(1); }},
        {QStringLiteral("main-update"),
         [](RenderContext& c) {
             c.window.findChild<MainPage*>()->backend().isActualVersion.set(false);
         }},
        {QStringLiteral("settings"), [](RenderContext& c) { openSettings(c, ConnectMode::vpn); }},
        {QStringLiteral("settings-proxy"),
         [](RenderContext& c) { openSettings(c, ConnectMode::proxy); }},
        {QStringLiteral("qr"),
         [](RenderContext& c) {
             auto* screen = new QrAddingKeyScreen(c.appState);
             screen->pairsAfterFirstFrame = false;
             PageHost::of(c.window.findChild<MainPage*>())->push(screen);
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
