// The native library's guard program (orvikvpn-guard beside the library) as the library starts
// it, driven by tests/helpers/guard_probe: it holds its children as pidfds, so a process that
// took over a registered child's number is never ended in its place, and a client that ended
// while connected leaves the guard to remove the connection document without following a link
// planted where the document or its folder was.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

namespace {

const QString kProbe = QStringLiteral(ORVIK_TEST_BIN_DIR "/guard_probe");
const QString kGuard = QStringLiteral(ORVIK_GUARD_PROGRAM);

struct ProbeRun {
    int code = -1;
    QString output;
    QString errors;
};

ProbeRun probe(const QStringList& arguments) {
    QProcess process;
    process.start(kProbe, QStringList{kGuard} + arguments);
    ProbeRun run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        run.errors = QStringLiteral("the probe did not end");
        return run;
    }
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    run.errors = QString::fromUtf8(process.readAllStandardError()).trimmed();
    return run;
}

bool writeText(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QByteArray readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

} // namespace

class TestLifetimeGuard : public QObject {
    Q_OBJECT
private slots:
    // Every registered child ends when the client's end closes, however the client ended.
    void registeredChildrenEndWithTheClient() {
        const ProbeRun run = probe({QStringLiteral("children")});
        QVERIFY2(run.code == 0, qPrintable(run.errors));
        QCOMPARE(run.output, QStringLiteral("ended 2"));
    }

    // A child registered while the guard was busy, that ended and whose number another process
    // took before the guard read the registration: the guard holds the child's pidfd, not its
    // number, and leaves the other process alone (and ends a child registered beside it).
    void aProcessThatTookAChildsNumberIsSpared() {
        const ProbeRun run = probe({QStringLiteral("reuse")});
        if (run.code == 77)
            QSKIP(qPrintable(run.errors));
        QVERIFY2(run.code == 0, qPrintable(run.errors));
        QCOMPARE(run.output, QStringLiteral("spared ended"));
    }

    // The client ended while connected: the guard removes lib_win/config.json of the folder it
    // was started in, and only a plain file of that name in a real lib_win folder.
    void documentRemoval_data() {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<bool>("removed");
        QTest::newRow("the document") << QString() << true;
        QTest::newRow("a link in the document's place") << QStringLiteral("document") << false;
        QTest::newRow("a link in its folder's place") << QStringLiteral("folder") << false;
    }
    void documentRemoval() {
        QFETCH(QString, planted);
        QFETCH(bool, removed);
        if (geteuid() != 0)
            QSKIP("the guard's undoing runs in a network namespace of its own, which needs root");
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QDir root(scratch.path());
        // The client's working folder, and a folder elsewhere whose document is not the guard's.
        QVERIFY(root.mkpath(QStringLiteral("work")));
        QVERIFY(root.mkpath(QStringLiteral("elsewhere/lib_win")));
        const QString work = root.filePath(QStringLiteral("work"));
        const QString elsewhere = root.filePath(QStringLiteral("elsewhere/lib_win/config.json"));
        QVERIFY(writeText(elsewhere, "not the guard's"));
        const QString document = work + QStringLiteral("/lib_win/config.json");
        if (planted == QLatin1String("folder")) {
            QVERIFY(QFile::link(root.filePath(QStringLiteral("elsewhere/lib_win")),
                                work + QStringLiteral("/lib_win")));
        } else {
            QVERIFY(root.mkpath(QStringLiteral("work/lib_win")));
            if (planted == QLatin1String("document"))
                QVERIFY(QFile::link(elsewhere, document));
            else
                QVERIFY(writeText(document, R"({"outbounds":[]})"));
        }

        const ProbeRun run = probe({QStringLiteral("tunnel"), work});
        if (run.code == 77)
            QSKIP(qPrintable(run.errors));
        QVERIFY2(run.code == 0, qPrintable(run.errors));
        QCOMPARE(run.output, QStringLiteral("undone"));

        QCOMPARE(readText(elsewhere), QByteArray("not the guard's"));
        if (removed)
            QVERIFY2(!QFileInfo::exists(document), "the document was left");
        else if (planted == QLatin1String("document"))
            QVERIFY(QFileInfo(document).isSymLink()); // left as it was found
    }
};

QTEST_GUILESS_MAIN(TestLifetimeGuard)
#include "test_lifetime_guard.moc"
