// Renders every registered screen from the real widgets on the offscreen platform, in both
// languages, at 393 x 752 (portrait), 752 x 393 (landscape), and at the sizes the window takes
// on small screens: on 1366 x 768 less a 40-pixel panel ("small") and on 2560 x 1440 at 200 %
// ("hidpi", drawn at twice the pixels), into
// OUTDIR/<screen>-<en|ru>-<portrait|landscape|small|hidpi>.png. Each picture gets a fresh
// window in a private home whose service addresses point at a closed loopback port.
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
    qreal pixelRatio = 1;
};

bool renderOne(const render::Screen& screen, bool english, const Orientation& orientation,
               const QString& outDir) {
    test::TestEnv env;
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
    if (!screen.keepsFocus)
        if (QWidget* focused = QApplication::focusWidget())
            focused->clearFocus(); // the focus rectangle only shows where the pointer is
    render::RenderContext::settle(50);
    const QString file = QStringLiteral("%1/%2-%3-%4.png")
                             .arg(outDir, screen.name, english ? "en" : "ru", orientation.name);
    QImage picture(window.size() * orientation.pixelRatio, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(orientation.pixelRatio);
    picture.fill(Qt::transparent);
    window.render(&picture);
    if (!picture.save(file)) {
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
    // The small screens' sizes as the window takes them there, with a 30-pixel title bar.
    const QMargins frame(1, 30, 1, 1);
    const Orientation orientations[] = {
        {"portrait", QSize(393, 752)},
        {"landscape", QSize(752, 393)},
        {"small", MyApp::fittedSize(QSize(1366, 768 - 40), frame)},
        {"hidpi", MyApp::fittedSize(QSize(2560, 1440) / 2, frame), 2}};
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
