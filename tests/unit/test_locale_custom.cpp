/*
 * Checks LocaleCustom's two translation tables: both hold the same 98 keys in one order, with no
 * key twice and no empty text, and chosen keys give their exact English and Russian texts. A fresh
 * LocaleCustom answers in Russian, and only changeLocale with the address of that same object's
 * russian() or english() switches the current table. Keys that are not in the list exactly as
 * written give an empty string in either language.
 */
#include "ground/locale_custom.h"

#include <QSet>
#include <QTest>

using namespace orvik;

class TestLocaleCustom : public QObject {
    Q_OBJECT
private slots:
    void bothTablesHoldTheSameKeysInOrder() {
        const QStringList& keys = LocaleCustom::keys();
        // The key count is fixed here, so adding or dropping a key in the list fails this check
        // until the count is updated.
        QCOMPARE(keys.size(), 98);
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), 98); // no key twice
        QCOMPARE(keys.first(), QStringLiteral("tabVPN"));
        // Together with the last key at 97, this pins where the final keys sit in the shared
        // order.
        QCOMPARE(keys.indexOf(QStringLiteral("masking(sni)")), 94);
        QCOMPARE(keys.last(), QStringLiteral("mask"));
        LocaleCustom locale;
        // Every table must hold exactly the listed keys, each with a non-empty text; a failure
        // names the table and the key.
        for (const LocaleTable* table : locale.locales()) {
            QCOMPARE(table->texts.size(), 98);
            for (const QString& key : keys)
                QVERIFY2(!table->texts.value(key).isEmpty(), qPrintable(table->name + ": " + key));
        }
        // QList::value gives a null pointer past the end, so a shorter list fails the comparison
        // instead of reading out of range.
        QCOMPARE(locale.locales().value(0), &locale.russian());
        QCOMPARE(locale.locales().value(1), &locale.english());
        QCOMPARE(locale.russian().name, QStringLiteral("Русский"));
        QCOMPARE(locale.english().name, QStringLiteral("English"));
    }

    void texts_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("russian");
        QTest::newRow("tab") << "tabAbout"
                             << "about"
                             << "о нас";
        QTest::newRow("line break") << "telegramChannel"
                                    << "Telegram channel\nwith news"
                                    << "Telegram канал\nс новостями";
        QTest::newRow("quotes") << "subscriptionRenewalDescr2"
                                << "After renewing the subscription, click the \"update\" button"
                                << "После продления подписки нажмите кнопку \"обновить\"";
        // The English text is pinned exactly as stored, including "simpy".
        QTest::newRow("misspelt as written") << "qrAddingKeyDescr"
                                             << "Take the phone with the key that you want to "
                                                "transfer to the device. Make sure that the QR "
                                                "code on the device stays visible until the key "
                                                "appears on it. If the QR code is accidentally "
                                                "closed, simpy reopen it and scan it again."
                                             << "Возьмите телефон с ключом, который вы хотите "
                                                "перенести на устройство. Убедитесь, что QR-код на "
                                                "устройстве остается видимым до тех пор, пока ключ "
                                                "не появится на нём. Если QR-код случайно будет "
                                                "закрыт, просто откройте его и отсканируйте еще "
                                                "раз.";
        QTest::newRow("punctuation in key") << "masking(sni)"
                                            << "Traffic masking"
                                            << "Маскировка трафика";
        QTest::newRow("update button") << "updateVPNClient"
                                       << "Update the VPN client"
                                       << "Обновить VPN клиент";
        QTest::newRow("connect button") << "connect"
                                        << "connect"
                                        << "подключиться";
    }

    void texts() {
        QFETCH(QString, key);
        QFETCH(QString, english);
        QFETCH(QString, russian);
        LocaleCustom locale;
        QCOMPARE(locale.text(key), russian); // Russian until a choice is made
        locale.changeLocale(&locale.english());
        QCOMPARE(locale.text(key), english);
        locale.changeLocale(&locale.russian());
        QCOMPARE(locale.text(key), russian);
    }

    void missingKeyGivesEmptyText_data() {
        QTest::addColumn<QString>("key");
        QTest::newRow("unknown") << "noSuchKey";
        // Lookup is exact: a change of letter case, an empty key or a trailing space all miss.
        QTest::newRow("other letter case") << "TabVPN";
        QTest::newRow("empty") << "";
        QTest::newRow("trailing space") << "tabVPN ";
    }

    void missingKeyGivesEmptyText() {
        QFETCH(QString, key);
        LocaleCustom locale;
        // A missing key gives an empty string in either language, never the other language's text.
        QCOMPARE(locale.text(key), QString());
        locale.changeLocale(&locale.english());
        QCOMPARE(locale.text(key), QString());
    }

    void onlyTheOwnTablesCanBecomeCurrent() {
        LocaleCustom locale;
        // The copy has the same content at a different address, and it is rejected like another
        // object's table and like nullptr, so Russian stays current.
        const LocaleTable copy = locale.english();
        locale.changeLocale(&copy);
        QCOMPARE(&locale.current(), &locale.russian());
        LocaleCustom other;
        locale.changeLocale(&other.english());
        QCOMPARE(&locale.current(), &locale.russian());
        locale.changeLocale(nullptr);
        QCOMPARE(&locale.current(), &locale.russian());
    }
};

QTEST_GUILESS_MAIN(TestLocaleCustom)
#include "test_locale_custom.moc"
