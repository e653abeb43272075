// The key page's logic: validation while typing against a local HTTPS subscription server
// (only the validation of the text now in the field counts), the rules of saving (required
// fields, the foreign-key question, the default titles, what an edit keeps), and deleting, with
// the question a connected key asks first.
#include "engine/dll.h"
#include "ground/config.h"
#include "ground/log.h"
#include "http_test_server.h"
#include "recording_dialogs.h"
#include "states/app_state.h"
#include "states/key_page_new_state.h"
#include "test_ca.h"
#include "test_env.h"
#include "test_util.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

using namespace orvik;

namespace {

// Colours as the page reports them, compared as raw 32-bit values: transparent while the field is
// empty or a validation runs, green or red once a validation has finished, grey for the title hint
// at rest.
constexpr quint32 kTransparent = 0x00000000;
constexpr quint32 kGreen = 0xFF00BC4B;
constexpr quint32 kRed = 0xFFFF0000;
constexpr quint32 kGrey = 0xFF7E7E7E;

QString outlineKey(const QString& host) {
    return QStringLiteral("ss://") +
           QString::fromLatin1(QByteArray("chacha20-ietf-poly1305:Pa55").toBase64()) +
           QLatin1Char('@') + host + QStringLiteral(":8388");
}
const QString kOwnHost = QStringLiteral("10.9.9.9");
const QString kForeignHost = QStringLiteral("10.0.0.7");

// Body the local server answers for a subscription address: one vless link, Base64-encoded as a
// whole; its name "Germany 1" is the static title the editing case keeps.
QByteArray subscription() {
    const QString link = QStringLiteral(
        "vless://11111111-aaaa-4bbb-8ccc-000000000001@de1.example:443?type=tcp&security=reality&"
        "sni=sni.example&pbk=PbK1&sid=51&fp=chrome&flow=xtls-rprx-vision#Germany 1");
    return link.toUtf8().toBase64();
}

// A page state with what it showed at each change.
struct Snapshot {
    // Copied at every changed signal, so a case can check the order of states the page went
    // through and not only the last one.
    QString access;
    bool isValidating;
    bool isValid;
    quint32 color;
};

} // namespace

class TestKeyPageState : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::TestCa> ca_;
    std::unique_ptr<test::HttpTestServer> server_;
    std::unique_ptr<test::TestEnv> env_;
    std::unique_ptr<test::RecordingDialogs> dialogs_;
    // Reset before env_ in cleanupTestCase, so the application state ends while the environment it
    // was created in still exists.
    std::unique_ptr<AppState> state_;

    // Appends to the state's list and calls updateVpnKeys; the returned pointer lets a case
    // compare key identity or set its status later.
    std::shared_ptr<VpnKey> storedKey(const QString& access, const QString& title) {
        auto key = std::make_shared<VpnKey>(access, title);
        state_->keys().append(key);
        state_->updateVpnKeys();
        return key;
    }

    // Opens a page for key (nullptr: adding) and waits for its first validation.
    std::unique_ptr<KeyPageNewState> openPage(std::shared_ptr<VpnKey> key) {
        // opened() starts the first validation; waitFor's result is not checked here, so a case
        // that needs a valid key checks isValid itself.
        auto page = std::make_unique<KeyPageNewState>(*state_, std::move(key));
        page->opened();
        test::waitFor([&] { return !page->isValidating; });
        return page;
    }

private slots:
    // One environment and application state for all cases; each case starts with no keys.
    void initTestCase() {
        // The CA comes first because the server is given it; the 30 s fetch timeout leaves room
        // for the slow chunked answers below, which arrive 64 bytes every 150 ms.
        ca_ = std::make_unique<test::TestCa>();
        QVERIFY2(ca_->ok(), qPrintable(ca_->error()));
        server_ = std::make_unique<test::HttpTestServer>(ca_.get());
        QVERIFY(server_->listen());
        env_ = std::make_unique<test::TestEnv>();
        ca_->trustInConfig();
        Config::set("keyFetchTimeoutMs", 30000);
        // Set before AppState is created, so the state loads the fake library; the loaded spy then
        // waits up to 5 s.
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
        state_ = std::make_unique<AppState>();
        QSignalSpy loaded(state_.get(), &AppState::loaded);
        QVERIFY(loaded.wait(5000));
    }

    void cleanupTestCase() {
        state_.reset();
        env_.reset();
    }

    void init() {
        // Clearing keys and switching to English each time keeps default titles ("My VPN key", "My
        // outline key") and saved lists independent of earlier cases.
        state_->keys().clear();
        state_->updateVpnKeys();
        state_->changeLocale(&state_->localeCustom.english());
        // The subscription server is one of the service's own hosts.
        VpnKey::allowedDomains = {QStringLiteral("127.0.0.1:%1").arg(server_->port())};
        VpnKey::allowedIPs = {kOwnHost};
        // A fresh recorder resets the answers and the question counters; clearRequests makes
        // requests().size() count only this case.
        dialogs_ = std::make_unique<test::RecordingDialogs>();
        server_->clearRequests();
    }

    void cleanup() {
        dialogs_.reset();
        VpnKey::allowedDomains.clear();
        VpnKey::allowedIPs.clear();
    }

    void typingKeepsOnlyTheLastValidation_data() {
        QTest::addColumn<bool>("lastIsSlow");
        // The complete address answers a list slowly; every shorter one fails at once.
        QTest::newRow("the last answer comes last") << true;
        // The complete address fails at once; the shorter ones answer a list slowly.
        QTest::newRow("earlier answers come after the last") << false;
    }
    // Types the address one character at a time; each keystroke starts a new validation, and the
    // test checks that an answer for an earlier prefix never shows, whichever answer arrives last.
    void typingKeepsOnlyTheLastValidation() {
        QFETCH(bool, lastIsSlow);
        const QString path = QStringLiteral("/sub/k");
        // Only the request for the complete path matches path; every shorter prefix (for example
        // ".../sub/") gets the other response, so with lastIsSlow the complete address is the slow
        // valid list.
        server_->setHandler([&](const test::HttpRequest& request) {
            test::HttpResponse slow;
            slow.body = subscription();
            slow.chunkSize = 64;
            slow.chunkIntervalMs = 150;
            test::HttpResponse fast;
            fast.status = 404;
            const bool last = request.target == path.toUtf8();
            return last == lastIsSlow ? slow : fast;
        });
        // Made on the stack rather than with openPage, so typing starts without waiting for the
        // first validation.
        KeyPageNewState page(*state_, nullptr);
        page.opened();
        QList<Snapshot> shown;
        connect(&page, &KeyPageNewState::changed, this, [&] {
            shown << Snapshot{page.access, page.isValidating, page.isValid, page.validKeyColor()};
        });
        const QString address = server_->baseUrl() + path;
        // For an address of length L there are L calls; every fourth one (n = 4, 8, …) waits 5 ms
        // so some answers land mid-typing.
        for (int n = 1; n <= address.size(); ++n) {
            page.setAccess(address.left(n));
            QTest::qWait(n % 4 == 0 ? 5 : 0); // some answers arrive while typing goes on
        }
        // Snapshots recorded up to the last keystroke; mid(typed - 1) then starts at the state the
        // last setAccess produced.
        const qsizetype typed = shown.size();
        QVERIFY(test::waitFor([&] { return !page.isValidating; }));
        // Let every other answer arrive.
        QVERIFY(test::waitFor(
            [&] { return server_->requests().size() >= 3 && page.access == address; }));
        // Gives the slow answers of stale prefixes time to arrive; any change they caused would
        // appear in shown and fail the checks below.
        QTest::qWait(2500);

        QCOMPARE(page.isValid, lastIsSlow);
        QCOMPARE(page.validKeyColor(), lastIsSlow ? kGreen : kRed);
        // From the last keystroke on, the page showed "validating" until the last answer, then
        // that answer, and nothing else.
        const QList<Snapshot> after = shown.mid(typed - 1);
        QVERIFY(after.size() >= 2);
        // Every state but the last must still be "validating" with no colour; a stale answer would
        // show as a finished state in between.
        for (qsizetype i = 0; i + 1 < after.size(); ++i) {
            QVERIFY2(after[i].isValidating, qPrintable(QString::number(i)));
            QCOMPARE(after[i].color, kTransparent);
        }
        QVERIFY(!after.last().isValidating);
        QCOMPARE(after.last().isValid, lastIsSlow);
        // The empty field and a running validation show no icon colour.
        page.setAccess(QString());
        QCOMPARE(page.validKeyColor(), kTransparent);
    }

    void addingSaves_data() {
        QTest::addColumn<QString>("access");
        QTest::addColumn<QString>("typedTitle"); // empty: the default title stays
        // -1 leaves the recorder's answer unset, which stands for the question being closed;
        // declining and closing both store nothing.
        QTest::addColumn<int>("answer");         // foreign-key answer: -1 none, 0 no, 1 yes
        QTest::addColumn<int>("questions");
        QTest::addColumn<QString>("storedTitle"); // empty: nothing stored
        QTest::newRow("own key, default title")
            << outlineKey(kOwnHost) << "" << -1 << 0 << "My outline key";
        QTest::newRow("own key, own title") << outlineKey(kOwnHost) << "Home" << -1 << 0 << "Home";
        QTest::newRow("foreign key, accepted")
            << outlineKey(kForeignHost) << "" << 1 << 1 << "My outline key";
        QTest::newRow("foreign key, declined") << outlineKey(kForeignHost) << "" << 0 << 1 << "";
        QTest::newRow("foreign key, closed") << outlineKey(kForeignHost) << "" << -1 << 1 << "";
    }
    void addingSaves() {
        QFETCH(QString, access);
        QFETCH(QString, typedTitle);
        QFETCH(int, answer);
        QFETCH(int, questions);
        QFETCH(QString, storedTitle);
        if (answer >= 0)
            dialogs_->alienKeyAnswer = answer == 1;
        auto page = openPage(nullptr);
        // The untouched default before any access is typed; saving replaces it with a title from
        // the key's kind, as the expected "My outline key" shows.
        QCOMPARE(page->title, "My VPN key");
        if (!typedTitle.isEmpty())
            page->setTitle(typedTitle);
        page->setAccess(access);
        QVERIFY(test::waitFor([&] { return !page->isValidating; }));
        QVERIFY(page->isValid);
        QSignalSpy closed(page.get(), &KeyPageNewState::closeRequested);
        // Runs the save coroutine to completion, including any foreign-key question.
        QCoro::waitFor(page->saveVpnKey());
        QCOMPARE(dialogs_->alienKeyQuestions, questions);
        // The saved list is read back through Preferences after reset, so the check is on what was
        // stored rather than on the page.
        Preferences::reset();
        const VpnKeyList stored = Preferences::readVpnKeys();
        if (storedTitle.isEmpty()) {
            QVERIFY(stored.isEmpty());
            // A declined or closed question also keeps the page open.
            QCOMPARE(closed.size(), 0);
            return;
        }
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0]->title, storedTitle);
        QCOMPARE(stored[0]->access, access);
        QCOMPARE(closed.size(), 1);
    }

    void defaultTitleFollowsTheKind_data() {
        QTest::addColumn<bool>("russian");
        QTest::addColumn<QString>("access");
        QTest::addColumn<QString>("storedTitle");
        QTest::newRow("en, subscription") << false << "https://"
                                          << "My vless key";
        QTest::newRow("en, dynamic outline") << false << "ssconf://"
                                             << "My outline key";
        QTest::newRow("ru, static outline")
            << true << outlineKey(kOwnHost) << QStringLiteral("Мой outline ключ");
    }
    void defaultTitleFollowsTheKind() {
        QFETCH(bool, russian);
        QFETCH(QString, access);
        QFETCH(QString, storedTitle);
        // Paths under /dyn get an outline configuration for the ssconf address; every other path
        // gets the vless subscription.
        server_->setHandler([](const test::HttpRequest& request) {
            test::HttpResponse response;
            response.body = request.target.startsWith("/dyn")
                                ? QByteArray("method: chacha20-ietf-poly1305\npassword: p\n"
                                             "server: 10.0.0.7\nserver_port: 8388\n")
                                : subscription();
            return response;
        });
        if (access == "https://")
            access = server_->baseUrl() + QStringLiteral("/sub/k");
        else if (access == "ssconf://")
            access = server_->baseUrl().replace("https://", "ssconf://") + QStringLiteral("/dyn/k");
        if (russian)
            state_->changeLocale(&state_->localeCustom.russian());
        auto page = openPage(nullptr);
        page->setAccess(access);
        QVERIFY(test::waitFor([&] { return !page->isValidating; }));
        QVERIFY(page->isValid);
        QCoro::waitFor(page->saveVpnKey());
        QCOMPARE(state_->keys().size(), 1);
        QCOMPARE(state_->keys()[0]->title, storedTitle);
    }

    void requiredFields() {
        auto page = openPage(nullptr);
        page->setAccess(outlineKey(kOwnHost));
        QVERIFY(test::waitFor([&] { return !page->isValidating; }));
        // An empty title must stop the save even though the access string is valid.
        page->setTitle(QString());
        QCoro::waitFor(page->saveVpnKey());
        QCOMPARE(page->hintKeyNameText, "*required");
        QCOMPARE(page->hintKeyNameColor, kRed);
        QVERIFY(state_->keys().isEmpty());
        // Typing a title takes the mark away; so does focusing the field.
        page->setTitle(QStringLiteral("K"));
        QCOMPARE(page->hintKeyNameText, "key title");
        QCOMPARE(page->hintKeyNameColor, kGrey);
        // 300 characters go in; the stored title is cut to kTitleMaxLength.
        page->setTitle(QString(300, QLatin1Char('x')));
        QCOMPARE(page->title.size(), KeyPageNewState::kTitleMaxLength);

        // An access string that failed validation saves nothing and shows nothing.
        page->setAccess(QStringLiteral("not a key"));
        QVERIFY(test::waitFor([&] { return !page->isValidating; }));
        QCOMPARE(page->validKeyColor(), kRed);
        QCoro::waitFor(page->saveVpnKey());
        QVERIFY(state_->keys().isEmpty());
        // A failed validation stops the save before the foreign-key question is asked.
        QCOMPARE(dialogs_->alienKeyQuestions, 0);
    }

    void editingKeepsPositionAndChoiceButNotSni() {
        storedKey(outlineKey(kOwnHost), QStringLiteral("First"));
        // The middle of three keys, appended without updateVpnKeys; it carries an automatic
        // choice, a static server title and an SNI value.
        auto edited = std::make_shared<VpnKey>(
            server_->baseUrl() + QStringLiteral("/sub/k"), QStringLiteral("Second"),
            QStringLiteral("true"), QStringLiteral("Germany 1"), QStringLiteral("mask.example"));
        state_->keys().append(edited);
        storedKey(outlineKey(kOwnHost), QStringLiteral("Third"));
        server_->setHandler([](const test::HttpRequest&) {
            test::HttpResponse response;
            response.body = subscription();
            return response;
        });
        auto page = openPage(edited);
        QCOMPARE(page->access, edited->access);
        QVERIFY(page->isValid);
        page->setTitle(QStringLiteral("Renamed"));
        QCoro::waitFor(page->saveVpnKey());
        Preferences::reset();
        const VpnKeyList stored = Preferences::readVpnKeys();
        // The list keeps three keys in order, so the edited one stays at index 1; its choice is
        // kept, its SNI is not.
        QCOMPARE(stored.size(), 3);
        QCOMPARE(stored[1]->title, "Renamed");
        QCOMPARE(stored[1]->initIsAuto, "true");
        QCOMPARE(stored[1]->initCurrentVlessStaticTitle, "Germany 1");
        QCOMPARE(stored[1]->sni, std::nullopt);
        QCOMPARE(stored[0]->title, "First");
        QCOMPARE(stored[2]->title, "Third");
    }

    void connectedKeyAsksFirst_data() {
        QTest::addColumn<bool>("deleting");
        QTest::addColumn<int>("answer"); // -1: closed
        QTest::newRow("save, closed") << false << -1;
        QTest::newRow("save, not disconnect") << false << 0;
        QTest::newRow("save, disconnect") << false << 1;
        QTest::newRow("delete, closed") << true << -1;
        QTest::newRow("delete, not disconnect") << true << 0;
        QTest::newRow("delete, disconnect") << true << 1;
    }
    void connectedKeyAsksFirst() {
        QFETCH(bool, deleting);
        QFETCH(int, answer);
        auto key = storedKey(outlineKey(kOwnHost), QStringLiteral("Live"));
        // Set on the stored object itself, which the page edits, so the page sees a connected key.
        key->status = ConnectStatus::connected;
        if (answer >= 0)
            dialogs_->connectedKeyAnswer = answer == 1;
        auto page = openPage(key);
        QVERIFY(page->isValid);
        QSignalSpy closed(page.get(), &KeyPageNewState::closeRequested);
        QSignalSpy confirm(page.get(), &KeyPageNewState::deleteConfirmationRequested);
        page->setTitle(QStringLiteral("Changed"));
        QCoro::waitFor(deleting ? page->removeVpnKey() : page->saveVpnKey());
        Preferences::reset();
        const VpnKeyList stored = Preferences::readVpnKeys();
        // Any answer but yes (no or closed) leaves the store, the page and the very same key
        // object in place.
        if (answer != 1) {
            // Nothing changed, the page stays.
            QCOMPARE(confirm.size(), 0);
            QCOMPARE(closed.size(), 0);
            QCOMPARE(stored.size(), 1);
            QCOMPARE(stored[0]->title, "Live");
            QCOMPARE(state_->keys().first(), key);
            return;
        }
        if (!deleting) {
            QCOMPARE(closed.size(), 1);
            QCOMPARE(stored[0]->title, "Changed");
            // After a saved edit the first entry is a different object, so saving a connected key
            // replaces the key object.
            QVERIFY(state_->keys().first() != key);
            return;
        }
        // The delete confirmation follows; "No, save it" keeps the key, "Yes, delete" removes it.
        QCOMPARE(confirm.size(), 1);
        QCOMPARE(stored.size(), 1);
        page->deleteKey();
        QCOMPARE(closed.size(), 1);
        QVERIFY(state_->keys().isEmpty());
        Preferences::reset();
        QVERIFY(Preferences::readVpnKeys().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestKeyPageState)
#include "test_key_page_state.moc"
