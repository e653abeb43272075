// What a key card shows for each loading status of its key's parameters, in both languages,
// and its status line, flag and mask text for the key kinds.
#include "ground/locale_custom.h"
#include "states/key_card_body.h"

#include <QTest>

using namespace orvik;

using Kind = KeyCardBody::Kind;
// Registers Kind so that QFETCH can read it from a data column.
Q_DECLARE_METATYPE(Kind)

namespace {

// The key starts with no locations, which statusLine shows as "receiving data..." with no flag and
// no mask.
std::shared_ptr<VpnKey> vlessKey() {
    auto key =
        std::make_shared<VpnKey>(QStringLiteral("https://sub.example/s"), QStringLiteral("K"));
    return key;
}

// Makes one location of the key on port 443. A std::nullopt country leaves the location without a
// flag, as statusLine shows.
std::shared_ptr<VlessStatic> location(const std::shared_ptr<VpnKey>& key, const char* server,
                                      std::optional<VlessLocationNew> country) {
    auto place = std::make_shared<VlessStatic>(QStringLiteral("vless://x"), key);
    place->server = QString::fromUtf8(server);
    place->serverPort = 443;
    place->location = country;
    return place;
}

} // namespace

class TestKeyCardBody : public QObject {
    Q_OBJECT
private slots:
    void bodyByStatus_data() {
        QTest::addColumn<bool>("russian");
        QTest::addColumn<int>("status"); // -2: none yet
        // Cast to ConnectStatus on the key; 2 is the value the "ready, connected" rows use to get
        // the disconnect button.
        QTest::addColumn<int>("connectStatus");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("button");
        struct Lang {
            const char* name;
            bool russian;
        };
        // Every case is added twice, once per language, under row names such as "en: 400" and "ru:
        // 400".
        for (const Lang lang : {Lang{"en", false}, Lang{"ru", true}}) {
            const bool ru = lang.russian;
            // Starts a row with the language flag already in place and returns the QTestData, so
            // each case chains its remaining columns on.
            const auto row = [&](const char* what) -> QTestData& {
                return QTest::addRow("%s: %s", lang.name, what) << ru;
            };
            // Before any parameter status arrives the body is loading, with an empty message and
            // an empty button.
            row("loading") << -2 << 0 << Kind::loading << QString() << QString();
            // In the ready state the button text follows the key's connect status, while the
            // message stays empty.
            row("ready, disconnected")
                << 200 << 0 << Kind::ready << QString() << (ru ? "подключиться" : "connect");
            row("ready, connected")
                << 200 << 2 << Kind::ready << QString() << (ru ? "отключиться" : "disconnect");
            // 400 and 425 both give retry with the update button and differ only in their message.
            row("400") << 400 << 0 << Kind::retry
                       << (ru ? QStringLiteral("Такой ключ более не существует. Попробуйте "
                                               "получить новый ключ.")
                              : QStringLiteral("Such a key no longer exists. Try to get a new "
                                               "key."))
                       << (ru ? QStringLiteral("обновить") : QStringLiteral("update"));
            row("425") << 425 << 0 << Kind::retry
                       << (ru ? QStringLiteral("Генерация ключей в процессе. Попробуйте обновить "
                                               "через 1-2 минуты.")
                              : QStringLiteral("Key generation is in progress. Try updating "
                                               "after 1-2 minutes."))
                       << (ru ? QStringLiteral("обновить") : QStringLiteral("update"));
            // 402 alone gives unpaid, with the renew button.
            row("402") << 402 << 0 << Kind::unpaid
                       << (ru ? QStringLiteral("Скорее всего, у вас закончилась подписка.")
                              : QStringLiteral("Most likely, your subscription has ended."))
                       << (ru ? QStringLiteral("продлить") : QStringLiteral("renew"));
            // -1 stands for no answer and gets the internet-connection message, while a code such
            // as 500 is shown as "Error: 500"; both are failed.
            row("no answer") << -1 << 0 << Kind::failed
                             << (ru ? QStringLiteral("Ошибка: Проверьте подключение к интернету.")
                                    : QStringLiteral("Error: Check your internet connection."))
                             << (ru ? QStringLiteral("обновить") : QStringLiteral("update"));
            row("500") << 500 << 0 << Kind::failed
                       << (ru ? QStringLiteral("Ошибка: 500") : QStringLiteral("Error: 500"))
                       << (ru ? QStringLiteral("обновить") : QStringLiteral("update"));
        }
    }
    void bodyByStatus() {
        QFETCH(bool, russian);
        QFETCH(int, status);
        QFETCH(int, connectStatus);
        QFETCH(Kind, kind);
        QFETCH(QString, message);
        QFETCH(QString, button);
        LocaleCustom texts;
        // changeLocale is given the address of the object's own table, the only kind it accepts.
        texts.changeLocale(russian ? &texts.russian() : &texts.english());
        auto key = vlessKey();
        key->status = static_cast<ConnectStatus>(connectStatus);
        // The -2 marker becomes std::nullopt, the "no status yet" input of KeyCardBody::of.
        const std::optional<int> paramsStatus =
            status == -2 ? std::nullopt : std::optional<int>(status);
        const KeyCardBody body = KeyCardBody::of(paramsStatus, *key, texts);
        QCOMPARE(body.kind, kind);
        QCOMPARE(body.message, message);
        QCOMPARE(body.buttonText, button);
    }

    void statusLine() {
        auto outline =
            std::make_shared<VpnKey>(QStringLiteral("ss://YWJj@1.2.3.4:1"), QStringLiteral("O"));
        // A key with Outline parameters shows their host and port as "host:port".
        outline->outlineParams = OutlineConnectionParams{"m", "p", "10.0.0.7", 8388};
        QCOMPARE(keyCardStatusLine(*outline), "10.0.0.7:8388");

        // An ssconf key shows "dynamic" until it is connected, and only then shows the address
        // from its parameters.
        auto dynamic =
            std::make_shared<VpnKey>(QStringLiteral("ssconf://h/k"), QStringLiteral("D"));
        dynamic->outlineParams = OutlineConnectionParams{"m", "p", "10.0.0.8", 443};
        QCOMPARE(keyCardStatusLine(*dynamic), "dynamic");
        dynamic->status = ConnectStatus::connected;
        QCOMPARE(keyCardStatusLine(*dynamic), "10.0.0.8:443");

        auto vless = vlessKey();
        QCOMPARE(keyCardStatusLine(*vless), "receiving data...");
        QCOMPARE(keyCardFlagCircle(*vless, 200), QString());
        QVERIFY(!keyCardShowsMask(*vless, 200));
        // Germany gets a flag, while the location with no country exercises the no-flag path
        // below.
        auto germany = location(vless, "de.example", VlessLocationNew::germany);
        auto unknown = location(vless, "xx.example", std::nullopt);
        vless->vlessStatics = VlessStaticList{germany, unknown};
        // A chosen location gives the status line and the flag, but the flag appears only for
        // status 200, not 402. The mask is shown at 200 but not at 425.
        vless->currentVlessStatic.set(germany);
        QCOMPARE(keyCardStatusLine(*vless), "de.example:443");
        QCOMPARE(keyCardFlagCircle(*vless, 200), "assets/flags_circle/Germany.webp");
        QCOMPARE(keyCardFlagCircle(*vless, 402), QString());
        QVERIFY(keyCardShowsMask(*vless, 200));
        QVERIFY(!keyCardShowsMask(*vless, 425));
        // In auto mode the chosen location is ignored: the line reads "auto-locate: pinging" with
        // no flag until an auto location is set, and then it shows that location's address.
        vless->isAuto().set(true);
        QCOMPARE(keyCardStatusLine(*vless), "auto-locate: pinging");
        QCOMPARE(keyCardFlagCircle(*vless, 200), QString());
        vless->currentAutoVlessStatic.set(unknown);
        QCOMPARE(keyCardStatusLine(*vless), "xx.example:443");
        QCOMPARE(keyCardFlagCircle(*vless, 200), QString());
        // A key with Outline parameters never shows the mask, even at 200.
        QVERIFY(!keyCardShowsMask(*outline, 200));

        LocaleCustom texts;
        texts.changeLocale(&texts.english());
        // Without an SNI the mask text reads "not selected". Once an SNI is set, it appears after
        // the Russian label.
        QCOMPARE(keyCardMaskText(*vless, texts), "Masked: not selected");
        vless->sni = QStringLiteral("www.example.com");
        texts.changeLocale(&texts.russian());
        QCOMPARE(keyCardMaskText(*vless, texts), QStringLiteral("Маска: www.example.com"));
    }
};

QTEST_GUILESS_MAIN(TestKeyCardBody)
#include "test_key_card_body.moc"
