#include "ui/assets.h"

#include <QFont>
#include <QFontDatabase>
#include <QtGlobal>

// The resources live in the static UI library, so they are registered by hand.
static void initAssetResources() {
    Q_INIT_RESOURCE(assets);
}

namespace orvik::assets {

void init() {
    static const bool done = [] {
        initAssetResources();
        return true;
    }();
    Q_UNUSED(done);
}

QString resourcePath(const QString& assetPath) {
    return QStringLiteral(":/") + assetPath;
}

QStringList registerFonts() {
    static const QStringList families = [] {
        init();
        struct FontFile {
            const char* path;
            const char* family;
        };
        static constexpr FontFile files[] = {
            {":/assets/fonts/orvik-Regular.ttf", "orvik"},
            {":/assets/fonts/robotoMono-Regular.ttf", "robotoMono"},
            {":/assets/fonts/robotoMono-Bold.ttf", "robotoMono"},
        };
        QStringList usable;
        for (const auto& file : files) {
            const QString path = QString::fromLatin1(file.path);
            const QString wanted = QString::fromLatin1(file.family);
            const int id = QFontDatabase::addApplicationFont(path);
            const QStringList loaded =
                id < 0 ? QStringList{} : QFontDatabase::applicationFontFamilies(id);
            if (loaded.isEmpty()) {
                qWarning("Font %s could not be loaded", file.path);
                continue;
            }
            // The files carry the family names the widgets use; should one ever differ, the
            // wanted name still reaches it.
            if (!loaded.contains(wanted))
                QFont::insertSubstitution(wanted, loaded.first());
            if (!usable.contains(wanted))
                usable << wanted;
        }
        return usable;
    }();
    return families;
}

} // namespace orvik::assets
