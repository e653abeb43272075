/*
 * Looks up short interface texts in a fixed English and Russian table. uiText gives English only
 * when the state's current locale is the English table, compared by address; a null state or any
 * other locale gives Russian. A key not in the table comes back as it is.
 */
#include "ui/ui_texts.h"

#include "states/app_state.h"

#include <cstring>

namespace orvik {
namespace {

// Each row holds a lookup key and its two UTF-8 texts.
struct Row {
    const char* key;
    const char* english;
    const char* russian;
};

// clang-format off
const Row kRows[] = {
    // Names of the picture buttons and other controls for a screen reader.
    {"settings", "Settings", "Настройки"},
    {"addKey", "Add key", "Добавить ключ"},
    {"close", "Close", "Закрыть"},
    {"qrCode", "Add a key by QR code", "Добавить ключ по QR-коду"},
    {"refresh", "Refresh", "Обновить"},
    {"chooseLocation", "Choose location", "Выбрать локацию"},
    {"keySettings", "Key settings", "Настройки ключа"},
    {"chooseSni", "Choose traffic masking", "Выбрать маскировку трафика"},
    {"sniInfo", "About traffic masking", "О маскировке трафика"},
    {"sort", "Sort order", "Порядок сортировки"},
    {"search", "Search locations", "Поиск локаций"},
    {"keyTitleField", "Key title", "Название ключа"},
    {"keyField", "Access key", "Ключ доступа"},
    {"paste", "Paste", "Вставить"},
    {"busy", "busy", "занято"},
    {"autoLocation", "automatic choice", "автоматический выбор"},
    {"keyList", "Keys", "Ключи"},
    {"dialog", "Dialog", "Диалог"},
};
// clang-format on

} // namespace

QString uiText(const AppState* appState, const char* key) {
    const bool english =
        appState && &appState->localeCustom.current() == &appState->localeCustom.english();
    // Linear scan; the key is compared by content, so any pointer to the same characters matches.
    for (const Row& row : kRows)
        if (std::strcmp(row.key, key) == 0)
            return QString::fromUtf8(english ? row.english : row.russian);
    return QString::fromUtf8(key);
}

} // namespace orvik
