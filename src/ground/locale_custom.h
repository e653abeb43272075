// The Russian and English text tables and the current one.
#pragma once

#include <QHash>
#include <QString>

namespace orvik {

struct LocaleTable {
    QString name; // "Русский" or "English"
    QHash<QString, QString> texts;
};

class LocaleCustom {
public:
    LocaleCustom();

    const LocaleTable& russian() const { return russian_; }
    const LocaleTable& english() const { return english_; }
    // The tables in order: Russian first, then English.
    QList<const LocaleTable*> locales() const { return {&russian_, &english_}; }
    const LocaleTable& current() const { return *current_; }

    // Makes table current when it is one of the two; anything else changes nothing.
    void changeLocale(const LocaleTable* table);
    // The current table's text for key, or the key itself when the table lacks it.
    QString text(const QString& key) const;

private:
    LocaleTable russian_;
    LocaleTable english_;
    const LocaleTable* current_;
};

} // namespace orvik
