// The real pinned engine through the process interface, and its Clash API delay request.
#include "engine/engine_in_use.h"
#include "engine/sing_box_process.h"
#include "engine/terminal_codes.h"
#include "http_test_server.h"
#include "test_ca.h"
#include "test_env.h"
#include "test_util.h"

#include <QCoroTask>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace orvik;

namespace {

using Delay = Result<std::optional<int>>;

// Wraps the delay request in a task whose result is an optional. The co_return turns the Delay
// into an engaged optional, which gives QCoro::waitFor a result type it can leave empty.
QCoro::Task<std::optional<Delay>> held(QCoro::Task<Delay> request) {
    co_return co_await std::move(request);
}

// A delay request run to its end here (QCoro::waitFor wants a result it can make empty).
Delay waitDelay(QCoro::Task<Delay> request) {
    // held has a single path, and that path co_returns a value. So once waitFor returns, the
    // optional is engaged and dereferencing it is valid.
    return *QCoro::waitFor(held(std::move(request)));
}

using orvik::test::waitFor;
using orvik::test::writeFile;

// Listening on port 0 lets the system pick an unused local port. The probe closes when it goes out
// of scope, so the port is free but not reserved: another process could take it before the engine
// binds it.
int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Appends every errorOutput chunk to chunks. The engine is the context object, so the connection
// ends with the engine; chunks must outlive it. The returned empty string is never used by the
// callers.
QString collect(SingBoxProcess& engine, QStringList& chunks) {
    QObject::connect(&engine, &SingBoxProcess::errorOutput, &engine,
                     [&chunks](const QString& chunk) { chunks << chunk; });
    return {};
}

} // namespace

class TestEngineProcess : public QObject {
    Q_OBJECT
private slots:
    // Checks the shipped executable's own version line. It then checks that EngineInUse reports
    // "1.14.1" and that usable() gives no error.
    void pinnedVersion() {
        test::TestEnv env;
        QProcess version;
        version.start(SingBoxProcess::executablePath(), {QStringLiteral("version")});
        QVERIFY(version.waitForFinished(10000));
        QVERIFY(version.readAllStandardOutput().startsWith("sing-box version 1.14.1\n"));
        // The client reads the same, and drives it.
        const auto inUse = EngineInUse::version();
        QVERIFY(inUse);
        QCOMPARE(inUse->text(), QStringLiteral("1.14.1"));
        QCOMPARE(EngineInUse::usable().error(), QString());
    }

    // The mixed inbound listens on a freshly chosen port, so a port already taken on the machine
    // cannot make the engine fail.
    void startsReadsErrorOutputAndKills() {
        test::TestEnv env;
        const int port = freePort();
        writeFile(QStringLiteral("lib_win/config.json"),
                  QStringLiteral(R"({"log":{"level":"info"},"inbounds":[{"type":"mixed",)"
                                 R"("listen":"127.0.0.1","listen_port":%1}],)"
                                 R"("outbounds":[{"type":"direct"}]})")
                      .arg(port)
                      .toUtf8());
        SingBoxProcess engine;
        QStringList chunks;
        collect(engine, chunks);
        // The spy exists before start, so a finish that happens at once is still counted.
        QSignalSpy finished(&engine, &SingBoxProcess::finished);
        const QString error =
            QCoro::waitFor(engine.start(QStringLiteral("lib_win/config.json"))).error();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(engine.processId() > 0);
        // Chunks are joined before searching, because the word "started" may arrive split across
        // two errorOutput signals.
        QVERIFY(waitFor([&] { return chunks.join(QString()).contains(QLatin1String("started")); }));
        engine.kill();
        // count() covers a finished signal that was emitted already; wait() alone would only see a
        // later one.
        QVERIFY(finished.count() > 0 || finished.wait(5000));
        QVERIFY(!engine.isRunning());
    }

    void badDocumentReportsFatal() {
        test::TestEnv env;
        writeFile(QStringLiteral("lib_win/config.json"), R"({"outbounds":[{"type":"nonsense"}]})");
        SingBoxProcess engine;
        QStringList chunks;
        collect(engine, chunks);
        QSignalSpy finished(&engine, &SingBoxProcess::finished);
        // start only reports whether the process launched. The bad document makes the engine exit
        // on its own afterwards, with a FATAL line.
        QVERIFY(QCoro::waitFor(engine.start(QStringLiteral("lib_win/config.json"))).ok());
        QVERIFY(finished.count() > 0 || finished.wait(10000));
        QVERIFY2(chunks.join(QString()).contains(QLatin1String("FATAL")),
                 qPrintable(chunks.join(QString())));
        // The engine colours its lines for a terminal; what the client gets is plain text.
        const QString text = chunks.join(QString());
        // On failure the text is percent-encoded, except for space, brackets and colon. This makes
        // any escape byte visible in the test log while the rest stays readable.
        QVERIFY2(text.startsWith(QLatin1String("FATAL[")) && !text.contains(QChar(0x1b)),
                 qPrintable(text.toUtf8().toPercentEncoding(" []:")));
    }

    // Lines as the engine writes them, with their colour codes, cut into two pieces at every
    // place (a code may arrive split between two reads): the plain text, whole.
    void colourCodesGoWhereverTheOutputIsCut_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("plain");
        QTest::newRow("fatal line") << QByteArray("\x1b[31mFATAL\x1b[0m[0000] decode config at "
                                                  "bad.json: unknown outbound type: nonsense\n")
                                    << "FATAL[0000] decode config at bad.json: unknown outbound "
                                       "type: nonsense\n";
        QTest::newRow("two info lines")
            << QByteArray("\x1b[36mINFO\x1b[0m[0000] network: updated default interface eth0\n"
                          "\x1b[36mINFO\x1b[0m[0000] sing-box started (0.00s)\n")
            << "INFO[0000] network: updated default interface eth0\nINFO[0000] sing-box "
               "started (0.00s)\n";
        QTest::newRow("warning with a timestamp and bold")
            << QByteArray("-0000 2026-12-16 04:50:00 \x1b[1;33mWARN\x1b[0m inbound/tun: x\n")
            << "-0000 2026-12-16 04:50:00 WARN inbound/tun: x\n";
        // Covers an OSC title string ended by BEL, the single-character CSI (UTF-8 C2 9B), and an
        // ESC ( B designation. All three must vanish, leaving only "abc\n".
        QTest::newRow("title string and a single-character control")
            << QByteArray("\x1b]0;sing-box\x07"
                          "a\xc2\x9b"
                          "2Kb\x1b(Bc\n")
            << "abc\n";
        // Raw bytes are UTF-8 and contain no codes, so the filter must pass the Cyrillic text
        // through unchanged.
        QTest::newRow("text without codes, non-ASCII kept")
            << QByteArray("Германия: 12 ms\n") << QString::fromUtf8("Германия: 12 ms\n");
    }
    void colourCodesGoWhereverTheOutputIsCut() {
        QFETCH(QByteArray, raw);
        QFETCH(QString, plain);
        const QString text = QString::fromUtf8(raw);
        // cut runs from 0 to size inclusive, so an empty first piece and an empty second piece are
        // both tried. A fresh filter per cut keeps state from leaking between cuts. For example,
        // cut 2 in the fatal row feeds "\x1b[" and then "31mFATAL…", so the filter has to hold the
        // partial code until the next feed.
        for (qsizetype cut = 0; cut <= text.size(); ++cut) {
            TerminalCodeFilter filter;
            const QString first = filter.feed(text.left(cut));
            QCOMPARE(first + filter.feed(text.mid(cut)), plain);
        }
    }

    // With the executable deleted, start itself must report failure rather than a later exit.
    void missingExecutableIsAStartError() {
        test::TestEnv env;
        QFile::remove(QStringLiteral("lib_win/sing-box"));
        SingBoxProcess engine;
        QVERIFY(!QCoro::waitFor(engine.start(QStringLiteral("lib_win/config.json"))).ok());
    }

    void scriptedEngineMalformedUtf8IsReplaced() {
        test::TestEnv env;
        QFile::remove(QStringLiteral("lib_win/sing-box"));
        // The script ignores its arguments and writes UTF-8 "café", a lone 0xFF byte and a FATAL
        // line to stderr.
        writeFile(QStringLiteral("lib_win/sing-box"),
                  "#!/bin/sh\nprintf 'caf\\303\\251 \\377 FATAL x\\n' >&2\n");
        QFile::setPermissions(QStringLiteral("lib_win/sing-box"),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        SingBoxProcess engine;
        QStringList chunks;
        collect(engine, chunks);
        QSignalSpy finished(&engine, &SingBoxProcess::finished);
        QVERIFY(QCoro::waitFor(engine.start(QStringLiteral("x.json"))).ok());
        QVERIFY(finished.count() > 0 || finished.wait(5000));
        // The lone 0xFF byte must come out as U+FFFD (EF BF BD) while the valid é is kept.
        QCOMPARE(chunks.join(QString()), QString::fromUtf8("café \xEF\xBF\xBD FATAL x\n"));
    }

    void clashApiDelay() {
        test::TestEnv env;
        test::TestCa ca;
        QVERIFY2(ca.ok(), qPrintable(ca.error()));
        test::HttpTestServer target(&ca);
        QVERIFY(target.listen());
        // The engine is started after this, so the process it spawns sees the variable and can
        // verify the target's certificate against the test CA.
        qputenv("SSL_CERT_FILE", ca.caCertificatePath().toUtf8());
        const int apiPort = freePort();
        const QByteArray secret = "Abcdefgh12345678";
        writeFile(QStringLiteral("lib_win/pingconfigTEST.json"),
                  QStringLiteral(R"({"log":{"level":"debug"},"outbounds":[)"
                                 R"({"type":"direct","tag":"Germany 1"}],)"
                                 R"("experimental":{"clash_api":{"external_controller":)"
                                 R"("127.0.0.1:%1","secret":"%2"}}})")
                      .arg(apiPort)
                      .arg(QString::fromLatin1(secret))
                      .toUtf8());
        SingBoxProcess engine;
        QStringList chunks;
        collect(engine, chunks);
        // The config has only a direct outbound tagged "Germany 1" and a Clash API controller on a
        // free port, protected by the secret.
        QVERIFY(QCoro::waitFor(engine.start(QStringLiteral("lib_win/pingconfigTEST.json"))).ok());
        const QString testUrl = target.baseUrl() + QStringLiteral("/");
        std::optional<int> delay;
        // The whole request is retried until a delay arrives, because the controller port opens
        // some time after start. A transport error or an empty answer both count as not yet ready.
        QVERIFY2(waitFor([&] {
                     const auto answer =
                         waitDelay(clashDelay(apiPort, QStringLiteral("Germany 1"), testUrl,
                                              QString::fromLatin1(secret)));
                     delay = answer.ok() ? answer.value() : std::nullopt;
                     return delay.has_value();
                 }),
                 qPrintable(chunks.join(QString())));
        QVERIFY(*delay >= 0 && *delay < 5000);
        // A recorded request shows the engine really fetched the URL, rather than answering
        // without reaching the target.
        QVERIFY(!target.requests().isEmpty());
        const auto wrongSecret = waitDelay(clashDelay(apiPort, QStringLiteral("Germany 1"), testUrl,
                                                      QStringLiteral("wrong-secret-000")));
        // A rejected secret is still a completed request (ok) carrying no delay, not a transport
        // error.
        QVERIFY2(wrongSecret.ok(), qPrintable(wrongSecret.error()));
        QCOMPARE(wrongSecret.value(), std::nullopt);
        // An unknown outbound tag is likewise ok with no delay.
        const auto nowhere = waitDelay(
            clashDelay(apiPort, QStringLiteral("Nowhere"), testUrl, QString::fromLatin1(secret)));
        QVERIFY2(nowhere.ok(), qPrintable(nowhere.error()));
        QCOMPARE(nowhere.value(), std::nullopt);
        engine.kill();
        // Cleared so that later slots do not inherit the test CA path.
        qunsetenv("SSL_CERT_FILE");
    }

    // The delay answer however the API frames it; an answer cut short is none, and is reported
    // as a failed request.
    void clashDelayFraming_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("contentLength");
        QTest::addColumn<bool>("chunked"); // "Transfer-Encoding: chunked", the body as sent
        QTest::addColumn<int>("pieceSize");
        QTest::addColumn<qint64>("abortAfter");
        QTest::addColumn<int>("expected"); // -1: no delay
        QTest::addColumn<bool>("transportError");
        const QByteArray plain = R"({"delay":42})";
        // The body is pre-framed: a 4-byte chunk `{"de`, an 8-byte chunk `lay":42}` whose size
        // line carries the extension ";x=y", and the terminating 0 chunk.
        const QByteArray chunks = "4\r\n{\"de\r\n8;x=y\r\nlay\":42}\r\n0\r\n\r\n";
        QTest::newRow("with its length")
            << plain << true << false << 0 << qint64(-1) << 42 << false;
        QTest::newRow("ended by the close")
            << plain << false << false << 0 << qint64(-1) << 42 << false;
        QTest::newRow("in pieces") << plain << true << false << 3 << qint64(-1) << 42 << false;
        QTest::newRow("chunked") << chunks << false << true << 0 << qint64(-1) << 42 << false;
        QTest::newRow("chunked, in pieces")
            << chunks << false << true << 5 << qint64(-1) << 42 << false;
        // The connection is dropped a few bytes in, so no complete JSON arrives. The expected
        // result is then a transport error rather than a missing delay.
        QTest::newRow("cut short") << plain << true << false << 0 << qint64(5) << -1 << true;
        QTest::newRow("chunked, cut short")
            << chunks << false << true << 0 << qint64(12) << -1 << true;
    }

    void clashDelayFraming() {
        QFETCH(QByteArray, body);
        QFETCH(bool, contentLength);
        QFETCH(bool, chunked);
        QFETCH(int, pieceSize);
        QFETCH(qint64, abortAfter);
        QFETCH(int, expected);
        QFETCH(bool, transportError);
        test::HttpTestServer api;
        // The handler captures the fetched row values by reference and returns the same response
        // for every request.
        api.setHandler([&](const test::HttpRequest&) {
            test::HttpResponse response;
            response.body = body;
            response.sendContentLength = contentLength;
            if (chunked)
                response.headers << std::pair{QByteArray("Transfer-Encoding"),
                                              QByteArray("chunked")};
            response.chunkSize = pieceSize;
            // When the body is split, the pieces go out 5 ms apart so that the client meets them
            // in separate reads.
            response.chunkIntervalMs = pieceSize > 0 ? 5 : 0;
            response.abortAfter = abortAfter;
            return response;
        });
        QVERIFY(api.listen());
        // The server answers the API call directly, so example.com is only a parameter and is
        // never contacted. The final argument is the request's time limit.
        const auto delay = waitDelay(clashDelay(api.port(), QStringLiteral("Germany 1"),
                                                QStringLiteral("http://example.com/"),
                                                QStringLiteral("Abcdefgh12345678"), 5000));
        // An error and a missing delay both fold to -1 here; the next line tells them apart.
        QCOMPARE(delay.ok() ? delay.value().value_or(-1) : -1, expected);
        QCOMPARE(!delay.ok(), transportError);
        // Exactly one request means the client did not retry after a cut or framed answer.
        QCOMPARE(api.requests().size(), 1);
    }
};

// Generates main with a QCoreApplication. The moc include is needed because Q_OBJECT is declared
// in this .cpp file.
QTEST_GUILESS_MAIN(TestEngineProcess)
#include "test_engine_process.moc"
