#include "keys/vpn_key.h"
#include "store/preferences.h"
#include "test_env.h"

#include <QCoroTask>
#include <QTest>
#include <random>

using namespace orvik;

// Registering VpnKeyType lets it be a QTest column type, so addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(VpnKeyType)

namespace {

QString b64(const QByteArray& text,
            QByteArray::Base64Options options = QByteArray::Base64Encoding) {
    return QString::fromLatin1(text.toBase64(options));
}

// The one cipher the static rows expect to be accepted, compared exactly. Other ciphers and an
// upper-case spelling are rejected.
const QByteArray kMethod = "chacha20-ietf-poly1305";

// JSON written with single quotes, so the tables stay readable.
QString json(const char* text) {
    // Every single quote becomes a double quote, so no table string can hold a literal apostrophe.
    // For example, {'a':1} becomes {"a":1}.
    return QString::fromUtf8(text).replace(QLatin1Char('\''), QLatin1Char('"'));
}

} // namespace

class TestVpnKey : public QObject {
    Q_OBJECT
private slots:
    // QTest runs this after each test function. Lists left filled by ownership would change later
    // checkIsOrvik calls, because empty lists make every string count as own.
    void cleanup() {
        VpnKey::allowedDomains.clear();
        VpnKey::allowedIPs.clear();
    }

    void kindOfKey_data() {
        QTest::addColumn<QString>("access");
        QTest::addColumn<VpnKeyType>("kind");
        QTest::newRow("subscription") << "https://sub.example/abc" << VpnKeyType::vless;
        QTest::newRow("static") << "ss://YWJj@1.2.3.4:1" << VpnKeyType::outlineStatic;
        QTest::newRow("dynamic") << "ssconf://h.example/k" << VpnKeyType::outlineDynamic;
        QTest::newRow("bare vless link") << "vless://id@h:1?a=b#Germany" << VpnKeyType::errorType;
        QTest::newRow("vless link holding ss://")
            << "vless://id@h:1?a=ss://b" << VpnKeyType::outlineStatic;
        QTest::newRow("https holding ss://")
            << "https://h.example/?k=ss://x" << VpnKeyType::outlineStatic;
        // A subscription is only ever fetched over TLS: an address that merely holds
        // "https://" somewhere (e.g. plain HTTP with it in the query) is no subscription.
        QTest::newRow("https:// not at the start")
            << "key: https://h.example" << VpnKeyType::errorType;
        QTest::newRow("plain http holding https://")
            << "http://h.example/sub/TOKEN?u=https://x" << VpnKeyType::errorType;
        // Prefixes match only at index 0 and only in lower case.
        QTest::newRow("case-sensitive") << "HTTPS://h.example" << VpnKeyType::errorType;
        QTest::newRow("empty") << "" << VpnKeyType::errorType;
    }
    void kindOfKey() {
        QFETCH(QString, access);
        QFETCH(VpnKeyType, kind);
        // The free function and the constructor must give the same kind. The title "K" plays no
        // part.
        QCOMPARE(getVpnKeyType(access), kind);
        VpnKey key(access, QStringLiteral("K"));
        QCOMPARE(key.vpnKeyType(), kind);
    }

    void ownership_data() {
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<QStringList>("ips");
        QTest::addColumn<QString>("access");
        QTest::addColumn<bool>("own");
        const QStringList domains{"orvik.example", "orvik2.example"};
        const QStringList ips{"10.1.2.3"};
        // If either list is empty, every string counts as own, even the empty string.
        QTest::newRow("lists empty, empty text") << QStringList{} << QStringList{} << "" << true;
        QTest::newRow("no addresses yet")
            << domains << QStringList{} << "https://foreign.example" << true;
        QTest::newRow("no domains yet")
            << QStringList{} << ips << "https://foreign.example" << true;
        // A domain matches as a substring anywhere, in a subdomain of the host or in the path.
        QTest::newRow("domain in host") << domains << ips << "https://sub.orvik2.example/k" << true;
        QTest::newRow("domain in path")
            << domains << ips << "https://foreign.example/orvik.example" << true;
        QTest::newRow("foreign subscription")
            << domains << ips << "https://foreign.example/k" << false;
        QTest::newRow("static key on an own address")
            << domains << ips << "ss://YWJj@10.1.2.3:8388/?outline=1" << true;
        QTest::newRow("dynamic key naming the address only")
            << domains << ips << "ssconf://10.1.2.3/k" << false;
        QTest::newRow("static key not at the start")
            << domains << ips << " ss://YWJj@10.1.2.3:8388" << false;
        QTest::newRow("case-sensitive") << domains << ips << "https://ORVIK.example/k" << false;
        // A four-character input must not be read past its end, and it is not own.
        QTest::newRow("shorter than ss://") << domains << ips << "ss:/" << false;
    }
    void ownership() {
        QFETCH(QStringList, domains);
        QFETCH(QStringList, ips);
        QFETCH(QString, access);
        QFETCH(bool, own);
        VpnKey::allowedDomains = domains;
        VpnKey::allowedIPs = ips;
        // checkIsOrvik is static and reads only the two static lists set just above.
        QCOMPARE(VpnKey::checkIsOrvik(access), own);
    }

    void storedForm_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("written"); // empty: reading fails
        // Written members always come out as title, access, initIsAuto,
        // initCurrentVlessStaticTitle, sni. ordered_json keeps that order, and dump() adds no
        // spaces, so the text compares exactly with json() output.
        QTest::newRow("all members") << json("{'title':'Home','access':'https://s.example/"
                                             "k','initIsAuto':'true','initCurrentVlessStaticTitle':"
                                             "'Germany 2','sni':'a.example'}")
                                     << json("{'title':'Home','access':'https://s.example/"
                                             "k','initIsAuto':'true','initCurrentVlessStaticTitle':"
                                             "'Germany 2','sni':'a.example'}");
        QTest::newRow("optional members absent, order restored")
            << json("{'access':'ss://x','title':'T'}")
            << json("{'title':'T','access':'ss://"
                    "x','initIsAuto':'false','initCurrentVlessStaticTitle':null,'sni':null}");
        QTest::newRow("nulls") << json("{'title':'T','access':'a','initIsAuto':null,'"
                                       "initCurrentVlessStaticTitle':null,'sni':null}")
                               << json("{'title':'T','access':'a','initIsAuto':'false','"
                                       "initCurrentVlessStaticTitle':null,'sni':null}");
        // Only the exact text "true" reads as true. "TRUE" is written back as "false".
        QTest::newRow("TRUE written back false")
            << json("{'title':'T','access':'a','initIsAuto':'TRUE'}")
            << json("{'title':'T','access':'a','initIsAuto':'false','initCurrentVlessStaticTitle':"
                    "null,'sni':null}");
        QTest::newRow("other members dropped")
            << json("{'title':'T','access':'a','extra':1,'sni':'s'}")
            << json("{'title':'T','access':'a','initIsAuto':'false','initCurrentVlessStaticTitle':"
                    "null,'sni':'s'}");
        // Title and access must both be present as text, initIsAuto must be text rather than a
        // JSON boolean, and sni must be text or null. A non-object also fails.
        QTest::newRow("no access") << json("{'title':'T'}") << "";
        QTest::newRow("no title") << json("{'access':'a'}") << "";
        QTest::newRow("access not text") << json("{'title':'T','access':5}") << "";
        QTest::newRow("title null") << json("{'title':null,'access':'a'}") << "";
        QTest::newRow("flag as JSON boolean")
            << json("{'title':'T','access':'a','initIsAuto':true}") << "";
        QTest::newRow("sni a number") << json("{'title':'T','access':'a','sni':5}") << "";
        QTest::newRow("not an object") << json("['T','a']") << "";
    }
    void storedForm() {
        QFETCH(QString, stored);
        QFETCH(QString, written);
        // Every row is valid JSON, so parse does not throw here. Only fromJson decides success.
        const auto json = nlohmann::ordered_json::parse(stored.toStdString());
        if (written.isEmpty()) {
            QVERIFY(!VpnKey::fromJson(json).ok());
            return;
        }
        // value() is taken only on rows expected to read. The written form is compared as one
        // compact string.
        QCOMPARE(QString::fromStdString(VpnKey::fromJson(json).value()->toJson().dump()), written);
    }

    void isAutoFollowsStoredText() {
        auto key = VpnKey::fromJson(
                       nlohmann::ordered_json::parse(
                           json("{'title':'T','access':'a','initIsAuto':'true'}").toStdString()))
                       .value();
        // isAuto() holds the flag read from initIsAuto. A set() on it shows up in toJson as the
        // text "false".
        QCOMPARE(key->isAuto().value(), true);
        key->isAuto().set(false);
        QCOMPARE(key->toJson()["initIsAuto"].get<std::string>(), std::string("false"));
        // A key built from access and title starts with the flag false.
        QCOMPARE(VpnKey(QStringLiteral("a"), QStringLiteral("T")).isAuto().value(), false);
    }

    // A whole list through the store: an entry without "access" anywhere fails the read; a
    // key whose locations were never loaded keeps its chosen title, and an sni learnt from the
    // first location is stored with the next save.
    void keyListThroughStore() {
        test::TestEnv env;
        const auto entries = nlohmann::ordered_json::parse(
            json("[{'title':'A','access':'https://a.example/1','initIsAuto':'false',"
                 "'initCurrentVlessStaticTitle':'Germany 2','sni':null},"
                 "{'title':'B','access':'ssconf://b.example/2'},"
                 "{'title':'C','access':'ss://c@1.2.3.4:1','initIsAuto':'true'}]")
                .toStdString());
        VpnKeyList keys;
        for (const auto& entry : entries)
            keys << VpnKey::fromJson(entry).value();
        QVERIFY(Preferences::writeVpnKeys(keys));
        // Each read follows a reset(), so the expected values must survive one.
        Preferences::reset();
        keys = Preferences::readVpnKeys();
        QCOMPARE(keys.size(), 3);
        QCOMPARE(keys[0]->initCurrentVlessStaticTitle, QStringLiteral("Germany 2"));

        // Built for the first key with an sni in its query. Per the comment above the test,
        // getServerName stores that sni into keys[0], and the next save writes it.
        VlessStatic location(QStringLiteral("vless://u@h:1?sni=learnt.example&#Germany 2"),
                             keys[0]);
        location.getServerName();
        QVERIFY(Preferences::writeVpnKeys(keys));
        // A second save of the same list must also succeed and leave the order A, B, C intact.
        QVERIFY(Preferences::writeVpnKeys(keys));
        Preferences::reset();
        keys = Preferences::readVpnKeys();
        QStringList titles;
        for (const auto& key : keys)
            titles << key->title;
        QCOMPARE(titles, QStringList({"A", "B", "C"}));
        QCOMPARE(keys[0]->sni, QStringLiteral("learnt.example"));
        QCOMPARE(keys[0]->initCurrentVlessStaticTitle, QStringLiteral("Germany 2"));
        // C's flag stays true through two round trips.
        QCOMPARE(keys[2]->isAuto().value(), true);

        // The middle entry loses its access string: nothing of the list is read.
        auto broken = nlohmann::ordered_json::array();
        for (const auto& key : keys)
            broken.push_back(key->toJson());
        // Only the middle entry loses access. The raw text is then stored under "Vpn-keys",
        // bypassing writeVpnKeys.
        broken[1].erase("access");
        QVERIFY(Preferences::getInstance().set(QStringLiteral("Vpn-keys"),
                                               QString::fromStdString(broken.dump())));
        Preferences::reset();
        // The read must throw rather than return the two readable entries.
        QVERIFY_THROWS_EXCEPTION(std::exception, Preferences::readVpnKeys());
    }

    void outlineStatic_data() {
        QTest::addColumn<QString>("access");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("port");
        // Base64 of "method:secret-pw", reused as valid user information.
        const QString info = b64(kMethod + ":secret-pw");
        QTest::newRow("outline link")
            << "ss://" + info + "@10.20.30.40:8388/?outline=1" << true << "secret-pw"
            << "10.20.30.40" << 8388;
        // A fragment directly after the port is rejected, while "/#name" is accepted.
        QTest::newRow("fragment right after the port")
            << "ss://" + info + "@10.20.30.40:8388#name" << false << ""
            << "" << 0;
        QTest::newRow("fragment after a slash")
            << "ss://" + info + "@10.20.30.40:8388/#name" << true << "secret-pw"
            << "10.20.30.40" << 8388;
        // The split happens at the first colon only, so every later colon stays in the password.
        QTest::newRow("password with colons")
            << "ss://" + b64(kMethod + ":pa:ss::word") + "@1.2.3.4:443" << true << "pa:ss::word"
            << "1.2.3.4" << 443;
        QTest::newRow("empty password")
            << "ss://" + b64(kMethod + ":") + "@1.2.3.4:443" << true << ""
            << "1.2.3.4" << 443;
        // A UTF-8 password reaches the engine as the same bytes; bytes that are not UTF-8 each
        // become one character.
        QTest::newRow("UTF-8 password")
            << "ss://" + b64(kMethod + ":" + QStringLiteral("pässwörd-Дания").toUtf8()) +
                   "@1.2.3.4:443"
            << true << QStringLiteral("pässwörd-Дания") << "1.2.3.4" << 443;
        // The leading bytes are not stripped. They reach the password as the one QChar the row
        // lists.
        QTest::newRow("UTF-8 password with a byte order mark, kept")
            << "ss://" + b64(kMethod + ":\xef\xbb\xbfpw") + "@1.2.3.4:443" << true
            << QString(QChar(0xfeff)) + "pw"
            << "1.2.3.4" << 443;
        QTest::newRow("bytes not UTF-8, one character each")
            << "ss://" + b64(kMethod + ":p\xe4ss") + "@1.2.3.4:443" << true
            << QString::fromLatin1("p\xe4ss") << "1.2.3.4" << 443;
        // The URL-safe alphabet without padding decodes too. Non-UTF-8 bytes are compared as one
        // Latin-1 character each.
        QTest::newRow("url-safe without padding")
            << "ss://" +
                   b64(kMethod + ":\xfb\xff?",
                       QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) +
                   "@1.2.3.4:443"
            << true << QString::fromLatin1("\xfb\xff?") << "1.2.3.4" << 443;
        // %3D stands in for '=' padding and is accepted.
        QTest::newRow("percent-encoded padding")
            << "ss://" + b64(kMethod + ":pw").replace("=", "%3D") + "@1.2.3.4:443" << true << "pw"
            << "1.2.3.4" << 443;
        // The port 99999 comes back unchanged, so no range is checked.
        QTest::newRow("port range not tested")
            << "ss://" + info + "@1.2.3.4:99999" << true << "secret-pw"
            << "1.2.3.4" << 99999;
        // Only dotted IPv4 addresses are accepted, so host names and bracketed IPv6 fail.
        QTest::newRow("host name") << "ss://" + info + "@vpn.example.com:8388" << false << ""
                                   << "" << 0;
        QTest::newRow("other cipher")
            << "ss://" + b64("aes-256-gcm:secret-pw") + "@1.2.3.4:8388" << false << ""
            << "" << 0;
        QTest::newRow("cipher in other case")
            << "ss://" + b64("CHACHA20-IETF-POLY1305:pw") + "@1.2.3.4:8388" << false << ""
            << "" << 0;
        QTest::newRow("IPv6") << "ss://" + info + "@[::1]:8388" << false << ""
                              << "" << 0;
        QTest::newRow("octet over 255") << "ss://" + info + "@256.1.1.1:8388" << false << ""
                                        << "" << 0;
        QTest::newRow("no port") << "ss://" + info + "@1.2.3.4" << false << ""
                                 << "" << 0;
        QTest::newRow("no @") << "ss://" + info << false << ""
                              << "" << 0;
        QTest::newRow("user information not Base64")
            << "ss://" + QString::fromLatin1(kMethod) + ":pw@1.2.3.4:8388" << false << ""
            << "" << 0;
        QTest::newRow("no colon in user information")
            << "ss://" + b64(kMethod) + "@1.2.3.4:1" << false << ""
            << "" << 0;
        // One extra letter makes the Base64 undecodable, so the key is rejected.
        QTest::newRow("one Base64 letter too many") << "ss://" + info + "A@1.2.3.4:1" << false << ""
                                                    << "" << 0;
    }
    void outlineStatic() {
        QFETCH(QString, access);
        QFETCH(bool, accepted);
        // The parser returns an optional, and validate is a coroutine run to completion by
        // QCoro::waitFor. Both must give the same yes or no.
        const auto params = VpnKey::getOutlineStaticConnectionParams(access);
        QCOMPARE(params.has_value(), accepted);
        QCOMPARE(QCoro::waitFor(VpnKey::validate(access)), accepted);
        if (!accepted)
            return;
        QFETCH(QString, password);
        QFETCH(QString, server);
        QFETCH(int, port);
        QCOMPARE(params->method, QString::fromLatin1(kMethod));
        QCOMPARE(params->password, password);
        QCOMPARE(params->server, server);
        QCOMPARE(params->serverPort, port);
    }

    void validateWithoutRequest() {
        // A bare vless link and a null QString are both expected to fail validation.
        QCOMPARE(QCoro::waitFor(VpnKey::validate(QStringLiteral("vless://id@h:1?a=b#x"))), false);
        QCOMPARE(QCoro::waitFor(VpnKey::validate(QString())), false);
    }

    // Random bytes and mutated static keys: every answer is a plain yes or no.
    void randomAccessStrings() {
        // A fixed seed makes every run generate the same 2000 inputs.
        std::mt19937 random(7);
        const QString good = "ss://" + b64(kMethod + ":pw") + "@1.2.3.4:8388/?outline=1";
        int accepted = 0;
        for (int round = 0; round < 2000; ++round) {
            QString access;
            if (round % 2 == 0) {
                QByteArray bytes(int(random() % 200), '\0');
                for (char& b : bytes)
                    b = char(random());
                access = QString::fromLatin1(bytes);
                if (round % 4 == 0)
                    access.prepend(QStringLiteral("ss://"));
            } else {
                access = good;
                for (int e = 0; e < 3; ++e) {
                    // access is never empty here, because good is non-empty and replacing a
                    // character keeps the length.
                    const int at = int(random() % access.size());
                    access[at] = QChar(char16_t(random() % 0x3000));
                }
            }
            // A random string holding these prefixes would fall into the subscription or dynamic
            // kinds, where params and validate are not compared. The assertion shows no such input
            // was drawn.
            QVERIFY(!access.contains(QLatin1String("https://")) &&
                    !access.contains(QLatin1String("ssconf://")));
            const auto params = VpnKey::getOutlineStaticConnectionParams(access);
            (void)VpnKey::checkIsOrvik(access);
            QCOMPARE(QCoro::waitFor(VpnKey::validate(access)), params.has_value());
            accepted += params.has_value();
        }
        // At least one input must be rejected. No count of accepted inputs is required.
        QVERIFY(accepted < 2000);
    }
};

// Builds main() around a QCoreApplication, so the tests need no GUI.
QTEST_GUILESS_MAIN(TestVpnKey)
#include "test_vpn_key.moc"
