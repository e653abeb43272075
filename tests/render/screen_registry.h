// The screens that scripts/render-screens.sh draws. Each screen is one entry: a name (the
// file name's first part) and a function that brings a fresh window, whose application state
// has loaded, into that screen: push a page, open a dialog, switch a tab, add keys.
#pragma once

#include <QList>
#include <QString>
#include <functional>

namespace orvik {
class AppState;
class MyApp;
} // namespace orvik

namespace orvik::render {

struct RenderContext {
    MyApp& window;
    AppState& appState;
    bool landscape;
    // Runs the event loop for ms milliseconds (first frames, animations, timers).
    static void settle(int ms = 100);
};

struct Screen {
    QString name;
    std::function<void(RenderContext&)> setUp;
    // The picture keeps the keyboard focus setUp gave (its dotted rectangle); otherwise the
    // focus is taken away before the picture, as no pointer is over the window.
    bool keepsFocus = false;
};

// Every screen, in the order they are rendered (screens.cpp).
QList<Screen> allScreens();

} // namespace orvik::render
