// The connection's state machine on a clock the test moves by hand: the restarts' pauses, the
// give-up window, the user's wish winning at every step, the check's late timer. Nothing
// sleeps; the machine is driven by the reports the tunnel would make.
#include "engine/connection_check.h"
#include "engine/tunnel_machine.h"
#include "ground/config.h"
#include "manual_clock.h"
#include "test_env.h"
#include "test_util.h"

#include <QSignalSpy>
#include <QTest>

using namespace orvik;

namespace {

// A machine whose key is connected: the user's connect, the engine up, a check passed.
struct Connected {
    test::ManualClock clock;
    TunnelMachine machine{clock};
    std::shared_ptr<VpnKey> key =
        std::make_shared<VpnKey>(QStringLiteral("ss://x"), QStringLiteral("Home"));
    QSignalSpy restarts{&machine, &TunnelMachine::restartRequested};
    QSignalSpy checks{&machine, &TunnelMachine::checkRequested};
    QSignalSpy gaveUp{&machine, &TunnelMachine::gaveUp};

    Connected() {
        TunnelWish wish;
        wish.key = key;
        wish.mode = ConnectMode::proxy;
        machine.connectWanted(wish);
        machine.tunnelUp();
        machine.checkPassed();
    }
    // The restart that is due runs and brings the engine up.
    void restartRuns() {
        clock.advance(0);
        machine.tunnelUp();
    }
};

} // namespace

class TestTunnelMachine : public QObject {
    Q_OBJECT
private slots:
    void statusIsDerivedFromThePhase() {
        QCOMPARE(TunnelMachine::statusOf(TunnelPhase::disconnected), ConnectStatus::disconnected);
        QCOMPARE(TunnelMachine::statusOf(TunnelPhase::connecting), ConnectStatus::processing);
        QCOMPARE(TunnelMachine::statusOf(TunnelPhase::connected), ConnectStatus::connected);
        QCOMPARE(TunnelMachine::statusOf(TunnelPhase::reconnecting), ConnectStatus::processing);
        QCOMPARE(TunnelMachine::statusOf(TunnelPhase::disconnecting), ConnectStatus::disconnected);
        QCOMPARE(TunnelMachine::statusOf(TunnelPhase::failed), ConnectStatus::disconnected);

        test::ManualClock clock;
        TunnelMachine machine(clock);
        QCOMPARE(machine.phase(), TunnelPhase::disconnected);
        TunnelWish wish;
        wish.key = std::make_shared<VpnKey>(QStringLiteral("ss://x"), QStringLiteral("Home"));
        machine.connectWanted(wish);
        QCOMPARE(machine.phase(), TunnelPhase::connecting);
        QVERIFY(machine.wish().connected);
        QCOMPARE(machine.wish().key, wish.key);
        // A check before the engine is up says nothing.
        machine.checkPassed();
        QCOMPARE(machine.phase(), TunnelPhase::connecting);
        machine.tunnelUp();
        machine.checkPassed();
        QCOMPARE(machine.status(), ConnectStatus::connected);
    }

    // The engine dies while connected: restarted at once, processing meanwhile, connected
    // again when a check passes; the reason is kept.
    void engineDeathRestartsAtOnce() {
        Connected c;
        c.machine.engineDied(QStringLiteral("the engine ended (exit code 137)"));
        QCOMPARE(c.machine.phase(), TunnelPhase::reconnecting);
        QCOMPARE(c.machine.status(), ConnectStatus::processing);
        QCOMPARE(c.machine.state().reason,
                 QStringLiteral("the engine ended: the engine ended (exit code 137)"));
        QCOMPARE(c.clock.nextDueIn(), 0);
        QCOMPARE(c.restarts.size(), 0);
        c.clock.advance(0);
        QCOMPARE(c.restarts.size(), 1);
        // Checks of the old engine that still come in change nothing while it restarts.
        c.machine.checkPassed();
        QCOMPARE(c.machine.phase(), TunnelPhase::reconnecting);
        c.machine.tunnelUp();
        c.machine.checkFailed(); // not yet through
        QCOMPARE(c.machine.phase(), TunnelPhase::reconnecting);
        c.machine.checkPassed();
        QCOMPARE(c.machine.phase(), TunnelPhase::connected);
        QCOMPARE(c.machine.attempts(), 0);
        QCOMPARE(c.gaveUp.size(), 0);
    }

    // One episode's restarts: at once, then after 1, 2 and 4 seconds, the last repeating; a
    // restart is never early. A passed check ends the episode, and the next starts at once.
    void backoffSteps() {
        Connected c;
        const QList<qint64> pauses = {0, 1000, 2000, 4000, 4000, 4000};
        for (qsizetype i = 0; i < pauses.size(); ++i) {
            // The path fails while the engine runs (deaths would give up after three).
            for (int check = 0; check < TunnelMachine::kFailedChecksBeforeRestart; ++check)
                c.machine.checkFailed();
            QCOMPARE(c.machine.phase(), TunnelPhase::reconnecting);
            QCOMPARE(c.clock.nextDueIn(), pauses[i]);
            if (pauses[i] > 0) {
                c.clock.advance(pauses[i] - 1);
                QCOMPARE(c.restarts.size(), i);
            }
            c.clock.advance(1);
            QCOMPARE(c.restarts.size(), i + 1);
            c.machine.tunnelUp();
        }
        c.machine.checkPassed();
        QCOMPARE(c.machine.phase(), TunnelPhase::connected);
        c.machine.engineDied(QStringLiteral("gone"));
        QCOMPARE(c.clock.nextDueIn(), 0);
    }

    // The path fails while the engine runs: processing at the first failed check, never shown
    // connected while they fail, and the engine restarted at the third in a row. A passed check
    // between them starts the count again.
    void failedChecksRestartTheEngine() {
        Connected c;
        c.machine.checkFailed();
        QCOMPARE(c.machine.status(), ConnectStatus::processing);
        c.machine.checkFailed();
        c.machine.checkPassed();
        QCOMPARE(c.machine.status(), ConnectStatus::connected);
        c.machine.checkFailed();
        c.machine.checkFailed();
        QCOMPARE(c.machine.phase(), TunnelPhase::connecting);
        c.machine.checkFailed();
        QCOMPARE(c.machine.phase(), TunnelPhase::reconnecting);
        QCOMPARE(c.machine.state().reason,
                 QStringLiteral("the connection check failed 3 times in a row"));
        c.clock.advance(0);
        QCOMPARE(c.restarts.size(), 1);
        // Failed checks never count as deaths: no give-up however long the path is away.
        for (int round = 0; round < 20; ++round) {
            c.machine.tunnelUp();
            for (int check = 0; check < 3; ++check)
                c.machine.checkFailed();
            c.clock.advance(4000);
        }
        QCOMPARE(c.gaveUp.size(), 0);
        QCOMPARE(c.restarts.size(), 21);
    }

    // A tunnel that has never passed a check since the user's connect (a server that does not
    // answer at all) shows processing and is not restarted over and over.
    void neverConnectedIsNotRestartedByChecks() {
        test::ManualClock clock;
        TunnelMachine machine(clock);
        QSignalSpy restarts(&machine, &TunnelMachine::restartRequested);
        TunnelWish wish;
        wish.key = std::make_shared<VpnKey>(QStringLiteral("ss://x"), QStringLiteral("Home"));
        machine.connectWanted(wish);
        machine.tunnelUp();
        for (int check = 0; check < 10; ++check)
            machine.checkFailed();
        clock.advance(60000);
        QCOMPARE(machine.phase(), TunnelPhase::connecting);
        QCOMPARE(restarts.size(), 0);
    }

    // Three deaths within 60 seconds give up (failed, with the last words); deaths further
    // apart do not.
    void giveUpWindow_data() {
        QTest::addColumn<QList<qint64>>("deathsAt"); // seconds after the first
        QTest::addColumn<bool>("givesUp");
        QTest::newRow("three at once") << QList<qint64>{0, 0, 1} << true;
        QTest::newRow("three within a minute") << QList<qint64>{0, 30, 59} << true;
        QTest::newRow("the first leaves the window") << QList<qint64>{0, 30, 60, 95} << false;
        QTest::newRow("the window slides on") << QList<qint64>{0, 30, 70, 80} << true;
        QTest::newRow("one a minute") << QList<qint64>{0, 61, 122, 183, 244} << false;
    }
    void giveUpWindow() {
        QFETCH(QList<qint64>, deathsAt);
        QFETCH(bool, givesUp);
        Connected c;
        qint64 at = 0;
        for (qsizetype i = 0; i < deathsAt.size(); ++i) {
            c.clock.advance((deathsAt[i] - at) * 1000);
            at = deathsAt[i];
            if (c.machine.phase() == TunnelPhase::reconnecting && c.machine.restarting())
                c.restartRuns();
            c.machine.engineDied(QStringLiteral("death %1").arg(i + 1));
        }
        c.clock.advance(10000);
        if (givesUp) {
            QCOMPARE(c.machine.phase(), TunnelPhase::failed);
            QCOMPARE(c.machine.status(), ConnectStatus::disconnected);
            QCOMPARE(c.gaveUp.size(), 1);
            QCOMPARE(c.machine.state().error, QStringLiteral("death %1").arg(deathsAt.size()));
            QVERIFY(!c.machine.wish().connected);
            // Nothing restarts after the give-up.
            const qsizetype restarts = c.restarts.size();
            c.clock.advance(60000);
            c.machine.engineDied(QStringLiteral("late"));
            QCOMPARE(c.restarts.size(), restarts);
        } else {
            QCOMPARE(c.gaveUp.size(), 0);
            QCOMPARE(c.machine.phase(), TunnelPhase::reconnecting);
            QCOMPARE(c.restarts.size(), deathsAt.size());
        }
    }

    // The user's wish wins at every step of a reconnect: a disconnect, or a connect of another
    // key, ends it at once, and nothing restarts afterwards.
    void userWishWins_data() {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("otherKey"); // else a disconnect
        for (const char* step :
             {"pause before a restart", "restart running", "restarted, unchecked",
              "check after a network change", "a failed check"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, disconnect").arg(step)))
                << QString::fromLatin1(step) << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, another key").arg(step)))
                << QString::fromLatin1(step) << true;
        }
    }
    void userWishWins() {
        QFETCH(QString, step);
        QFETCH(bool, otherKey);
        Connected c;
        // Into the step: two deaths, so that the next pause is a second.
        c.machine.engineDied(QStringLiteral("one"));
        c.restartRuns();
        c.machine.engineDied(QStringLiteral("two"));
        QCOMPARE(c.clock.nextDueIn(), 1000);
        if (step != QLatin1String("pause before a restart")) {
            c.clock.advance(1000);
            QCOMPARE(c.restarts.size(), 2);
            if (step != QLatin1String("restart running")) {
                c.machine.tunnelUp();
                if (step == QLatin1String("check after a network change")) {
                    c.machine.pathChanged(QStringLiteral("the network changed"));
                    QCOMPARE(c.checks.size(), 1);
                } else if (step == QLatin1String("a failed check")) {
                    c.machine.checkFailed();
                }
            }
        }
        const qsizetype restarts = c.restarts.size();
        if (otherKey) {
            TunnelWish wish;
            wish.key = std::make_shared<VpnKey>(QStringLiteral("ss://y"), QStringLiteral("Other"));
            c.machine.connectWanted(wish);
            QCOMPARE(c.machine.phase(), TunnelPhase::connecting);
            QCOMPARE(c.machine.wish().key, wish.key);
        } else {
            c.machine.disconnectWanted();
            QCOMPARE(c.machine.phase(), TunnelPhase::disconnecting);
            c.machine.tornDown();
            QCOMPARE(c.machine.phase(), TunnelPhase::disconnected);
            QVERIFY(!c.machine.wish().connected);
        }
        QVERIFY(!c.machine.restarting());
        QCOMPARE(c.clock.pending(), std::size_t(0));
        c.clock.advance(30000);
        QCOMPARE(c.restarts.size(), restarts);
        if (!otherKey) {
            // What an engine or a check says after the disconnect is no news.
            c.machine.engineDied(QStringLiteral("late"));
            c.machine.checkFailed();
            c.machine.checkPassed();
            c.machine.pathChanged(QStringLiteral("the network changed"));
            c.clock.advance(30000);
            QCOMPARE(c.machine.phase(), TunnelPhase::disconnected);
            QCOMPARE(c.restarts.size(), restarts);
        } else {
            // The new connect starts with a clean slate: a first death restarts at once.
            c.machine.tunnelUp();
            c.machine.checkPassed();
            c.machine.engineDied(QStringLiteral("first"));
            QCOMPARE(c.clock.nextDueIn(), 0);
        }
        QCOMPARE(c.gaveUp.size(), 0);
    }

    // A restart whose step fails (the network away) is tried again after the next pause and
    // never given up; an engine death among them still counts.
    void failedRestartStepsAreRetried() {
        Connected c;
        c.machine.engineDied(QStringLiteral("gone"));
        const QList<qint64> pauses = {1000, 2000, 4000, 4000, 4000, 4000, 4000, 4000};
        c.clock.advance(0);
        for (qsizetype i = 0; i < pauses.size(); ++i) {
            c.machine.attemptFailed(QStringLiteral("Create direct route error: no route"));
            QCOMPARE(c.machine.phase(), TunnelPhase::reconnecting);
            QCOMPARE(c.clock.nextDueIn(), pauses[i]);
            c.clock.advance(pauses[i]);
        }
        QCOMPARE(c.gaveUp.size(), 0);
        QCOMPARE(c.restarts.size(), pauses.size() + 1);
        QVERIFY(c.machine.state().reason.startsWith(QLatin1String("the restart failed: ")));
        c.machine.tunnelUp();
        c.machine.checkPassed();
        QCOMPARE(c.machine.phase(), TunnelPhase::connected);
    }

    // One restart at a time: more bad news while a restart waits or runs starts no other.
    void oneRestartAtATime() {
        Connected c;
        c.machine.engineDied(QStringLiteral("one"));
        c.machine.checkFailed();
        c.machine.pathChanged(QStringLiteral("the network changed"));
        QCOMPARE(c.clock.pending(), std::size_t(1));
        c.clock.advance(0);
        QCOMPARE(c.restarts.size(), 1);
        c.machine.pathChanged(QStringLiteral("the machine woke from sleep"));
        c.machine.checkFailed();
        c.clock.advance(10000);
        QCOMPARE(c.restarts.size(), 1);
        QCOMPARE(c.checks.size(), 0);
    }

    // A network change, a wake or a late timer asks for a check at once; when that check
    // fails the engine is restarted at once, when it passes nothing happens.
    void pathChangeChecksAtOnce_data() {
        QTest::addColumn<bool>("checkPasses");
        QTest::newRow("check fails") << false;
        QTest::newRow("check passes") << true;
    }
    void pathChangeChecksAtOnce() {
        QFETCH(bool, checkPasses);
        Connected c;
        c.machine.pathChanged(QStringLiteral("the network changed"));
        QCOMPARE(c.checks.size(), 1);
        if (checkPasses) {
            c.machine.checkPassed();
            QCOMPARE(c.machine.phase(), TunnelPhase::connected);
            // The doubt is gone: a single failure later only shows processing.
            c.machine.checkFailed();
            QCOMPARE(c.machine.phase(), TunnelPhase::connecting);
        } else {
            c.machine.checkFailed();
            QCOMPARE(c.machine.phase(), TunnelPhase::reconnecting);
            QCOMPARE(c.machine.state().reason,
                     QStringLiteral("the network changed, and the connection check failed"));
            c.clock.advance(0);
            QCOMPARE(c.restarts.size(), 1);
        }
    }

    // The check's schedule on the test clock: a timer on time says nothing; one that comes far
    // too late (the clock counted on while the machine slept) says how late, and the checks go
    // on at their interval.
    void lateCheckTimer() {
        test::TestEnv env;
        Config::set("checkIntervalMs", 3000);
        Config::set("lateTimerMs", 10000);
        Config::set("ipEchoHost", std::string("127.0.0.1:9"));
        test::ManualClock clock;
        auto key = std::make_shared<VpnKey>(QStringLiteral("ss://x"), QStringLiteral("Home"));
        key->status = ConnectStatus::processing;
        ConnectionCheck check(
            key, [] { return ConnectMode::vpn; }, [] { return true; }, clock);
        QSignalSpy late(&check, &ConnectionCheck::late);
        check.run();
        QVERIFY(check.isRunning());
        QCOMPARE(clock.nextDueIn(), 3000);
        clock.advance(3000);
        clock.advance(3000);
        QCOMPARE(late.size(), 0);
        clock.advance(2000);
        clock.jump(3600 * 1000); // an hour asleep
        QCOMPARE(late.size(), 1);
        QVERIFY(late.first().first().toLongLong() >= 3600 * 1000 - 3000);
        QCOMPARE(clock.nextDueIn(), 3000);
        clock.advance(3000);
        QCOMPARE(late.size(), 1);

        // The machine answers a late timer as it answers a network change.
        Connected c;
        QObject::connect(&check, &ConnectionCheck::late, &c.machine, [&c](qint64 lateMs) {
            c.machine.pathChanged(QStringLiteral("late by %1 ms").arg(lateMs));
        });
        clock.jump(20000);
        QCOMPARE(c.checks.size(), 1);
        c.machine.checkFailed();
        QCOMPARE(c.machine.phase(), TunnelPhase::reconnecting);
    }
};

QTEST_GUILESS_MAIN(TestTunnelMachine)
#include "test_tunnel_machine.moc"
