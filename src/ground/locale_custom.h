// The Russian and English text tables and the current one.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace orvik {

struct LocaleTable {
    QString name; // "Русский" or "English"; also the stored form of the choice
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
    // Every key of the two tables, in the order the tables are built.
    static const QStringList& keys();

    // Makes table current when it is one of the two (the same object, not an equal copy);
    // anything else changes nothing.
    void changeLocale(const LocaleTable* table);
    // The current table's text for key (exact, case-sensitive), or the empty text when the
    // table lacks it. There is no fallback to the other language.
    QString text(const QString& key) const;

private:
    LocaleTable russian_;
    LocaleTable english_;
    const LocaleTable* current_;
};

} // namespace orvik
