// One entry per screen and state worth looking at. Names become file names:
// <name>-<en|ru>-<portrait|landscape>.png.
#include "screen_registry.h"
#include "states/app_state.h"
#include "states/main_page_backend.h"
#include "ui/main_page.h"
#include "ui/my_app.h"

namespace orvik::render {

QList<Screen> allScreens() {
    return {
        {QStringLiteral("main"), [](RenderContext&) {}},
        {QStringLiteral("about"), [](RenderContext& c) { c.appState.changeTab(1); }},
        {QStringLiteral("main-update"),
         [](RenderContext& c) {
             c.window.findChild<MainPage*>()->backend().isActualVersion.set(false);
         }},
    };
}

} // namespace orvik::render
