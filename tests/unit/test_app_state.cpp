/*
 * Unit tests for AppState. Every test builds a fresh test::TestEnv, and init() first points the
 * engine at the fake library, so AppState's engine calls land in a log that fakeCalls() reads
 * back. Values are stored through Preferences, and Preferences::reset() makes the next reader go
 * back to the file. Each test then constructs AppState and waits for its loaded signal before
 * checking keys, settings, error dialogs caught by RecordingDialogs, or the fake library's calls.
 * Write failures come from a tmpfs mounted over the data folder and filled up; without root those
 * tests are skipped.
 */
#include "engine/dll.h"
#include "recording_dialogs.h"
#include "states/app_state.h"
#include "states/key_page_new_state.h"
#include "test_env.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace orvik;

namespace {

// The fake engine library built with the tests; init() gives this path to Dll before each test.
QString fakeLibrary() {
    return QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so");
}

// The path is relative to the current directory, one recorded call per line; a missing log gives
// an empty list, and empty lines are dropped.
QStringList fakeCalls() {
    QFile file(QStringLiteral("lib_win/fake_calls.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Waits for every load the constructor started.
bool waitLoaded(AppState& state) {
    // The spy only sees emissions after it exists; if loaded had already fired, wait() returns
    // false after 5 seconds.
    QSignalSpy loaded(&state, &AppState::loaded);
    return loaded.wait(5000);
}

// The data folder on a small file system of its own (a tmpfs in a mount namespace of this
// process), which the test can then fill. Needs root; why() says what is missing.
class SmallDataFolder {
public:
    // The steps run in order: refuse without root, unshare the mount namespace once per process,
    // make propagation private so the tmpfs stays out of the parent namespace, create the folder,
    // then mount a 256k tmpfs with mode 0700 over it. The static flag keeps later instances from
    // unsharing again. Any failing step leaves why_ set and mounted_ false, so the destructor does
    // nothing.
    explicit SmallDataFolder(const QString& folder) : folder_(folder) {
        static bool unshared = false;
        if (::geteuid() != 0) {
            why_ = QStringLiteral("a file system of its own needs root");
            return;
        }
        if (!unshared) {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                why_ = QStringLiteral("no mount namespace: ") +
                       QString::fromUtf8(std::strerror(errno));
                return;
            }
            unshared = true;
        }
        // mount() needs an existing directory as its target.
        QDir().mkpath(folder_);
        if (::mount("tmpfs", QFile::encodeName(folder_).constData(), "tmpfs", 0,
                    "size=256k,mode=0700") != 0) {
            why_ = QStringLiteral("tmpfs cannot be mounted: ") +
                   QString::fromUtf8(std::strerror(errno));
            return;
        }
        mounted_ = true;
    }
    // MNT_DETACH detaches lazily, so files still open in the tmpfs do not stop the unmount; what
    // the test wrote there goes with it.
    ~SmallDataFolder() {
        if (mounted_)
            ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
    }
    QString why() const { return why_; }

    // Takes every free block but onePage (room for the store's lock file, none for the store).
    bool fill(bool leaveOnePage) {
        QFile spare(folder_ + QStringLiteral("/spare"));
        // With leaveOnePage the one-byte spare is written first so it holds a block while filler
        // takes the rest.
        if (leaveOnePage && (!spare.open(QIODevice::WriteOnly) || spare.write("x") != 1))
            return false;
        spare.close();
        QFile filler(folder_ + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly))
            return false;
        const QByteArray block(4096, 'x');
        // Writes 4096-byte blocks until a write or a flush comes up short, which on the small
        // tmpfs means it is full.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();
        // Removing spare gives back its block, the room the store's lock file needs. Without
        // leaveOnePage nothing is given back and the result is true once filler was written.
        return !leaveOnePage || spare.remove();
    }

private:
    QString folder_;
    QString why_;
    bool mounted_ = false;
};

// Keeps list order, so comparisons check both which keys are present and their order.
QStringList titles(const VpnKeyList& keys) {
    QStringList result;
    for (const auto& key : keys)
        result << key->title;
    return result;
}

} // namespace

class TestAppState : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function, so each AppState in a test loads the fake library.
    void init() { Dll::setLibraryPath(fakeLibrary()); }

    // With an empty store the loaded defaults are: no keys, VPN mode, sort by ping, DNS hidden and
    // Russian.
    void nothingStored() {
        test::TestEnv env;
        AppState state;
        QVERIFY(waitLoaded(state));
        QVERIFY(state.keys().isEmpty());
        QCOMPARE(state.connectMode, ConnectMode::vpn);
        QCOMPARE(state.sortType, VlessSortType::byPing);
        QCOMPARE(state.isDnsHidden, true);
        // Compares addresses: current() must be the russian() table object itself.
        QCOMPARE(&state.localeCustom.current(), &state.localeCustom.russian());
        // fixOldError ran in the constructor, in this order.
        QCOMPARE(fakeCalls(), QStringList({"DeleteAutorun()", "CleanProxy()"}));
    }

    // reset() drops the cached store, so AppState must read the written values from the file. The
    // checks before waitLoaded show that construction returns with the defaults, and the stored
    // values only appear once loading is done.
    void storedValuesArriveAfterConstruction() {
        test::TestEnv env;
        Preferences::writeLocale(QStringLiteral("English"));
        Preferences::writeConnectMode(ConnectMode::proxy);
        Preferences::writeVpnKeys(
            {std::make_shared<VpnKey>(QStringLiteral("ss://a@b:1"), QStringLiteral("K"))});
        Preferences::reset();
        AppState state;
        QSignalSpy changed(&state, &AppState::changed);
        QCOMPARE(&state.localeCustom.current(), &state.localeCustom.russian());
        QVERIFY(state.keys().isEmpty());
        QVERIFY(waitLoaded(state));
        QCOMPARE(&state.localeCustom.current(), &state.localeCustom.english());
        QCOMPARE(state.connectMode, ConnectMode::proxy);
        QCOMPARE(state.keys().size(), 1);
        QCOMPARE(changed.count(), 2); // the first announcement, then the language
    }

    // An unknown stored language name leaves Russian current, yet changed still fires twice, as
    // for a known language.
    void unknownLanguageStaysRussianButAnnounces() {
        test::TestEnv env;
        Preferences::writeLocale(QStringLiteral("Deutsch"));
        Preferences::reset();
        AppState state;
        QSignalSpy changed(&state, &AppState::changed);
        QVERIFY(waitLoaded(state));
        QCOMPARE(&state.localeCustom.current(), &state.localeCustom.russian());
        QCOMPARE(changed.count(), 2);
    }

    // A key list whose element lacks the expected members is read as no keys; the connect mode
    // keeps its default.
    void unreadableKeyListLeavesListEmpty() {
        test::TestEnv env;
        Preferences::getInstance().set(QStringLiteral("Vpn-keys"), QStringLiteral("[{\"x\":1}]"));
        AppState state;
        QVERIFY(waitLoaded(state));
        QVERIFY(state.keys().isEmpty());
        QCOMPARE(state.connectMode, ConnectMode::vpn);
    }

    // The window says why it starts without keys, and what it could not read stays.
    void storeProblemsAreShown_data() {
        QTest::addColumn<QByteArray>("file"); // empty: a folder where the file belongs
        QTest::addColumn<QString>("says");
        // An empty file column makes the test create a directory at the settings path, so it
        // cannot be read as a file.
        QTest::newRow("cannot be read") << QByteArray() << "cannot be read";
        QTest::newRow("not JSON") << QByteArray("{ not json") << "kept as";
    }
    void storeProblemsAreShown() {
        QFETCH(QByteArray, file);
        QFETCH(QString, says);
        test::TestEnv env;
        test::RecordingDialogs dialogs;
        const QString path = env.appData() + QStringLiteral("/orvik_settings.json");
        // In both rows the state starts without keys, and exactly one error dialog is recorded;
        // says is matched as a substring.
        if (file.isEmpty()) {
            QVERIFY(QDir().mkpath(path));
        } else {
            QVERIFY(QDir().mkpath(env.appData()));
            QFile settings(path);
            QVERIFY(settings.open(QIODevice::WriteOnly));
            settings.write(file);
        }
        AppState state;
        QVERIFY(waitLoaded(state));
        QVERIFY(state.keys().isEmpty());
        QCOMPARE(dialogs.errors.size(), 1);
        QVERIFY2(dialogs.errors[0].contains(says), qPrintable(dialogs.errors[0]));
        // The unreadable path is left as it was, still a directory.
        if (file.isEmpty())
            QVERIFY(QFileInfo(path).isDir());
    }

    // The key is appended to the shared list in place, so before already holds it. Each
    // updateVpnKeys call makes the list's notifier fire twice.
    void updateVpnKeysAlwaysNotifiesAndWrites() {
        test::TestEnv env;
        AppState state;
        QVERIFY(waitLoaded(state));
        state.keys().append(
            std::make_shared<VpnKey>(QStringLiteral("ss://x@y:2"), QStringLiteral("New")));
        QSignalSpy listChanged(state.vpnKeys.notifier(), &ChangeNotifier::changed);
        const auto before = state.vpnKeys.value();
        state.updateVpnKeys();
        QCOMPARE(listChanged.count(), 2);
        QCOMPARE(state.vpnKeys.value(), before);
        // Forces a read from the file, so the check sees what updateVpnKeys wrote.
        Preferences::reset();
        QCOMPARE(Preferences::readVpnKeys().value(0)->title, QStringLiteral("New"));
        // Unchanged list: still told, still written (with what another writer stored meanwhile).
        Preferences::getInstance().set(QStringLiteral("orvik-locale"), QStringLiteral("English"));
        Preferences::reset();
        state.updateVpnKeys();
        QCOMPARE(listChanged.count(), 4);
        Preferences::reset();
        QCOMPARE(Preferences::readVpnKeys().size(), 1);
        QCOMPARE(Preferences::readLocale(), QStringLiteral("English"));
    }

    // A key list that cannot be written (a full file system, no room for the store's lock)
    // is said in the error dialog, and the window goes on showing what is stored.
    void failedWriteIsSaid_data() {
        QTest::addColumn<QString>("change"); // add, rename, remove
        QTest::addColumn<bool>("roomForLock");
        QTest::newRow("key added, file system full") << "add" << true;
        QTest::newRow("key renamed, file system full") << "rename" << true;
        QTest::newRow("key removed, file system full") << "remove" << true;
        QTest::newRow("key added, no room for the lock") << "add" << false;
    }
    // The stored key is written before the folder is filled, so loading had room. After the failed
    // write, both the list in memory and the file read back hold only "Stored".
    void failedWriteIsSaid() {
        QFETCH(QString, change);
        QFETCH(bool, roomForLock);
        test::TestEnv env;
        SmallDataFolder folder(env.appData());
        if (!folder.why().isEmpty())
            QSKIP(qPrintable(folder.why()));
        test::RecordingDialogs dialogs;
        Preferences::writeVpnKeys(
            {std::make_shared<VpnKey>(QStringLiteral("ss://a@b:1"), QStringLiteral("Stored"))});
        Preferences::reset();
        AppState state;
        QVERIFY(waitLoaded(state));
        QCOMPARE(titles(state.keys()), QStringList{"Stored"});
        // roomForLock false fills every block, leaving no room even for the store's lock file.
        QVERIFY(folder.fill(roomForLock));

        // The three edits change the list in place: append, replace the first entry with a new
        // object, or clear.
        if (change == "add")
            state.keys().append(
                std::make_shared<VpnKey>(QStringLiteral("ss://x@y:2"), QStringLiteral("New")));
        else if (change == "rename")
            state.keys()[0] =
                std::make_shared<VpnKey>(QStringLiteral("ss://a@b:1"), QStringLiteral("Renamed"));
        else
            state.keys().clear();
        state.updateVpnKeys();
        QCOMPARE(dialogs.errors.size(), 1);
        QVERIFY2(dialogs.errors[0].startsWith("The key list cannot be written"),
                 qPrintable(dialogs.errors[0]));
        // Whatever the edit was, the list in memory is put back to the stored one.
        QCOMPARE(titles(state.keys()), QStringList{"Stored"});
        Preferences::reset();
        QCOMPARE(titles(Preferences::readVpnKeys()), QStringList{"Stored"});
    }

    // The key page's save when the list cannot be written: the error dialog says so, and the
    // page stays open with the title and access string typed (closing it would lose the key
    // the user just entered); the list shown is the stored one, the edited key the same object,
    // so that a save once there is room again stores what was typed.
    void keyPageKeepsWhatWasTypedWhenTheWriteFails_data() {
        QTest::addColumn<bool>("adding");
        QTest::newRow("adding") << true;
        QTest::newRow("editing") << false;
    }
    void keyPageKeepsWhatWasTypedWhenTheWriteFails() {
        QFETCH(bool, adding);
        test::TestEnv env;
        SmallDataFolder folder(env.appData());
        if (!folder.why().isEmpty())
            QSKIP(qPrintable(folder.why()));
        test::RecordingDialogs dialogs;
        // The service's own address: no foreign-key question.
        VpnKey::allowedIPs = {QStringLiteral("10.9.9.9")};
        // The guard clears the static allowedIPs on every exit from this test, including a failed
        // check, so it does not reach later tests.
        auto restore = qScopeGuard([] { VpnKey::allowedIPs.clear(); });
        const QString storedAccess =
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@10.9.9.9:8388");
        const QString typedAccess =
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpuZXc@10.9.9.9:8389");
        Preferences::writeVpnKeys(
            {std::make_shared<VpnKey>(storedAccess, QStringLiteral("Stored"))});
        Preferences::reset();
        AppState state;
        QVERIFY(waitLoaded(state));
        // nullptr makes the page add a new key; otherwise it edits the stored key object itself.
        const std::shared_ptr<VpnKey> edited = adding ? nullptr : state.keys().value(0);
        KeyPageNewState page(state, edited);
        page.opened();
        page.setTitle(QStringLiteral("Typed"));
        page.setAccess(typedAccess);
        // Polls until validation of the typed access string ends; the key must then be valid
        // before saving.
        QVERIFY(QTest::qWaitFor([&] { return !page.isValidating; }));
        QVERIFY(page.isValid);
        // Set up after typing, so only closes caused by the two saves are counted.
        QSignalSpy closed(&page, &KeyPageNewState::closeRequested);

        // One free block: room for the lock file, none for the store.
        QVERIFY(folder.fill(true));
        QCoro::waitFor(page.saveVpnKey());
        QCOMPARE(dialogs.errors.size(), 1);
        QVERIFY2(dialogs.errors[0].startsWith("The key list cannot be written"),
                 qPrintable(dialogs.errors[0]));
        QCOMPARE(closed.count(), 0);
        QCOMPARE(page.title, QStringLiteral("Typed"));
        QCOMPARE(page.access, typedAccess);
        QCOMPARE(titles(state.keys()), QStringList{"Stored"});
        // Compares shared pointers, so the entry must be the same object the page edits.
        if (!adding)
            QCOMPARE(state.keys().value(0), edited);

        // Room again: the same page saves what was typed.
        QVERIFY(QFile::remove(env.appData() + QStringLiteral("/filler")));
        QCoro::waitFor(page.saveVpnKey());
        QCOMPARE(closed.count(), 1);
        // The second save succeeds and adds no further dialog.
        QCOMPARE(dialogs.errors.size(), 1);
        // Adding appends the typed key after the stored one; editing replaces the only key.
        const QStringList expected = adding ? QStringList{"Stored", "Typed"} : QStringList{"Typed"};
        QCOMPARE(titles(state.keys()), expected);
        Preferences::reset();
        const VpnKeyList stored = Preferences::readVpnKeys();
        QCOMPARE(titles(stored), expected);
        QCOMPARE(stored.last()->access, typedAccess);
    }

    // Choosing English twice sends changed twice, so a repeat is announced as well, and English is
    // stored. A LocaleTable that is neither known table leaves English current and stores an empty
    // locale.
    void changeLocale() {
        test::TestEnv env;
        AppState state;
        QVERIFY(waitLoaded(state));
        QSignalSpy changed(&state, &AppState::changed);
        state.changeLocale(&state.localeCustom.english());
        state.changeLocale(&state.localeCustom.english());
        QCOMPARE(changed.count(), 2);
        QCOMPARE(Preferences::readLocale(), QStringLiteral("English"));
        QCOMPARE(state.localeCustom.text(QStringLiteral("connect")), QStringLiteral("connect"));
        LocaleTable other;
        state.changeLocale(&other);
        QCOMPARE(&state.localeCustom.current(), &state.localeCustom.english());
        QCOMPARE(Preferences::readLocale(), QString());
    }

    // disconnect() sets every key's status to disconnected. The fake library must record
    // StopSingBox() before SetSystemProxy(0).
    void disconnectResetsEveryKey() {
        test::TestEnv env;
        AppState state;
        QVERIFY(waitLoaded(state));
        auto key = std::make_shared<VpnKey>(QStringLiteral("ss://x@y:2"), QStringLiteral("K"));
        key->status = ConnectStatus::connected;
        state.keys().append(key);
        state.disconnect();
        QCOMPARE(key->status, ConnectStatus::disconnected);
        const auto calls = fakeCalls();
        QVERIFY(calls.indexOf("StopSingBox()") < calls.indexOf("SetSystemProxy(0)"));
    }
};

// Supplies main() with a QCoreApplication, whose event loop the spies and waits in these tests run
// on.
QTEST_GUILESS_MAIN(TestAppState)
#include "test_app_state.moc"
