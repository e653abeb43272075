#include "ground/locale_custom.h"

namespace orvik {

LocaleCustom::LocaleCustom() : current_(&russian_) {
    russian_.name = QStringLiteral("Русский");
    english_.name = QStringLiteral("English");
    russian_.texts = {
        {QStringLiteral("connect"), QStringLiteral("Подключить")},
        {QStringLiteral("disconnect"), QStringLiteral("Отключить")},
        {QStringLiteral("noKeys"), QStringLiteral("Ключей пока нет")},
        {QStringLiteral("quit"), QStringLiteral("Выход")},
    };
    english_.texts = {
        {QStringLiteral("connect"), QStringLiteral("Connect")},
        {QStringLiteral("disconnect"), QStringLiteral("Disconnect")},
        {QStringLiteral("noKeys"), QStringLiteral("No keys yet")},
        {QStringLiteral("quit"), QStringLiteral("Quit")},
    };
}

void LocaleCustom::changeLocale(const LocaleTable* table) {
    if (table == &russian_ || table == &english_)
        current_ = table;
}

QString LocaleCustom::text(const QString& key) const {
    return current_->texts.value(key, key);
}

} // namespace orvik
