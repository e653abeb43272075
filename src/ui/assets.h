// The pictures and fonts compiled into the program (assets/assets.qrc).
#pragma once

#include <QString>
#include <QStringList>

namespace orvik::assets {

// Makes the compiled-in pictures and fonts reachable under ":/assets/". Safe to call often.
void init();

// The resource path of a picture named by its asset path: "assets/flags/Germany.webp" ->
// ":/assets/flags/Germany.webp".
QString resourcePath(const QString& assetPath);

// Registers the program's fonts once, so that the widgets can ask for the families "orvik" (the
// pixel font) and "robotoMono". Returns the families that are usable; a font that cannot be
// loaded is left out (the widgets then fall back to the system font) and named in a warning.
QStringList registerFonts();

} // namespace orvik::assets
