/*
 * Checks Preferences, which keeps settings as text members of one JSON file, orvik_settings.json
 * in the app data folder, each name carrying the SettingsStore::kPrefix prefix. The helpers write
 * that file the way an earlier run would and read it back raw, so each test can compare what
 * Preferences reads with the bytes on disk. After Preferences::reset, the next read goes back to
 * the file. The key list is stored protected, and the file is private to its owner. Undecodable
 * key lists and invalid files are copied aside before they are replaced, and a file the process
 * cannot read is left exactly as it was.
 */
#include "platform/data_protection.h"
#include "store/preferences.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;

namespace {

// Writes the store's file as an earlier run would have left it.
void writeStore(const test::TestEnv& env, const std::map<std::string, std::string>& values) {
    // Values go in as JSON strings under prefixed names. The folder is made first because a fresh
    // TestEnv may not have it.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : values)
        json[std::string(SettingsStore::kPrefix) + key] = value;
    QDir().mkpath(env.appData());
    QFile file(env.appData() + QLatin1Char('/') + SettingsStore::kFileName);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(json.dump()));
}

// An absent or unopenable file reads as empty bytes.
QByteArray storeFile(const test::TestEnv& env) {
    QFile file(env.appData() + QLatin1Char('/') + SettingsStore::kFileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// With exceptions turned off, bad input gives a discarded value instead of throwing.
nlohmann::json storedJson(const test::TestEnv& env) {
    return nlohmann::json::parse(storeFile(env).toStdString(), nullptr, false);
}

// Returns "<absent>" for a missing member, so it can be told apart from an empty one. A present
// member that is not a string makes get throw.
std::string stored(const test::TestEnv& env, const std::string& key) {
    auto json = storedJson(env);
    auto name = std::string(SettingsStore::kPrefix) + key;
    return json.contains(name) ? json[name].get<std::string>() : std::string("<absent>");
}

// Matches copies named after the store file with a suffix that holds a dash, such as the
// ".unreadable-keys-" copies, but not the store file itself.
QStringList keptCopies(const test::TestEnv& env) {
    return QDir(env.appData())
        .entryList({QString::fromLatin1(SettingsStore::kFileName) + QStringLiteral(".*-*")},
                   QDir::Files);
}

// User and group id that AsNobody switches to and that the unreadable-file test gives the app data
// folder to.
constexpr uid_t kNobody = 65534;

// Runs this process with the file rights of an unprivileged user while it lives.
class AsNobody {
public:
    // The group is dropped before the user because setegid is refused once the effective user is
    // no longer root. ok() reports whether both steps worked.
    AsNobody() : ok_(::setegid(kNobody) == 0 && ::seteuid(kNobody) == 0) {}
    // Restores in the reverse order: the user must be root again before the group can be set back.
    ~AsNobody() {
        [[maybe_unused]] const int user = ::seteuid(0);
        [[maybe_unused]] const int group = ::setegid(0);
    }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

} // namespace

class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    // On first start every read returns its default. readDnsHidden also writes its default back:
    // the member is absent before the call and "true" after it. The prefix must be 8 characters
    // long, like the "orvikvp." names used below.
    void firstStartDefaults() {
        test::TestEnv env;
        QVERIFY(Preferences::readVpnKeys().isEmpty());
        QCOMPARE(Preferences::readVlessSortType(), VlessSortType::byPing);
        QCOMPARE(Preferences::readConnectMode(), ConnectMode::vpn);
        QCOMPARE(Preferences::readLocale(), std::nullopt);
        QCOMPARE(stored(env, "dnsHidden"), std::string("<absent>"));
        QCOMPARE(Preferences::readDnsHidden(), true);
        QCOMPARE(stored(env, "dnsHidden"), std::string("true"));
        QCOMPARE(QString::fromStdString(std::string(SettingsStore::kPrefix)).size(), 8);
    }

    // Pairs each stored text with what it reads as. Only the exact lower-case names are
    // recognised; anything else falls back to the default, which is false for dnsHidden, vpn for
    // the mode and byPing for the sort. The locale is taken as stored.
    void storedTexts_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reads");
        QTest::newRow("dns True") << "dnsHidden"
                                  << "True"
                                  << "false";
        QTest::newRow("dns 1") << "dnsHidden"
                               << "1"
                               << "false";
        QTest::newRow("dns true") << "dnsHidden"
                                  << "true"
                                  << "true";
        QTest::newRow("dns false") << "dnsHidden"
                                   << "false"
                                   << "false";
        QTest::newRow("mode Proxy") << "Connecting-mode"
                                    << "Proxy"
                                    << "vpn";
        QTest::newRow("mode proxy") << "Connecting-mode"
                                    << "proxy"
                                    << "proxy";
        QTest::newRow("sort byAlphabet") << "Vless-sorting-type"
                                         << "byAlphabet"
                                         << "byAlphabet";
        QTest::newRow("sort other") << "Vless-sorting-type"
                                    << "alphabet"
                                    << "byPing";
        QTest::newRow("locale") << "orvik-locale"
                                << "English"
                                << "English";
    }
    // Writes one member as an earlier run would, reads it through the matching getter and turns
    // the result into the table's text form.
    void storedTexts() {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QFETCH(QString, reads);
        test::TestEnv env;
        writeStore(env, {{key.toStdString(), text.toStdString()}});
        QString got;
        if (key == QLatin1String("dnsHidden"))
            got = Preferences::readDnsHidden() ? QStringLiteral("true") : QStringLiteral("false");
        else if (key == QLatin1String("Connecting-mode"))
            got = connectModeName(Preferences::readConnectMode());
        else if (key == QLatin1String("Vless-sorting-type"))
            got = sortTypeName(Preferences::readVlessSortType());
        else
            got = Preferences::readLocale().value_or(QString());
        QCOMPARE(got, reads);
    }

    void writesStoreNames() {
        test::TestEnv env;
        Preferences::writeConnectMode(ConnectMode::proxy);
        Preferences::writeVlessSortType(VlessSortType::byAlphabet);
        Preferences::writeDnsHidden(false);
        // Non-ASCII text is stored as it is, and the read after reset shows it survives a reload.
        Preferences::writeLocale(QStringLiteral("Русский"));
        QCOMPARE(stored(env, "Connecting-mode"), std::string("proxy"));
        QCOMPARE(stored(env, "Vless-sorting-type"), std::string("byAlphabet"));
        QCOMPARE(stored(env, "dnsHidden"), std::string("false"));
        QCOMPARE(stored(env, "orvik-locale"), std::string("Русский"));
        // A fresh store reads the file back.
        Preferences::reset();
        QCOMPARE(Preferences::readConnectMode(), ConnectMode::proxy);
        QCOMPARE(Preferences::readLocale(), QStringLiteral("Русский"));
    }

    void emptyKeyList() {
        test::TestEnv env;
        // The key list is a JSON array held inside a text member. An empty array reads as an empty
        // list.
        writeStore(env, {{"Vpn-keys", "[]"}});
        QVERIFY(Preferences::readVpnKeys().isEmpty());
    }

    // Saved keys must not show in the file: neither access texts nor titles appear in its bytes,
    // the member starts with "orvik-protected:", and group and others lack read rights. After
    // reset the keys read back equal. The second key shows the defaults a key gets: initIsAuto
    // "false", and null for the stored title and sni.
    void keysRoundTripProtected() {
        test::TestEnv env;
        VpnKeyList keys{std::make_shared<VpnKey>(QStringLiteral("https://sub.example/secret-path"),
                                                 QStringLiteral("Home"), QStringLiteral("true"),
                                                 QStringLiteral("Germany 1"),
                                                 QStringLiteral("a.example")),
                        std::make_shared<VpnKey>(QStringLiteral("ss://Y2hhY2hhOnBhc3M@1.2.3.4:443"),
                                                 QStringLiteral("Work"))};
        QVERIFY(Preferences::writeVpnKeys(keys));
        const QByteArray file = storeFile(env);
        QVERIFY(!file.contains("secret-path"));
        QVERIFY(!file.contains("Y2hhY2hh"));
        QVERIFY(!file.contains("Home"));
        QVERIFY(QByteArray::fromStdString(stored(env, "Vpn-keys")).startsWith("orvik-protected:"));
        QCOMPARE(QFile::permissions(env.appData() + QLatin1Char('/') + SettingsStore::kFileName) &
                     (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());

        Preferences::reset();
        const auto read = Preferences::readVpnKeys();
        QCOMPARE(read.size(), 2);
        QCOMPARE(read[0]->toJson().dump(), keys[0]->toJson().dump());
        QCOMPARE(
            read[1]->toJson().dump(),
            std::string(R"({"title":"Work","access":"ss://Y2hhY2hhOnBhc3M@1.2.3.4:443",)"
                        R"("initIsAuto":"false","initCurrentVlessStaticTitle":null,"sni":null})"));
    }

    // A key list saved as a plain array still reads. "TRUE" is not the exact "true", so isAuto is
    // false. The next write protects the list, and the reload shows initIsAuto rewritten as
    // "false".
    void plainOlderValueIsReadAndRewrittenProtected() {
        test::TestEnv env;
        writeStore(env, {{"Vpn-keys", R"([{"title":"Old","access":"ssconf://h.example/k",)"
                                      R"("initIsAuto":"TRUE"}])"}});
        auto keys = Preferences::readVpnKeys();
        QCOMPARE(keys.size(), 1);
        QCOMPARE(keys[0]->isAuto().value(), false);
        Preferences::writeVpnKeys(keys);
        QVERIFY(!storeFile(env).contains("ssconf://"));
        Preferences::reset();
        keys = Preferences::readVpnKeys();
        QCOMPARE(keys[0]->toJson()["initIsAuto"].get<std::string>(), std::string("false"));
        QCOMPARE(keys[0]->title, QStringLiteral("Old"));
    }

    // Key lists that cannot be decoded: an entry missing access, a value that is not an array, an
    // sni that is not text, and a protected value whose payload is damaged.
    void undecodableKeyLists_data() {
        QTest::addColumn<QString>("value");
        QTest::newRow("entry without access") << R"([{"title":"A"}])";
        QTest::newRow("not an array") << R"({"title":"A","access":"x"})";
        QTest::newRow("sni not text") << R"([{"title":"A","access":"x","sni":5}])";
        QTest::newRow("damaged protection") << "orvik-protected:1:AAAA";
    }
    // A bad key list makes readVpnKeys throw, and the failed read leaves the stored member
    // unchanged.
    void undecodableKeyLists() {
        QFETCH(QString, value);
        test::TestEnv env;
        writeStore(env, {{"Vpn-keys", value.toStdString()}});
        QVERIFY_THROWS_EXCEPTION(std::exception, Preferences::readVpnKeys());
        // The stored value is still there for a later, fixed client.
        QCOMPARE(stored(env, "Vpn-keys"), value.toStdString());
    }

    // A key list that cannot be read is copied aside before the next save replaces it, once
    // per distinct content however often it is met.
    void unreadableKeyListIsKeptOnce_data() {
        // The same broken content in three forms: plain, sealed so that it decrypts to text that
        // is not JSON, and sealed so that it decrypts to an entry missing access.
        QTest::addColumn<QString>("plain");
        QTest::addColumn<bool>("isProtected");
        QTest::newRow("plain, entry without access") << R"([{"title":"A"}])" << false;
        QTest::newRow("decrypts, not JSON") << "[{\"title\":" << true;
        QTest::newRow("decrypts, entry without access") << R"([{"title":"A"}])" << true;
    }
    void unreadableKeyListIsKeptOnce() {
        QFETCH(QString, plain);
        QFETCH(bool, isProtected);
        test::TestEnv env;
        QDir().mkpath(env.appData());
        std::string value = plain.toStdString();
        // Seals the value with the protector for this app data folder, so the failure comes from
        // the content rather than from the protection. protect returns nothing and fills error
        // when it fails.
        if (isProtected) {
            std::string error;
            const auto sealed =
                platform::makeDataProtector(env.appData().toStdString())->protect(value, error);
            QVERIFY2(sealed, error.c_str());
            value = *sealed;
        }
        writeStore(env, {{"Vpn-keys", value}, {"Connecting-mode", "proxy"}});
        // Three starts, each a fresh store meeting the same bad list, must leave one copy, not
        // three.
        for (int start = 0; start < 3; ++start) {
            Preferences::reset();
            QVERIFY_THROWS_EXCEPTION(std::exception, Preferences::readVpnKeys());
        }
        QCOMPARE(keptCopies(env).size(), 1);
        const QString copy = env.appData() + QLatin1Char('/') + keptCopies(env)[0];
        QVERIFY(copy.contains(QLatin1String(".unreadable-keys-")));
        QFile kept(copy);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The copy is the whole store file as JSON, with the bad member unchanged, and like the
        // store it is unreadable by group and others.
        const auto keptJson = nlohmann::json::parse(kept.readAll().toStdString());
        QCOMPARE(keptJson["orvikvp.Vpn-keys"].get<std::string>(), value);
        QCOMPARE(QFile::permissions(copy) & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());

        // The next save replaces the list; the copy stays.
        QVERIFY(Preferences::writeVpnKeys(
            {std::make_shared<VpnKey>(QStringLiteral("ss://x@y:2"), QStringLiteral("New"))}));
        QCOMPARE(keptCopies(env).size(), 1);
        Preferences::reset();
        QCOMPARE(Preferences::readVpnKeys().value(0)->title, QStringLiteral("New"));
    }

    // The file is not valid JSON. Reads fall back to defaults and an empty key list, the file is
    // copied aside byte for byte under a ".broken-" name, and writes then start a new store.
    void brokenFileIsKeptAside() {
        test::TestEnv env;
        QDir().mkpath(env.appData());
        const QString path = env.appData() + QLatin1Char('/') + SettingsStore::kFileName;
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{\"orvikvp.Vpn-keys\": [broken");
        }
        QCOMPARE(Preferences::readConnectMode(), ConnectMode::vpn);
        QVERIFY(Preferences::readVpnKeys().isEmpty());
        const auto kept = QDir(env.appData()).entryList({QStringLiteral("*.broken-*")});
        QCOMPARE(kept.size(), 1);
        QFile keptFile(env.appData() + QLatin1Char('/') + kept[0]);
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        QCOMPARE(keptFile.readAll(), QByteArray("{\"orvikvp.Vpn-keys\": [broken"));
        // The new store works.
        QVERIFY(Preferences::writeConnectMode(ConnectMode::proxy));
        Preferences::reset();
        QCOMPARE(Preferences::readConnectMode(), ConnectMode::proxy);
    }

    // A settings file the user cannot read (left by a run as root, say) may hold every key:
    // it is neither deleted nor written over, and the reads say why.
    void unreadableFileIsNeverDeleted() {
        // Switching to another user with seteuid needs root, so the test is skipped otherwise.
        if (::geteuid() != 0)
            QSKIP("needs root to act as another user");
        test::TestEnv env;
        writeStore(env, {{"Connecting-mode", "proxy"}, {"Vpn-keys", "[]"}});
        const QString path = env.appData() + QLatin1Char('/') + SettingsStore::kFileName;
        const QByteArray before = storeFile(env);
        // The file stays owned by root and becomes owner-only, so the unprivileged user cannot
        // open it.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // The folders are the unprivileged user's; only the file is root's.
        const QString root = QFileInfo(env.home()).path();
        for (QString dir = env.appData(); dir.size() >= root.size(); dir = QFileInfo(dir).path())
            QCOMPARE(::chmod(dir.toUtf8().constData(), 0755), 0);
        // The app data folder is handed to that user, so folder rights would not stop a removal or
        // replacement of the store file. Only the store's own handling keeps the file in place.
        QCOMPARE(::chown(env.appData().toUtf8().constData(), kNobody, kNobody), 0);
        {
            AsNobody nobody;
            QVERIFY(nobody.ok());
            // Reads fall back to defaults, and problem() says why.
            QCOMPARE(Preferences::readConnectMode(), ConnectMode::vpn);
            QVERIFY(Preferences::problem().contains(QLatin1String("cannot be read")));
            try {
                // The key list must fail with a PreferencesError whose text says why, instead of
                // passing as an empty list.
                Preferences::readVpnKeys();
                QFAIL("the keys read as an empty list");
            } catch (const PreferencesError& error) {
                QVERIFY2(QString::fromUtf8(error.what()).contains(QLatin1String("cannot be read")),
                         error.what());
            }
            // Both writes report failure, and the file is still in place.
            QVERIFY(!Preferences::writeConnectMode(ConnectMode::vpn));
            QVERIFY(!Preferences::writeVpnKeys({}));
            QVERIFY(QFile::exists(path));
        }
        // With root restored, the bytes are unchanged and no copy was set aside.
        QCOMPARE(storeFile(env), before);
        QCOMPARE(keptCopies(env), QStringList());
    }

    // A member another version wrote (any value) is kept as it is, and the rest still reads.
    void unknownMembersAreKept() {
        // The file holds a member without the prefix, an unknown prefixed member with a nested
        // value, and dnsHidden as a JSON boolean.
        test::TestEnv env;
        QDir().mkpath(env.appData());
        {
            QFile file(env.appData() + QLatin1Char('/') + SettingsStore::kFileName);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(R"({"x":1,"orvikvp.Connecting-mode":"proxy","orvikvp.future":{"a":[1]},)"
                       R"("orvikvp.dnsHidden":false})");
        }
        QCOMPARE(Preferences::readConnectMode(), ConnectMode::proxy);
        // A value of ours that is not text reads as not stored.
        QCOMPARE(Preferences::readDnsHidden(), true);
        // Saving rewrites the file but carries the foreign and unknown members through unchanged
        // and makes no copy aside. dnsHidden now holds the text "true", the default the read wrote
        // back.
        QVERIFY(Preferences::writeLocale(QStringLiteral("English")));
        QCOMPARE(keptCopies(env), QStringList());
        const auto json = storedJson(env);
        QCOMPARE(json.at("x").dump(), std::string("1"));
        QCOMPARE(json.at("orvikvp.future").dump(), std::string(R"({"a":[1]})"));
        QCOMPARE(json.at("orvikvp.Connecting-mode").dump(), std::string(R"("proxy")"));
        QCOMPARE(json.at("orvikvp.orvik-locale").dump(), std::string(R"("English")"));
        QCOMPARE(json.at("orvikvp.dnsHidden").dump(), std::string(R"("true")"));
        Preferences::reset();
        QCOMPARE(Preferences::readLocale(), QStringLiteral("English"));
    }

    void writesLeaveNoPartialFiles() {
        test::TestEnv env;
        // Twenty saves must leave only the store file in the folder, with no temporary or partial
        // file behind.
        for (int i = 0; i < 20; ++i)
            QVERIFY(Preferences::writeLocale(QString::number(i)));
        QCOMPARE(QDir(env.appData()).entryList(QDir::Files),
                 QStringList({QStringLiteral("orvik_settings.json")}));
    }
};

QTEST_GUILESS_MAIN(TestPreferences)
#include "test_preferences.moc"
