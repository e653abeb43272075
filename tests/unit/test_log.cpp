/*
 * Checks the log's line format and its file handling. formatLine turns a message, a time and a
 * microsecond count into one CRLF-ended line: the date with milliseconds, three zero-padded
 * microsecond digits only when the count is not zero, then " Message: ", the text and a full stop.
 * Log::log appends such lines to orvikvpn.log in the documents folder, and a Log::Batch holds
 * lines back until the outermost batch ends. initFile leaves an empty file in place of one larger
 * than kSizeLimit. Each file test creates a test::TestEnv first and calls Log::reset before
 * logging.
 */
#include "ground/log.h"
#include "test_env.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace orvik;

class TestLog : public QObject {
    Q_OBJECT
private slots:
    void lineFormat_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("micros");
        QTest::addColumn<QByteArray>("expected");
        // Stamp of the fixed time lineFormat uses, 14:07:09.123 on 2024-03-05; the microsecond
        // digits follow the 123 with no separator.
        const QByteArray stamp = "Date: 2024-03-05 14:07:09.123";
        QTest::newRow("microseconds")
            << "Error parse SNIs: x" << 456 << stamp + "456 Message: Error parse SNIs: x.\r\n";
        // A count of 0 adds no digits, so the stamp ends at the milliseconds.
        QTest::newRow("no microseconds") << "abc" << 0 << stamp + " Message: abc.\r\n";
        // 7 becomes 007, so the stamp keeps a fixed width whenever digits are written.
        QTest::newRow("leading zero micros") << "abc" << 7 << stamp + "007 Message: abc.\r\n";
        // The closing full stop is added even when the message already ends with one.
        QTest::newRow("two full stops") << "Truncate dll log error: x." << 1
                                        << stamp + "001 Message: Truncate dll log error: x..\r\n";
        QTest::newRow("empty message") << "" << 0 << stamp + " Message: .\r\n";
        // Line breaks inside the message are written unchanged, so one entry can span several
        // lines.
        QTest::newRow("own line breaks") << "one\ntwo" << 0 << stamp + " Message: one\ntwo.\r\n";
        // Non-ASCII text is written as its UTF-8 bytes.
        QTest::newRow("utf-8") << QStringLiteral("Ключ") << 0
                               << stamp + " Message: " + QStringLiteral("Ключ").toUtf8() + ".\r\n";
    }
    void lineFormat() {
        QFETCH(QString, message);
        QFETCH(int, micros);
        QFETCH(QByteArray, expected);
        const QDateTime time(QDate(2024, 3, 5), QTime(14, 7, 9, 123));
        QCOMPARE(Log::formatLine(message, time, micros), expected);
    }

    // The empty message still gets its own line. The pattern allows the microsecond digits to be
    // missing because a real clock can give a count of 0.
    void appendsToDocumentsFile() {
        test::TestEnv env;
        Log::reset();
        Log::log(QStringLiteral("first"));
        Log::log(QString());
        QCOMPARE(Log::currentFile(), env.documents() + QStringLiteral("/orvikvpn.log"));
        QFile file(Log::currentFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        static const QRegularExpression shape(QStringLiteral(
            R"(^Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})? Message: first\.\r\n)"
            R"(Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})? Message: \.\r\n$)"));
        QVERIFY2(shape.match(text).hasMatch(), qPrintable(text));
    }

    // Lines gathered by a batch (one inside another too) reach the file when the outer batch
    // ends, in the order logged and in the same form as lines written one by one.
    void batchWritesItsLinesTogether() {
        test::TestEnv env;
        Log::reset();
        Log::log(QStringLiteral("before"));
        {
            const Log::Batch outer;
            Log::log(QStringLiteral("first"));
            {
                const Log::Batch inner;
                Log::log(QStringLiteral("second"));
            }
            Log::log(QStringLiteral("third"));
            QFile file(Log::currentFile());
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Checked after the inner batch has ended: closing an inner batch writes nothing while
            // the outer one is still open.
            QVERIFY(!file.readAll().contains("first"));
        }
        Log::log(QStringLiteral("after"));
        QFile file(Log::currentFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QString expected;
        for (const char* message : {"before", "first", "second", "third", "after"})
            expected +=
                QStringLiteral(R"(Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})? Message: )") +
                QLatin1String(message) + QStringLiteral(R"(\.\r\n)");
        const QRegularExpression shape(QLatin1Char('^') + expected + QLatin1Char('$'));
        QVERIFY2(shape.match(text).hasMatch(), qPrintable(text));
    }

    // The limit is inclusive: a file of exactly kSizeLimit bytes survives initFile, and one byte
    // more leaves it empty.
    void sizeLimitAtInit_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("after");
        QTest::newRow("exactly the limit stays") << Log::kSizeLimit << Log::kSizeLimit;
        QTest::newRow("one byte more is deleted") << Log::kSizeLimit + 1 << qint64(0);
    }
    void sizeLimitAtInit() {
        QFETCH(qint64, size);
        QFETCH(qint64, after);
        test::TestEnv env;
        Log::reset();
        const QString path = env.documents() + QStringLiteral("/orvikvpn.log");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size));
        }
        Log::initFile();
        // The oversized file does not vanish: an empty file stays at the same path.
        QVERIFY(QFile::exists(path));
        QCOMPARE(QFile(path).size(), after);
    }

    void missingDocumentsFolderIsCreated() {
        test::TestEnv env;
        Log::reset();
        // Logging must recreate the documents folder when it has been removed.
        QDir(env.documents()).removeRecursively();
        Log::log(QStringLiteral("x"));
        QVERIFY(QFile::exists(env.documents() + QStringLiteral("/orvikvpn.log")));
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "test_log.moc"
