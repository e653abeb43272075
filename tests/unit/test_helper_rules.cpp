// The privileged helper's rules that need no helper running: the order of versions by which it
// installs only a newer update (checked against dpkg's own comparison), the version a signed
// installer names, and which connections it keeps beside the ones it holds.
#include "helper_limits.h"
#include "helper_update.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

using orvikvpn::helper::Holder;
using orvikvpn::helper::Standing;

// Registers Holder with Qt's meta-type system so that a QList<Holder> can serve as a column of the
// data-driven admission test.
Q_DECLARE_METATYPE(Holder)

namespace {

// dpkg's verdict on "a OP b".
bool dpkgSays(const QString& a, const char* op, const QString& b) {
    QProcess dpkg;
    // dpkg --compare-versions exits with code 0 only when "a op b" holds, so the exit code alone
    // carries the verdict.
    dpkg.start(QStringLiteral("dpkg"),
               {QStringLiteral("--compare-versions"), a, QLatin1String(op), b});
    // A timeout after 10 seconds, a crash or any nonzero exit all count as dpkg disagreeing, so
    // only a clean exit with code 0 returns true.
    return dpkg.waitForFinished(10000) && dpkg.exitStatus() == QProcess::NormalExit &&
           dpkg.exitCode() == 0;
}

// Reduces a comparison result to -1, 0 or 1, so compareVersions may return any negative or
// positive magnitude; for example sign(-7) is -1.
int sign(int value) {
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

} // namespace

class TestHelperRules : public QObject {
    Q_OBJECT
private slots:
    // The helper's order of versions is dpkg's (which installs the package in the end).
    void versionsInDpkgOrder_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        // In each row, expected is 1 when a is newer than b, 0 when they are equal and -1 when a
        // is older.
        QTest::newRow("next patch") << "1.2.4"
                                    << "1.2.3" << 1;
        QTest::newRow("numbers, not text") << "1.2.10"
                                           << "1.2.9" << 1;
        QTest::newRow("the same") << "1.2.3"
                                  << "1.2.3" << 0;
        // Digit runs compare as numbers, so "02" and "2" are the same part.
        QTest::newRow("leading zeros") << "1.02"
                                       << "1.2" << 0;
        QTest::newRow("longer is newer") << "1.2.0"
                                         << "1.2" << 1;
        // A tilde sorts before even the end of the version, which makes a release candidate older
        // than its release.
        QTest::newRow("a release candidate is older") << "1.2.3~rc1"
                                                      << "1.2.3" << -1;
        QTest::newRow("a rebuild is newer") << "1.2.3+b1"
                                            << "1.2.3" << 1;
        QTest::newRow("a letter is newer") << "1.2.3a"
                                           << "1.2.3" << 1;
        // The epoch is compared before anything else: epoch 1 beats the implied epoch 0 of "2.0",
        // although 1.0 is lower than 2.0.
        QTest::newRow("the epoch first") << "1:1.0"
                                         << "2.0" << 1;
        // Revisions are compared by number as well, so 2 is older than 10 even though "10" sorts
        // first as text.
        QTest::newRow("revisions by number") << "1.2.3-2"
                                             << "1.2.3-10" << -1;
        QTest::newRow("older major") << "0.9"
                                     << "1.2.3" << -1;
    }

    void versionsInDpkgOrder() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        // Each row is checked in both argument orders, so swapping a and b must flip the sign, and
        // equal versions must give 0 both ways.
        QCOMPARE(sign(orvikvpn::helper::compareVersions(a.toStdString(), b.toStdString())),
                 expected);
        QCOMPARE(sign(orvikvpn::helper::compareVersions(b.toStdString(), a.toStdString())),
                 -expected);
        // Without dpkg on the PATH the cross-check is skipped, and only the helper's own order is
        // tested.
        if (QStandardPaths::findExecutable(QStringLiteral("dpkg")).isEmpty())
            return;
        // Turns the expected sign into dpkg's operator; for "1.2.3~rc1" against "1.2.3" the
        // expected -1 asks dpkg whether a lt b. The operator also serves as the failure message.
        const char* op = expected < 0 ? "lt" : expected > 0 ? "gt" : "eq";
        QVERIFY2(dpkgSays(a, op, b), op);
    }

    // The version line among the signed script's first bytes; anything else names none.
    void namedVersion_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("expected");
        QTest::newRow("the update script's line")
            << QByteArray("#!/bin/sh\n# Orvik VPN 1.2.4\nset -eu\nversion='1.2.4'\n") << "1.2.4";
        QTest::newRow("with an epoch and a revision")
            << QByteArray("#!/bin/sh\nversion='1:2.0-3'\n") << "1:2.0-3";
        QTest::newRow("no version line") << QByteArray("#!/bin/sh\necho hello\n") << "";
        QTest::newRow("not at a line's start")
            << QByteArray("#!/bin/sh\necho version='9.9'\n") << "";
        // A semicolon between the quotes makes the line name nothing, so no text that the shell
        // would read as a second command passes as a version.
        QTest::newRow("shell in the version") << QByteArray("#!/bin/sh\nversion='1.2;rm'\n") << "";
        QTest::newRow("unterminated") << QByteArray("#!/bin/sh\nversion='1.2.4") << "";
        // 10 + 5000 + 1 bytes come before the version line, so it starts past the first 4096 bytes
        // and must not be found.
        QTest::newRow("beyond the first 4096 bytes")
            << QByteArray("#!/bin/sh\n") + QByteArray(5000, '#') + "\nversion='1.2.4'\n"
            << "";
    }

    void namedVersion() {
        QFETCH(QByteArray, head);
        QFETCH(QString, expected);
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(head);
        // Flushing moves the buffered bytes to the file before namedVersion reads them through the
        // raw descriptor rather than through QFile.
        file.flush();
        std::string error;
        const std::string named = orvikvpn::helper::namedVersion(int(file.handle()), error);
        QCOMPARE(QString::fromStdString(named), expected);
        // Success and error exclude each other: a named version leaves error empty, and naming
        // none must fill it.
        QCOMPARE(error.empty(), !expected.isEmpty());
    }

    // Which connection is kept beside those the helper holds: slots stay for root and members
    // however many a user outside the group opens.
    void admission_data() {
        QTest::addColumn<QList<Holder>>("current");
        QTest::addColumn<uint>("uid");
        QTest::addColumn<int>("standing");
        QTest::addColumn<QString>("refusal");
        // Builds count identical holders with the given uid, standing and authorized flag.
        const auto many = [](std::size_t count, uid_t uid, Standing standing, bool authorized) {
            return QList<Holder>(qsizetype(count), Holder{uid, standing, authorized});
        };
        // Standing travels through the table as an int and is cast back in admission().
        const int root = int(Standing::Root), member = int(Standing::Member),
                  outsider = int(Standing::Outsider);
        // Four unauthorized connections of uid 1001 are already waiting, so a fifth from the same
        // user is refused.
        QTest::newRow("an outsider's fifth waiting connection")
            << many(4, 1001, Standing::Outsider, false) << 1001u << outsider
            << "waiting to be let in";
        // Another outsider is let in beside the same four, so the limit on waiting connections
        // counts them per user.
        QTest::newRow("another outsider beside them")
            << many(4, 1001, Standing::Outsider, false) << 1003u << outsider << "";
        QTest::newRow("a member beside them")
            << many(4, 1001, Standing::Outsider, false) << 1002u << member << "";
        // 32 authorized outsider connections from two users fill the share kept for users outside
        // the group, so a third outsider is refused, while the next row lets a member in.
        QTest::newRow("outsiders' share taken")
            << many(16, 1001, Standing::Outsider, true) + many(16, 1003, Standing::Outsider, true)
            << 1004u << outsider << "outside the group are all taken";
        QTest::newRow("a member beside the outsiders' share")
            << many(16, 1001, Standing::Outsider, true) + many(16, 1003, Standing::Outsider, true)
            << 1002u << member << "";
        // 16 connections held by member 1002 reach the per-user limit for that same uid.
        QTest::newRow("one member's share")
            << many(16, 1002, Standing::Member, false) << 1002u << member << "holds 16 connections";
        // 56 members hold one connection each, which fills the users' share; root (uid 0) is still
        // let in, and the next row refuses a member in the same state.
        QTest::newRow("users' share taken, root still") << [] {
            QList<Holder> users;
            for (uid_t uid = 2000; uid < 2000 + 56; ++uid)
                users.append(Holder{uid, Standing::Member, false});
            return users;
        }() << 0u << root << "";
        QTest::newRow("users' share taken, a member not") << [] {
            QList<Holder> users;
            for (uid_t uid = 2000; uid < 2000 + 56; ++uid)
                users.append(Holder{uid, Standing::Member, false});
            return users;
        }() << 1002u << member << "for users are all taken";
        // At 64 holders the overall limit refuses root too.
        QTest::newRow("all taken, even for root")
            << many(64, 0, Standing::Root, false) << 0u << root << "serves 64 connections";
    }

    void admission() {
        QFETCH(QList<Holder>, current);
        QFETCH(uint, uid);
        QFETCH(int, standing);
        QFETCH(QString, refusal);
        // Copies the QList into the std::vector that admissionRefusal takes.
        const std::string refused =
            orvikvpn::helper::admissionRefusal(std::vector<Holder>(current.begin(), current.end()),
                                               uid_t(uid), static_cast<Standing>(standing));
        // An empty refusal column means the connection must be let in. Otherwise the refusal only
        // has to contain the given phrase, and the actual text is printed if it does not.
        if (refusal.isEmpty())
            QVERIFY2(refused.empty(), refused.c_str());
        else
            QVERIFY2(QString::fromStdString(refused).contains(refusal), refused.c_str());
    }
};

QTEST_GUILESS_MAIN(TestHelperRules)
#include "test_helper_rules.moc"
