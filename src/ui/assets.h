// The pictures and fonts compiled into the program (assets/assets.qrc).
#pragma once

#include <QIcon>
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

// The icon in an ICO file at its sizes up to maxSide pixels (a tray icon needs no more). The
// PNG-coded images are read directly, so that no image-format plug-in is loaded; a file without
// them is read the general way.
QIcon iconFromIco(const QString& path, int maxSide = 64);

} // namespace orvik::assets
