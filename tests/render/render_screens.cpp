// Renders every registered screen from the real widgets on the offscreen platform, in both
// languages, at 393 x 752 (portrait) and 752 x 393 (landscape), into
// OUTDIR/<screen>-<en|ru>-<portrait|landscape>.png. Each picture gets a fresh window in a
// private home whose service addresses point at a closed loopback port.
// Usage: render_screens OUTDIR [SCREEN...]   (scripts/render-screens.sh)
#include "ground/config.h"
#include "ground/log.h"
#include "screen_registry.h"
#include "states/app_state.h"
#include "store/preferences.h"
#include "test_env.h"
#include "ui/my_app.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <cstdio>

using namespace orvik;

void render::RenderContext::settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QTest::qWait(10);
}

namespace {

struct Orientation {
    const char* name;
    QSize size;
};

bool renderOne(const render::Screen& screen, bool english, const Orientation& orientation,
               const QString& outDir) {
    test::TestEnv env;
    Preferences::reset();
    Log::reset();
    Config::load();
    MyApp window;
    QSignalSpy loaded(&window.appState(), &AppState::loaded);
    window.resize(orientation.size);
    window.show();
    if (!loaded.wait(30000)) {
        std::fprintf(stderr, "%s: the state did not load\n", qPrintable(screen.name));
        return false;
    }
    AppState& state = window.appState();
    state.changeLocale(english ? &state.localeCustom.english() : &state.localeCustom.russian());
    render::RenderContext context{window, state,
                                  orientation.size.width() > orientation.size.height()};
    render::RenderContext::settle(100);
    screen.setUp(context);
    render::RenderContext::settle(600); // page pushes and tab switches animate
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus(); // the focus rectangle only shows where the pointer is
    render::RenderContext::settle(50);
    const QString file = QStringLiteral("%1/%2-%3-%4.png")
                             .arg(outDir, screen.name, english ? "en" : "ru", orientation.name);
    if (!window.grab().save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList arguments = QApplication::arguments().mid(1);
    if (arguments.isEmpty()) {
        std::fprintf(stderr, "usage: render_screens OUTDIR [SCREEN...]\n");
        return 2;
    }
    const QString outDir = QDir(arguments[0]).absolutePath();
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(outDir));
        return 1;
    }
    const QStringList only = arguments.mid(1);
    QCursor::setPos(-1000, -1000); // no control under the pointer, so none shows the focus
    const Orientation orientations[] = {{"portrait", QSize(393, 752)},
                                        {"landscape", QSize(752, 393)}};
    bool ok = true;
    for (const render::Screen& screen : render::allScreens()) {
        if (!only.isEmpty() && !only.contains(screen.name))
            continue;
        for (bool english : {true, false})
            for (const Orientation& orientation : orientations)
                ok = renderOne(screen, english, orientation, outDir) && ok;
    }
    return ok ? 0 : 1;
}
