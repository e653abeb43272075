// The system's network watch against the real kernel: its netlink socket is opened inside a
// network namespace bed made by the test, where the test moves default routes, takes links
// down and up, adds addresses, and plays the tunnel's own churn (an interface named as the
// tunnel, its routes, an engine's table and rules). Resumes come from a stand-in of logind on a
// private system bus, the one thing that cannot be real here (the machine has no logind, and
// nothing may put it to sleep). A watch without a system bus is run in a child process.
#include "engine/network_watch.h"
#include "netns_skip.h"
#include "system_bus.h"
#include "test_env.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>

using namespace orvik;
using test::NetnsBed;

namespace {

// Longer than a burst is held back (the quiet period, and at most two seconds).
constexpr int kSettleMs = 2500;

// Waits until the watch has been silent for a while (what the bed's own set-up left to come,
// such as an IPv6 link-local address, is over) and forgets what it said.
void settle(QSignalSpy& spy) {
    qsizetype seen = -1;
    while (seen != spy.count()) {
        seen = spy.count();
        QTest::qWait(kSettleMs);
    }
    spy.clear();
}

} // namespace

class TestNetworkWatch : public QObject {
    Q_OBJECT
private slots:
    // One private system bus for the whole process: a process keeps the first system bus it
    // connects to, so it is set before any watch exists. The watches of every test below
    // listen there, never on the machine's own bus.
    void initTestCase() {
        if (qEnvironmentVariableIsSet(kWithoutBus))
            return; // the child run of sourceThatCannotBeOpenedIsLoggedOnce
        bus_ = std::make_unique<test::SystemBus>();
        QVERIFY2(bus_->ok(), qPrintable(bus_->error()));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().toUtf8());
    }

    void cleanupTestCase() { bus_.reset(); }

    void changesUnderTheConnection_data() {
        QTest::addColumn<QList<QStringList>>("steps"); // each an `ip -batch` in the client host
        // (no per-line options there: an IPv6 default route is written ::/0)
        QTest::addColumn<QList<int>>("expected"); // networkChanged() after each step;
                                                  // -1: one or more
        QTest::newRow("default routes moved to another link: one burst, one change")
            << QList<QStringList>{{QStringLiteral("route del default"),
                                   QStringLiteral("route add default via 10.201.0.2"),
                                   QStringLiteral("route del ::/0"),
                                   QStringLiteral("route add ::/0 via fd00:201::2")}}
            << QList<int>{1};
        QTest::newRow("default route replaced through another gateway")
            << QList<QStringList>{{QStringLiteral("route replace default via 10.201.0.2")}}
            << QList<int>{1};
        QTest::newRow("link down, then up")
            << QList<QStringList>{{QStringLiteral("link set veth-c2 down")},
                                  {QStringLiteral("link set veth-c2 up")}}
            << QList<int>{1, 1};
        QTest::newRow("address added, then removed")
            << QList<QStringList>{{QStringLiteral("addr add 10.202.0.1/24 dev veth-c2")},
                                  {QStringLiteral("addr del 10.202.0.1/24 dev veth-c2")}}
            << QList<int>{1, 1};
        // What connecting and disconnecting the tunnel does, on an interface named as the
        // tunnel's: its link, addresses and routes, the library's host route to the server
        // (routing protocol 79), and an engine's own table and policy rules.
        QTest::newRow("the tunnel's own interface, routes, table and rules")
            << QList<QStringList>{{QStringLiteral("tuntap add dev OrvikVPN mode tun"),
                                   QStringLiteral("link set OrvikVPN up"),
                                   QStringLiteral("addr add 172.17.0.1/30 dev OrvikVPN"),
                                   QStringLiteral(
                                       "addr add fdfe:dcba:9876::1/126 dev OrvikVPN nodad"),
                                   QStringLiteral("route add 0.0.0.0/1 dev OrvikVPN proto 79"),
                                   QStringLiteral("route add 128.0.0.0/1 dev OrvikVPN proto 79"),
                                   QStringLiteral(
                                       "route add 10.250.0.1/32 via 10.200.0.2 proto 79"),
                                   QStringLiteral("route add default dev OrvikVPN metric 50"),
                                   QStringLiteral("route add default dev OrvikVPN table 2022"),
                                   QStringLiteral("route add ::/0 dev OrvikVPN table 2022"),
                                   QStringLiteral("rule add pref 9000 lookup 2022")},
                                  {QStringLiteral("rule del pref 9000"),
                                   QStringLiteral(
                                       "route del 10.250.0.1/32 via 10.200.0.2 proto 79"),
                                   QStringLiteral("link set OrvikVPN down"),
                                   QStringLiteral("link del OrvikVPN")}}
            << QList<int>{0, 0};
    }

    void changesUnderTheConnection() {
        SKIP_WITHOUT_NAMESPACES();
        QFETCH(QList<QStringList>, steps);
        QFETCH(QList<int>, expected);
        test::TestEnv env;
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        QVERIFY2(bed.addSecondPath(), qPrintable(bed.error()));
        std::unique_ptr<NetworkWatch> watch;
        {
            // The watch's socket belongs to the namespace it was opened in.
            NetnsBed::Inside inside(bed.client());
            QVERIFY2(inside.ok(), qPrintable(inside.error()));
            watch = NetworkWatch::createSystem();
        }
        QSignalSpy changes(watch.get(), &NetworkWatch::networkChanged);
        settle(changes);

        for (qsizetype i = 0; i < steps.size(); ++i) {
            const qsizetype before = changes.count();
            QVERIFY2(bed.batch(bed.client(), steps[i]), qPrintable(bed.error()));
            if (expected[i] != 0)
                QTRY_VERIFY_WITH_TIMEOUT(changes.count() > before, 10000);
            QTest::qWait(kSettleMs);
            if (expected[i] >= 0)
                QCOMPARE(changes.count() - before, expected[i]);
        }

        // The watch still hears the network: nothing above was missed for a broken watch.
        const qsizetype before = changes.count();
        QVERIFY2(bed.batch(bed.client(), {QStringLiteral("addr add 10.203.0.1/24 dev veth-c")}),
                 qPrintable(bed.error()));
        QTRY_COMPARE_WITH_TIMEOUT(changes.count(), before + 1, 10000);
    }

    // logind says PrepareForSleep(true) before the machine sleeps and (false) once it is back;
    // only the second is a resume, and only logind's own counts.
    void resumeFromTheLogindStandIn() {
        test::TestEnv env;
        test::LogindStandIn logind(bus_->address());
        QVERIFY2(logind.ok(), qPrintable(logind.error()));
        std::unique_ptr<NetworkWatch> watch = NetworkWatch::createSystem();
        QSignalSpy resumes(watch.get(), &NetworkWatch::resumed);
        // The watch learns who owns logind's name from the bus; signals sent before it knows
        // would not be logind's to it.
        QTest::qWait(500);

        QVERIFY(test::LogindStandIn::sendAsImpostor(bus_->address(), false));
        QVERIFY(logind.prepareForSleep(true));
        QVERIFY(logind.prepareForSleep(false));
        QTRY_COMPARE_WITH_TIMEOUT(resumes.count(), 1, 10000);
        QTest::qWait(1000);
        QCOMPARE(resumes.count(), 1);
        QVERIFY2(!env.logText().contains("Network watch"), env.logText().constData());
    }

    // A watch whose source cannot be opened (here: a system bus that is not there) says so in
    // one log line. Run in a child process of this test: the process keeps its first system bus.
    void sourceThatCannotBeOpenedIsLoggedOnce() {
        if (qEnvironmentVariableIsSet(kWithoutBus)) {
            test::TestEnv env;
            std::unique_ptr<NetworkWatch> watch = NetworkWatch::createSystem();
            QTest::qWait(200);
            const QList<QByteArray> lines = env.logText().split('\n');
            const auto said = std::count_if(lines.begin(), lines.end(), [](const QByteArray& line) {
                return line.contains("Network watch: ");
            });
            QCOMPARE(said, 1);
            QVERIFY2(env.logText().contains("Network watch: no system bus"),
                     env.logText().constData());
            return;
        }
        QTemporaryDir dir;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kWithoutBus), QStringLiteral("1"));
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("none")));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("sourceThatCannotBeOpenedIsLoggedOnce")});
        QVERIFY(child.waitForFinished(60000));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.readAll().constData());
    }

private:
    static constexpr const char* kWithoutBus = "ORVIK_TEST_WATCH_WITHOUT_BUS";
    std::unique_ptr<test::SystemBus> bus_;
};

QTEST_GUILESS_MAIN(TestNetworkWatch)
#include "test_network_watch.moc"
