#include "ground/log.h"
#include "keys/vless_static.h"
#include "keys/vpn_key.h"
#include "test_env.h"

#include <QTest>
#include <random>

using namespace orvik;

namespace {

// Marker for an absent optional value, so the data columns can say "absent" as a plain string.
const QString kNone = QStringLiteral("<none>");

// Turns nullopt into kNone, so an absent field and an empty string ("") stay distinguishable in
// QCOMPARE.
QString shown(const std::optional<QString>& value) {
    return value ? *value : kNone;
}

// The country identifiers in table order, as the enumeration spells them.
const char* const kIdentifiers[] = {
    "russia",     "turkey",        "usa",           "netherlands",   "austria",  "france",
    "germany",    "armenia",       "finland",       "sweden",        "india",    "poland",
    "ukraine",    "japan",         "switzerland",   "estonia",       "italy",    "kazakhstan",
    "latvia",     "argentina",     "norway",        "spain",         "brazil",   "israel",
    "singapore",  "unitedKingdom", "canada",        "hongKong",      "bulgaria", "albania",
    "belgium",    "lithuania",     "afghanistan",   "algeria",       "andorra",  "angola",
    "australia",  "azerbaijan",    "bangladesh",    "belarus",       "denmark",  "georgia",
    "greece",     "kyrgyzstan",    "mexico",        "moldova",       "romania",  "serbia",
    "croatia",    "southKorea",    "thailand",      "uae",           "slovakia", "slovenia",
    "luxembourg", "portugal",      "ireland",       "southAfrica",   "belize",   "chile",
    "china",      "colombia",      "cyprus",        "czechRepublic", "ecuador",  "hungary",
    "iceland",    "indonesia",     "liechtenstein", "malaysia",      "malta",    "monaco",
    "montenegro", "newZealand",    "pakistan",      "panama",        "peru",     "philippines",
    "qatar",      "sanMarino",     "tajikistan",    "uzbekistan",    "vietnam"};

// The English name from an identifier: first letter up, a space before every further capital.
QString nameFromIdentifier(const QString& identifier) {
    // Three identifiers do not follow the capital rule: usa and uae become all capitals, and
    // czechRepublic becomes just "Czech".
    if (identifier == QLatin1String("usa"))
        return QStringLiteral("USA");
    if (identifier == QLatin1String("uae"))
        return QStringLiteral("UAE");
    if (identifier == QLatin1String("czechRepublic"))
        return QStringLiteral("Czech");
    // For example, "unitedKingdom" gives "U", then "nited", a space before "K", then "ingdom",
    // making "United Kingdom". "hongKong" gives "Hong Kong".
    QString name = identifier.left(1).toUpper();
    for (const QChar c : identifier.mid(1)) {
        if (c.isUpper())
            name += QLatin1Char(' ');
        name += c;
    }
    return name;
}

// The user id placed in most links here. cleanup() checks that it never appears in the log.
const QString kUuid = QStringLiteral("0f9d5a3e-7777-4c2b-9e8f-5ec2e7c0ffee");

} // namespace

class TestVlessStatic : public QObject {
    Q_OBJECT
private slots:
    // A fresh environment and an emptied log for each test, so "contains" and line counts only see
    // this test's output.
    void init() {
        env_ = std::make_unique<test::TestEnv>();
        Log::reset();
    }
    // The log is reset before the environment goes, mirroring init(), which does the reverse.
    void cleanup() {
        // Whatever a test parsed, no user id reached the log.
        QVERIFY(!env_->logText().contains(kUuid.toUtf8()));
        Log::reset();
        env_.reset();
    }

    // The table must list all 83 countries in the enumeration's order (value i at index i). Names
    // follow nameFromIdentifier, and flag files are named after the name without spaces.
    void locationTable() {
        QCOMPARE(allVlessLocations().size(), 83);
        QCOMPARE(std::size(kIdentifiers), std::size_t(83));
        for (int i = 0; i < 83; ++i) {
            const VlessLocationNew location = allVlessLocations()[i];
            QCOMPARE(static_cast<int>(location), i);
            const QString expected = nameFromIdentifier(QLatin1String(kIdentifiers[i]));
            QCOMPARE(countryName(location), expected);
            // Malta alone has a different picture name. For any other, "United Kingdom" becomes
            // "UnitedKingdom".
            const QString picture = location == VlessLocationNew::malta
                                        ? QStringLiteral("MaltaFix")
                                        : QString(expected).remove(QLatin1Char(' '));
            QCOMPARE(flagPath(location), QStringLiteral("assets/flags/%1.webp").arg(picture));
            QCOMPARE(flagCirclePath(location),
                     QStringLiteral("assets/flags_circle/%1.webp").arg(picture));
        }
        // A few spelled out, so the derivation above is not the only witness.
        QCOMPARE(countryName(VlessLocationNew::unitedKingdom), QStringLiteral("United Kingdom"));
        QCOMPARE(flagPath(VlessLocationNew::unitedKingdom),
                 QStringLiteral("assets/flags/UnitedKingdom.webp"));
        QCOMPARE(flagCirclePath(VlessLocationNew::malta),
                 QStringLiteral("assets/flags_circle/MaltaFix.webp"));
        QCOMPARE(flagPath(VlessLocationNew::czechRepublic),
                 QStringLiteral("assets/flags/Czech.webp"));
        QCOMPARE(flagPath(VlessLocationNew::usa), QStringLiteral("assets/flags/USA.webp"));
        QCOMPARE(countryName(VlessLocationNew::sanMarino), QStringLiteral("San Marino"));
    }

    // Each column holds the expected field after its getter runs, with kNone where the getter
    // leaves it unset.
    void parameters_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QString>("serverName");
        QTest::addColumn<QString>("publicKey");
        QTest::addColumn<QString>("shortId");
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<QString>("flow");
        const QString head =
            QStringLiteral("vless://") + kUuid + QStringLiteral("@de1.example:443?");
        QTest::newRow("full") << head + "type=tcp&security=reality&sni=www.example.com&pbk=Pk-_9&"
                                        "sid=ab12&fp=chrome&flow=xtls-rprx-vision#Germany 1"
                              << kUuid << "www.example.com"
                              << "Pk-_9"
                              << "ab12"
                              << "chrome"
                              << "xtls-rprx-vision";
        // A sid that ends at "#" instead of "&" is expected to stay unset, as is the absent flow.
        QTest::newRow("sid right before #")
            << head + "sni=a.example&pbk=K&fp=chrome&sid=ab12#Germany" << kUuid << "a.example"
            << "K" << kNone << "chrome" << kNone;
        // Unlike sid, an fp that ends at "#" is expected to be read.
        QTest::newRow("fp right before #")
            << head + "sni=a.example&pbk=K&sid=ab12&fp=chrome#Germany" << kUuid << "a.example"
            << "K"
            << "ab12"
            << "chrome" << kNone;
        // pbk ends at "&" and is read. flow runs to the end of the link with neither "&" nor "#"
        // after it, and is expected unset.
        QTest::newRow("last parameter without # or &")
            << head + "pbk=K&flow=xtls-rprx-vision" << kUuid << kNone << "K" << kNone << kNone
            << kNone;
        // "xsni=" contains "sni=", so the value after "xsni=" is expected, not the later sni.
        QTest::newRow("xsni read as sni")
            << head + "xsni=first.example&sni=second.example&" << kUuid << "first.example" << kNone
            << kNone << kNone << kNone;
        // A parameter with nothing after "=" gives an empty string, not an absent value.
        QTest::newRow("empty values") << head + "sni=&pbk=&sid=&fp=#" << kUuid << ""
                                      << ""
                                      << ""
                                      << "" << kNone;
        // With no "@" the user id is absent, while the parameters are still read.
        QTest::newRow("no @") << "vless://de1.example:443?sni=a&pbk=b&#x" << kNone << "a"
                              << "b" << kNone << kNone << kNone;
        QTest::newRow("user id up to the first @")
            << "vless://" + kUuid + "@x@host:1?sni=s&" << kUuid << "s" << kNone << kNone << kNone
            << kNone;
        // Without "?" only the user id is found.
        QTest::newRow("no ?") << head.chopped(1) + "#Germany" << kUuid << kNone << kNone << kNone
                              << kNone << kNone;
        QTest::newRow("not a link")
            << "\x01\x02 garbage" << kNone << kNone << kNone << kNone << kNone << kNone;
    }
    // Calls the six getters, compares the fields, then checks the log for one line per parameter,
    // each written as " Message: label: value.\r\n".
    void parameters() {
        QFETCH(QString, link);
        QFETCH(QString, uuid);
        QFETCH(QString, serverName);
        QFETCH(QString, publicKey);
        QFETCH(QString, shortId);
        QFETCH(QString, fingerprint);
        QFETCH(QString, flow);
        VlessStatic location(link);
        location.getUuid();
        location.getServerName();
        location.getPublicKey();
        location.getShortId();
        location.getFingerprint();
        location.getFlow();
        QCOMPARE(shown(location.uuid), uuid);
        QCOMPARE(shown(location.serverName), serverName);
        QCOMPARE(shown(location.publicKey), publicKey);
        QCOMPARE(shown(location.shortId), shortId);
        QCOMPARE(shown(location.fingerprint), fingerprint);
        QCOMPARE(shown(location.flow), flow);

        // One labelled line per parameter, "null" for an absent one.
        const QString log = QString::fromUtf8(env_->logText());
        // An expected log line. kNone is logged as "null", so an absent parameter still leaves a
        // line.
        auto line = [](const char* label, const QString& value) {
            return QStringLiteral(" Message: %1: %2.\r\n")
                .arg(QLatin1String(label), value == kNone ? QStringLiteral("null") : value);
        };
        QVERIFY(log.contains(line("serverName", serverName)));
        QVERIFY(log.contains(line("publicKey", publicKey)));
        QVERIFY(log.contains(line("shortId", shortId)));
        QVERIFY(log.contains(line("fingerprint", fingerprint)));
        QVERIFY(log.contains(line("flow", flow)));
        // Five lines in all, one each from the five getters after getUuid, since init() emptied
        // the log.
        QCOMPARE(log.count(QStringLiteral("\r\n")), 5); // getUuid logs nothing
    }

    // Every expected log line names the key by the part of the link from its first "@" on, which
    // leaves the user id out. Only a link with no "@" at all is logged whole.
    void addressPort_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("port"); // -1: absent
        QTest::addColumn<QStringList>("logLines");
        const QString id = QStringLiteral("vless://") + kUuid;
        QTest::newRow("host and port")
            << id + "@de1.example:443?sni=a&#Germany 1"
            << "de1.example" << 443
            << QStringList{"Vless key: @de1.example:443?sni=a&#Germany 1: get address port: "
                           "addressPort == de1.example:443.",
                           "Vless key: @de1.example:443?sni=a&#Germany 1: get address port: "
                           "address = de1.example.",
                           "Vless key: @de1.example:443?sni=a&#Germany 1: get address port: "
                           "port = 443."};
        // The text after "@" has no "?", so there is no address and port to read.
        QTest::newRow("no ?") << id + "@de1.example:443#Germany" << kNone << -1
                              << QStringList{"Vless key: @de1.example:443#Germany: get address "
                                             "port: addressPort == null."};
        // The address part is logged, then an error because it has no ":". Both fields stay unset.
        QTest::newRow("no colon")
            << id + "@de1.example?sni=a&" << kNone << -1
            << QStringList{"Vless key: @de1.example?sni=a&: get address port: addressPort == "
                           "de1.example.",
                           "Vless key: @de1.example?sni=a&: get address port error: no \":\" "
                           "between the host and the port.."};
        // The split is at the first ":", so a bracketed IPv6 address gives "[2001" and no readable
        // port.
        QTest::newRow("bracketed IPv6 cut at first colon")
            << id + "@[2001:db8::1]:443?sni=a&"
            << "[2001" << -1
            << QStringList{"Vless key: @[2001:db8::1]:443?sni=a&: get address port: port = null."};
        // The host is kept even when the port is not a number. A bad port only leaves the port
        // unset.
        QTest::newRow("port not a number") << id + "@h.example:44x?a=b"
                                           << "h.example" << -1 << QStringList{};
        QTest::newRow("empty port") << id + "@h.example:?a=b"
                                    << "h.example" << -1 << QStringList{};
        // Here the part from "@" is just "y", which has no "?", so the result is again null.
        QTest::newRow("@ only in fragment") << "vless://h.example:443?a=b#x@y" << kNone << -1
                                            << QStringList{"Vless key: @y: get address port: "
                                                           "addressPort == null."};
        QTest::newRow("no @ at all logs whole link")
            << "vless://h.example:443?a=b" << kNone << -1
            << QStringList{"Vless key: vless://h.example:443?a=b: get address port: addressPort "
                           "== null."};
    }
    // The port is compared through value_or(-1), matching the data's -1 for "absent".
    void addressPort() {
        QFETCH(QString, link);
        QFETCH(QString, server);
        QFETCH(int, port);
        QFETCH(QStringList, logLines);
        VlessStatic location(link);
        location.getAddressPort();
        QCOMPARE(shown(location.server), server);
        QCOMPARE(location.serverPort.value_or(-1), port);
        const QString log = QString::fromUtf8(env_->logText());
        for (const QString& line : logLines)
            QVERIFY2(log.contains(QStringLiteral(" Message: ") + line + QStringLiteral("\r\n")),
                     qPrintable(log));
    }

    // A failed parse leaves server and port exactly as they were before the call.
    void failedAddressPortKeepsEarlierValues() {
        VlessStatic location(QStringLiteral("vless://") + kUuid + QStringLiteral("@nocolon?a=b"));
        location.server = QStringLiteral("kept.example");
        location.serverPort = 8443;
        location.getAddressPort();
        QCOMPARE(location.server, QStringLiteral("kept.example"));
        QCOMPARE(location.serverPort, 8443);
    }

    // The title is the country name plus the first run of digits in the fragment. With no country
    // found, the title is the fragment unchanged.
    void locationAndTitle_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("country"); // countryName, or kNone
        QTest::addColumn<QString>("title");
        const QString head =
            QStringLiteral("vless://") + kUuid + QStringLiteral("@h.example:443?sni=s&");
        // "%20" is not decoded, so the first digits are "201" from "%201".
        QTest::newRow("percent-encoded space") << head + "#Germany%201"
                                               << "Germany"
                                               << "Germany 201";
        QTest::newRow("flag and dash") << head + QStringLiteral("#🇩🇪 Germany-3 fast") << "Germany"
                                       << "Germany 3";
        QTest::newRow("lower case") << head + "#germany 3" << kNone << "germany 3";
        // Russia comes before Turkey in the table, so it wins however the fragment orders them.
        // There are no digits, so the title is the bare name.
        QTest::newRow("two countries: table order wins") << head + "#Turkey via Russia"
                                                         << "Russia"
                                                         << "Russia";
        QTest::newRow("Czech Republic 2") << head + "#Czech Republic 2"
                                          << "Czech"
                                          << "Czech 2";
        QTest::newRow("first digits only") << head + "#UAE 12 Dubai 3"
                                           << "UAE"
                                           << "UAE 12";
        QTest::newRow("two words") << head + "#United Kingdom London"
                                   << "United Kingdom"
                                   << "United Kingdom";
        QTest::newRow("unknown country") << head + "#Nigeria 5" << kNone << "Nigeria 5";
        QTest::newRow("after the first #") << head + "#fast#Malta 2"
                                           << "Malta"
                                           << "Malta 2";
        QTest::newRow("empty fragment") << head + "#" << kNone << "";
        // Without "#" the whole link is searched and, with no country in it, the title is the
        // whole link.
        QTest::newRow("no # : whole link, no country") << head << kNone << head;
        // With no "#" the country is found in the host, and the first digits of the link (the port
        // 8443) are used.
        QTest::newRow("no # : country and digits from the whole link")
            << "vless://x@Finland.example:8443?sni=s&"
            << "Finland"
            << "Finland 8443";
    }
    void locationAndTitle() {
        QFETCH(QString, link);
        QFETCH(QString, country);
        QFETCH(QString, title);
        VlessStatic location(link);
        location.getLocation();
        location.getTitle();
        QCOMPARE(location.location ? countryName(*location.location) : kNone, country);
        QCOMPARE(shown(location.title), title);
    }

    // When the fragment names no country, an already set location stays, and the title is built
    // from it and the fragment's digits: "Norway 4".
    void unrecognisedFragmentKeepsEarlierCountry() {
        VlessStatic location(QStringLiteral("vless://x@h:1?a=b#Atlantis 4"));
        location.location = VlessLocationNew::norway;
        location.getLocation();
        location.getTitle();
        QCOMPARE(location.location, VlessLocationNew::norway);
        QCOMPARE(location.title, QStringLiteral("Norway 4"));
    }

    void userIdBeforeParameterName() {
        const QString link = QStringLiteral("flow=x-vless://") + kUuid +
                             QStringLiteral("@h.example:443?sni=s&fp=chrome#Germany");
        VlessStatic location(link);
        location.getUuid();
        location.getFlow();
        location.getAddressPort();
        QCOMPARE(location.uuid, kUuid);
        QCOMPARE(location.flow,
                 QStringLiteral("x-vless://") + kUuid + QStringLiteral("@h.example:443?sni=s"));
        QVERIFY(env_->logText().contains("flow: x-vless://***@h.example:443?sni=s."));
    }

    // A found server name fills the key's sni only while sni is unset. The second location cannot
    // replace "first.example", and toJson carries the kept value.
    void serverNameFillsKeySni() {
        auto key =
            std::make_shared<VpnKey>(QStringLiteral("https://sub.example/x"), QStringLiteral("K"));
        VlessStatic withoutName(QStringLiteral("vless://a@h:1?pbk=k&#Germany"), key);
        withoutName.getServerName();
        QCOMPARE(key->sni, std::nullopt);
        VlessStatic first(QStringLiteral("vless://a@h:1?sni=first.example&#Germany"), key);
        first.getServerName();
        QCOMPARE(key->sni, QStringLiteral("first.example"));
        VlessStatic second(QStringLiteral("vless://a@h:1?sni=second.example&#Germany"), key);
        second.getServerName();
        QCOMPARE(key->sni, QStringLiteral("first.example"));
        QCOMPARE(key->toJson()["sni"].get<std::string>(), std::string("first.example"));

        // A chosen name stays; a location without key changes nothing.
        auto chosen =
            std::make_shared<VpnKey>(QStringLiteral("https://sub.example/x"), QStringLiteral("K"),
                                     std::nullopt, std::nullopt, QStringLiteral("chosen.example"));
        // A key made with its own sni keeps it. Without a key, only the location's serverName is
        // filled.
        VlessStatic third(QStringLiteral("vless://a@h:1?sni=other.example&#x"), chosen);
        third.getServerName();
        QCOMPARE(chosen->sni, QStringLiteral("chosen.example"));
        VlessStatic orphan(QStringLiteral("vless://a@h:1?sni=other.example&#x"));
        orphan.getServerName();
        QCOMPARE(orphan.serverName, QStringLiteral("other.example"));

        // The location does not keep its key alive.
        std::weak_ptr<VpnKey> weak = key;
        // The key is gone once its only shared_ptr is reset, so the location held no owning
        // reference. getServerName is then called on a location whose key no longer exists.
        key.reset();
        QVERIFY(weak.expired());
        first.getServerName();
    }

    // Random and mutated links through every parser: no crash, no hang, and the user id never
    // reaches the log, even where a parameter name comes before it.
    void mutatedLinksNeverBreakParsers() {
        // A full link with a user id other than kUuid. The check at the end of each round covers
        // whatever user id the parser reads.
        const QString base = QStringLiteral("vless://5d1f0000-0000-4000-8000-00000000cafe") +
                             QStringLiteral("@de1.example:443?type=tcp&sni=a.example&pbk=Pk&sid="
                                            "ab&fp=chrome&flow=xtls-rprx-vision#Germany 1");
        // The characters inserted by mutation: link delimiters, line breaks, a line separator, a
        // flag emoji, digits and letters from parameter names.
        const QString alphabet = QStringLiteral("@:?&#=/[]%\n\r\x00\u2028vlesssnipbkfp🇩🇪0123");
        // A fixed seed gives the same 400 links on every run, so a failure can be reproduced.
        std::mt19937 random(20240611);
        for (int round = 0; round < 400; ++round) {
            QString link = base;
            // Each round makes between 1 and 6 edits.
            const int edits = 1 + int(random() % 6);
            for (int e = 0; e < edits; ++e) {
                const int at = int(random() % (link.size() + 1));
                // Each edit does one of three things: inserts one alphabet character, deletes 1 to
                // 4 characters, or copies up to 8 characters of the link to another position.
                switch (random() % 3) {
                case 0:
                    link.insert(at, alphabet[int(random() % alphabet.size())]);
                    break;
                case 1:
                    link.remove(at, 1 + int(random() % 4));
                    break;
                default:
                    link.insert(at, link.mid(int(random() % link.size()), 8));
                }
            }
            // Rounds 0, 50, …, 350, eight in all, replace the link with 64 random Latin-1
            // characters.
            if (round % 50 == 0) { // now and then plain random bytes
                QByteArray bytes(64, '\0');
                for (char& b : bytes)
                    b = char(random());
                link = QString::fromLatin1(bytes);
            }
            // The log size before this round, so only this round's lines are searched for the user
            // id.
            const qsizetype logged = env_->logText().size();
            VlessStatic location(link);
            location.getUuid();
            location.getServerName();
            location.getPublicKey();
            location.getShortId();
            location.getFingerprint();
            location.getFlow();
            location.getLocation();
            location.getTitle();
            location.getAddressPort();
            // Whatever the input, getTitle always leaves some title set.
            QVERIFY(location.title.has_value());
            // Only user ids of 8 characters or more are searched for, since a very short one could
            // appear in the log by chance.
            if (location.uuid && location.uuid->size() >= 8)
                QVERIFY2(!env_->logText().mid(logged).contains(location.uuid->toUtf8()),
                         qPrintable(link));
        }
    }

private:
    std::unique_ptr<test::TestEnv> env_;
};

QTEST_GUILESS_MAIN(TestVlessStatic)
#include "test_vless_static.moc"
