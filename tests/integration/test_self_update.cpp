// The self-update: downloads from local HTTPS hosts (with and without a length, broken, slow)
// and from a real OpenSSH server, the installer's signature check and its run. Installers are
// shell scripts made and signed here with a test publisher.
#include "ground/config.h"
#include "http_test_server.h"
#include "log_lines.h"
#include "platform/installer.h"
#include "recording_dialogs.h"
#include "ssh_test_server.h"
#include "states/new_version_dialog_state.h"
#include "test_ca.h"
#include "test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <thread>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString kFileName = QStringLiteral("WINDOWS_OrvikVPN_1.2.4_setup");

struct Publisher {
    QString certificate;
    QString key;
};

bool makePublisher(const QString& folder, const QString& name, Publisher& out) {
    out.certificate = folder + "/" + name + ".pem";
    out.key = folder + "/" + name + ".key";
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30", "-subj",
                              "/CN=" + name, "-keyout", out.key, "-out", out.certificate});
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

// An installer: records its arguments in the working directory, then ends as told.
QByteArray installerScript(int exitCode = 0, const QByteArray& errorOutput = {}) {
    QByteArray script = "#!/bin/sh\necho \"$@\" > installer_ran.txt\n";
    if (!errorOutput.isEmpty())
        script += "echo '" + errorOutput + "' >&2\n";
    script += "exit " + QByteArray::number(exitCode) + "\n";
    return script;
}

QByteArray sign(const QByteArray& payload, const Publisher& publisher) {
    QTemporaryDir dir;
    QFile in(dir.filePath("in"));
    in.open(QIODevice::WriteOnly);
    in.write(payload);
    in.close();
    QProcess script;
    script.start(QStringLiteral(ORVIK_SOURCE_DIR "/scripts/sign-installer.sh"),
                 {in.fileName(), publisher.certificate, publisher.key, dir.filePath("out")});
    if (!script.waitForFinished(30000) || script.exitCode() != 0)
        return {};
    QFile out(dir.filePath("out"));
    out.open(QIODevice::ReadOnly);
    return out.readAll();
}

// The installer's bytes without its signature tail, the DER signature, and the whole tail.
struct SignedParts {
    QByteArray payload;
    QByteArray signature;
};

SignedParts split(const QByteArray& signedFile) {
    const QByteArray trailer = signedFile.right(16);
    quint64 size = 0;
    for (int i = 0; i < 8; ++i)
        size = (size << 8) | static_cast<unsigned char>(trailer[i]);
    const qsizetype payload = signedFile.size() - 16 - static_cast<qsizetype>(size);
    return {signedFile.left(payload), signedFile.mid(payload, static_cast<qsizetype>(size))};
}

QByteArray trailerFor(quint64 signatureSize) {
    QByteArray trailer;
    for (int i = 7; i >= 0; --i)
        trailer += static_cast<char>((signatureSize >> (8 * i)) & 0xff);
    return trailer + "ORVIKSIG";
}

// Writes the installer where a download leaves it.
bool writeInstaller(const QByteArray& content) {
    QDir().mkpath(NewVersionDialogState::installerFolder());
    QFile out(NewVersionDialogState::installerPath());
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           out.write(content) == content.size();
}

bool installerRan() {
    return QFile::exists("installer_ran.txt");
}

QByteArray installerArguments() {
    QFile file("installer_ran.txt");
    file.open(QIODevice::ReadOnly);
    return file.readAll().trimmed();
}

HttpResponse serve(const QByteArray& body, int status = 200) {
    HttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

QStringList downloadLogLines() {
    QStringList lines;
    for (const QString& line : logMessages())
        if (line.startsWith("Download update from "))
            lines << line;
    return lines;
}

} // namespace

class TestSelfUpdate : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TestCa> ca_;
    QTemporaryDir keys_;
    Publisher publisher_;
    Publisher stranger_;
    QByteArray goodInstaller_;
    std::unique_ptr<SshTestServer> ssh_;
    QString sshSkipReason_;

    // The main link's host on 127.0.0.1 and the reserve host on "localhost".
    struct Hosts {
        HttpTestServer main;
        HttpTestServer reserve;
        QString link;
        explicit Hosts(const TestCa& ca) : main(&ca), reserve(&ca) {
            main.listen();
            reserve.listen();
            link = main.baseUrl() + "/releases/" + kFileName;
            Config::set("reserveDownloadHost",
                        reserve.baseUrl(QStringLiteral("localhost")).toStdString() + "/");
        }
    };

    void configureSftp(const QString& hostKey) {
        Config::set("sftpHost", "127.0.0.1");
        Config::set("sftpPort", ssh_->port());
        Config::set("sftpUser", ssh_->user().toStdString());
        Config::set("sftpPrivateKeyFile", ssh_->clientKeyFile().toStdString());
        Config::set("sftpHostKey", hostKey.toStdString());
        Config::set("sftpRemoteFolder", ssh_->filesFolder().toStdString());
    }

    void trustPublisher() {
        Config::set("updatePublisherCertificateFile", publisher_.certificate.toStdString());
    }

private slots:
    void initTestCase() {
        ca_ = std::make_unique<TestCa>();
        QVERIFY2(ca_->ok(), qPrintable(ca_->error()));
        QVERIFY(makePublisher(keys_.path(), "Orvik Test Publisher", publisher_));
        QVERIFY(makePublisher(keys_.path(), "Someone Else", stranger_));
        goodInstaller_ = sign(installerScript(), publisher_);
        QVERIFY(!goodInstaller_.isEmpty());
        ssh_ = std::make_unique<SshTestServer>();
        if (!ssh_->start(sshSkipReason_))
            ssh_.reset();
        else
            QVERIFY(ssh_->putFile(kFileName, goodInstaller_));
    }

    void init() { Log::reset(); }

    void installerFileName_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("name"); // null: none
        QTest::newRow("marker in the path") << "https://a.example/x/WINDOWS_OrvikVPN_2.0.exe"
                                            << "WINDOWS_OrvikVPN_2.0.exe";
        QTest::newRow("marker keeps what follows") << "https://a.example/WINDOWS_OrvikVPN.exe?v=2"
                                                   << "WINDOWS_OrvikVPN.exe?v=2";
        QTest::newRow("no marker") << "https://a.example/setup.exe" << QString();
        QTest::newRow("marker is case-sensitive")
            << "https://a.example/windows_orvikvpn.exe" << QString();
    }
    void installerFileName() {
        QFETCH(QString, link);
        QFETCH(QString, name);
        const auto found = NewVersionDialogState::installerFileName(link);
        QCOMPARE(found.has_value(), !name.isNull());
        if (found)
            QCOMPARE(*found, name);
    }

    void installerRun_data() {
        QTest::addColumn<QByteArray>("file"); // empty: no file
        QTest::addColumn<bool>("publisherConfigured");
        QTest::addColumn<bool>("ran");
        QTest::addColumn<QString>("error");
        QTest::newRow("signed by the publisher: runs silently")
            << QByteArray("signed") << true << true << QString();
        QTest::newRow("unsigned: refused") << QByteArray("unsigned") << true << false
                                           << "Error: the update was not run: the installer is "
                                              "not signed";
        QTest::newRow("altered after signing: refused")
            << QByteArray("altered") << true << false
            << "Error: the update was not run: the installer was changed after it was signed";
        QTest::newRow("signed by someone else: refused")
            << QByteArray("stranger") << true << false
            << "Error: the update was not run: the installer is not signed by the publisher";
        QTest::newRow("damaged signature: refused")
            << QByteArray("damaged") << true << false
            << "Error: the update was not run: the installer's signature is damaged";
        QTest::newRow("no publisher configured: refused")
            << QByteArray("signed") << false << false
            << "Error: the update was not run: no update publisher is configured";
        QTest::newRow("exit code 1603, which a Linux process reports as 67")
            << QByteArray("exit1603") << true << true << "Error: run update failed. Exit code: 67";
        QTest::newRow("error output")
            << QByteArray("stderr") << true << true << "Error: run update failed";
        QTest::newRow("missing") << QByteArray() << true << false << "Update file not found";
        // Bytes after the DER signature but inside its declared length are covered by nothing.
        QTest::newRow("signature padded inside its declared length: refused")
            << QByteArray("padded") << true << false
            << "Error: the update was not run: the installer's signature is damaged";
        QTest::newRow("a symbolic link to a signed installer: refused")
            << QByteArray("link") << true << false
            << "Error: the update was not run: the installer cannot be opened: Too many levels "
               "of symbolic links";
        // 4 GiB + n bytes, of which a 32-bit size keeps only the first n, and those are signed.
        QTest::newRow("over 4 GiB with only its first bytes signed: refused")
            << QByteArray("huge") << true << false
            << "Error: the update was not run: the installer was changed after it was signed";
    }
    void installerRun() {
        QFETCH(QByteArray, file);
        QFETCH(bool, publisherConfigured);
        QFETCH(bool, ran);
        QFETCH(QString, error);
        TestEnv env;
        if (publisherConfigured)
            trustPublisher();
        else
            Config::set("updatePublisherCertificateFile", "");
        QByteArray content;
        if (file == "signed")
            content = goodInstaller_;
        else if (file == "unsigned")
            content = installerScript();
        else if (file == "altered")
            content = QByteArray(goodInstaller_).replace("exit 0", "exit 1");
        else if (file == "stranger")
            content = sign(installerScript(), stranger_);
        else if (file == "damaged")
            content = goodInstaller_.left(40) + goodInstaller_.right(16);
        else if (file == "exit1603")
            content = sign(installerScript(1603), publisher_);
        else if (file == "stderr")
            content = sign(installerScript(0, "disk is full"), publisher_);
        else if (file == "padded") {
            const SignedParts parts = split(goodInstaller_);
            const QByteArray padding = "\necho padded > installer_ran.txt\n";
            content = parts.payload + parts.signature + padding +
                      trailerFor(parts.signature.size() + padding.size());
        }
        if (file == "link") {
            QVERIFY(QDir().mkpath(NewVersionDialogState::installerFolder()));
            QFile target("elsewhere.run");
            QVERIFY(target.open(QIODevice::WriteOnly));
            target.write(goodInstaller_);
            target.close();
            QVERIFY(QFile::link(QFileInfo(target).absoluteFilePath(),
                                NewVersionDialogState::installerPath()));
        } else if (file == "huge") {
            const SignedParts parts = split(goodInstaller_);
            QVERIFY(writeInstaller(parts.payload));
            QFile out(NewVersionDialogState::installerPath());
            QVERIFY(out.open(QIODevice::ReadWrite));
            const qint64 payloadSize = (qint64(1) << 32) + parts.payload.size();
            QVERIFY(out.resize(payloadSize)); // sparse: costs no disk
            QVERIFY(out.seek(payloadSize));
            out.write(parts.signature + trailerFor(parts.signature.size()));
        } else if (!file.isEmpty()) {
            QVERIFY(writeInstaller(content));
        }
        RecordingDialogs dialogs;
        NewVersionDialogState state(QStringLiteral("https://x.example/") + kFileName);
        QSignalSpy closing(&state, &NewVersionDialogState::closeRequested);
        QCoro::waitFor(state.runUpdate());
        QCOMPARE(installerRan(), ran);
        if (ran)
            QCOMPARE(installerArguments(), QByteArray("--silent"));
        QCOMPARE(dialogs.errors, error.isEmpty() ? QStringList{} : QStringList{error});
        QCOMPARE(closing.count(), error.isEmpty() ? 0 : 1);
        QCOMPARE(state.isShown(), error.isEmpty());
    }

    // Someone who can write the folder swaps the file between the check and the start, over
    // and over: the unsigned script never runs, since what is checked is what is started.
    void swappedInstallerIsNeverRun() {
        TestEnv env;
        trustPublisher();
        const QByteArray evil = "#!/bin/sh\necho swapped > evil_ran.txt\n";
        const QString folder = NewVersionDialogState::installerFolder();
        const QString path = NewVersionDialogState::installerPath();
        for (int round = 0; round < 5; ++round) {
            QVERIFY(writeInstaller(goodInstaller_));
            std::atomic<bool> stop{false};
            std::thread swapper([&] {
                const std::string good = (folder + "/good.tmp").toStdString();
                const std::string bad = (folder + "/bad.tmp").toStdString();
                const std::string target = path.toStdString();
                for (int i = 0; !stop; ++i) {
                    const bool swapIn = i % 2 == 0;
                    const std::string& source = swapIn ? bad : good;
                    FILE* file = std::fopen(source.c_str(), "wb");
                    if (!file)
                        continue;
                    const QByteArray& bytes = swapIn ? evil : goodInstaller_;
                    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), file);
                    std::fclose(file);
                    ::chmod(source.c_str(), 0755);
                    std::rename(source.c_str(), target.c_str());
                }
            });
            RecordingDialogs dialogs;
            NewVersionDialogState state(QStringLiteral("https://x.example/") + kFileName);
            QCoro::waitFor(state.runUpdate());
            stop = true;
            swapper.join();
            QVERIFY2(!QFile::exists("evil_ran.txt"), "the swapped-in script ran");
        }
    }

    // Another process of the same user writes an unsigned script into the installer file in
    // place, over and over, while it is checked and started: in no round does the unsigned
    // script run (what is checked is a copy nobody can change, and that copy is started).
    void installerWrittenInPlaceIsNeverRun() {
        TestEnv env;
        trustPublisher();
        QByteArray evil = "#!/bin/sh\necho unsigned > evil_ran.txt\nexit 0\n";
        evil +=
            QByteArray(std::max<qsizetype>(0, goodInstaller_.size() - evil.size() - 1), '#') + "\n";
        const QString folder = NewVersionDialogState::installerFolder();
        const QString path = NewVersionDialogState::installerPath();
        QTemporaryDir sources;
        QFile good(sources.filePath("good"));
        QFile bad(sources.filePath("bad"));
        QVERIFY(good.open(QIODevice::WriteOnly) && good.write(goodInstaller_) > 0);
        QVERIFY(bad.open(QIODevice::WriteOnly) && bad.write(evil) > 0);
        good.close();
        bad.close();
        int ran = 0;
        int refused = 0;
        int unsignedRuns = 0;
        for (int round = 0; round < 20; ++round) {
            QFile::remove("installer_ran.txt");
            QVERIFY(writeInstaller(goodInstaller_));
            QProcess writer;
            writer.start("sh", {"-c",
                                "while :; do "
                                "dd if=\"$1\" of=\"$3\" conv=notrunc status=none; "
                                "dd if=\"$2\" of=\"$3\" conv=notrunc status=none; done",
                                "writer", bad.fileName(), good.fileName(), path});
            QVERIFY(writer.waitForStarted(10000));
            RecordingDialogs dialogs;
            NewVersionDialogState state(QStringLiteral("https://x.example/") + kFileName);
            QCoro::waitFor(state.runUpdate());
            writer.kill();
            writer.waitForFinished(10000);
            unsignedRuns += QFile::remove("evil_ran.txt") ? 1 : 0;
            ran += installerRan() ? 1 : 0;
            refused += dialogs.errors.isEmpty() ? 0 : 1;
        }
        qInfo("signed installer ran in %d of 20 rounds, refused in %d", ran, refused);
        QCOMPARE(unsignedRuns, 0);
        QVERIFY(QFileInfo(folder).isDir());
    }

    // A link planted under the installer's name is replaced, never written through.
    void downloadDoesNotFollowAPlantedLink() {
        TestEnv env;
        ca_->trustInConfig();
        trustPublisher();
        Hosts hosts(*ca_);
        hosts.main.setHandler([&](const HttpRequest&) { return serve(goodInstaller_); });
        QFile victim("victim.txt");
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("keep me");
        victim.close();
        QVERIFY(QDir().mkpath(NewVersionDialogState::installerFolder()));
        QVERIFY(QFile::link(QFileInfo(victim).absoluteFilePath(),
                            NewVersionDialogState::installerPath()));
        QVERIFY(QFile::setPermissions(NewVersionDialogState::installerFolder(),
                                      QFileDevice::Permissions(0x7777)));
        RecordingDialogs dialogs;
        NewVersionDialogState state(hosts.link);
        QCoro::waitFor(state.downloadUpdate());
        QVERIFY2(dialogs.errors.isEmpty(), qPrintable(dialogs.errors.join("; ")));
        QVERIFY(installerRan());
        QVERIFY(victim.open(QIODevice::ReadOnly));
        QCOMPARE(victim.readAll(), QByteArray("keep me"));
        QVERIFY(!QFileInfo(NewVersionDialogState::installerPath()).isSymLink());
        // The folder was made private again before anything was written into it.
        QCOMPARE(QFileInfo(NewVersionDialogState::installerFolder()).permissions() & 0x0077,
                 QFileDevice::Permissions());
    }

    void httpsSources_data() {
        QTest::addColumn<QString>("main");    // ok, no-length, large, 404, broken
        QTest::addColumn<QString>("reserve"); // ok, 500, unused
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QStringList>("logPrefixes");
        const qint64 size = 0; // replaced by the installer's size below
        QTest::newRow("main link serves with a length") << "ok"
                                                        << "unused" << size << QStringList{};
        QTest::newRow("main link serves without a length")
            << "no-length"
            << "unused" << qint64(-1) << QStringList{};
        // Written a bounded step per turn of the event loop: every step, in order, and what
        // is left when the transfer ends.
        QTest::newRow("main link serves an installer of many steps")
            << "large"
            << "unused" << size << QStringList{};
        QTest::newRow("main link 404, reserve serves")
            << "404"
            << "ok" << size << QStringList{"Download update from main domain error: "};
        QTest::newRow("main link breaks mid-transfer, reserve serves")
            << "broken"
            << "ok" << size << QStringList{"Download update from main domain error: "};
        // A few bytes now and then, never silent for long: slower than the minimum rate over a
        // whole window, it goes on to the next source.
        QTest::newRow("main link trickles below the minimum rate, reserve serves")
            << "trickle"
            << "ok" << size
            << QStringList{"Download update from main domain error: the download was slower than "
                           "1024 bytes per second for 1 s"};
        // Slow but steady over several windows: no cap on the whole download ends it (a 45 MB
        // installer at 25 KB/s needs half an hour).
        QTest::newRow("main link slow but steady over many windows")
            << "steady"
            << "unused" << size << QStringList{};
    }
    void httpsSources() {
        QFETCH(QString, main);
        QFETCH(QString, reserve);
        QFETCH(qint64, total);
        QFETCH(QStringList, logPrefixes);
        TestEnv env;
        ca_->trustInConfig();
        trustPublisher();
        Hosts hosts(*ca_);
        const QByteArray body =
            main == "large"    ? sign(installerScript() + QByteArray(3'000'000, '#'), publisher_)
            : main == "steady" ? sign(installerScript() + QByteArray(100'000, '#'), publisher_)
                               : goodInstaller_;
        hosts.main.setHandler([&](const HttpRequest&) {
            if (main == "404")
                return serve("not here", 404);
            HttpResponse response = serve(body);
            if (main == "no-length")
                response.sendContentLength = false;
            if (main == "broken") {
                response.abortAfter = body.size() / 2;
                response.chunkSize = 64;
                response.chunkIntervalMs = 5;
            }
            if (main == "trickle") {
                response.chunkSize = 8;
                response.chunkIntervalMs = 100;
            }
            if (main == "steady") {
                response.chunkSize = 1024;
                response.chunkIntervalMs = 20;
            }
            return response;
        });
        if (main == "trickle") {
            Config::set("updateRateWindowMs", 1000);
            Config::set("updateMinBytesPerSecond", 1024);
        }
        if (main == "steady") {
            Config::set("updateRateWindowMs", 400);
            Config::set("updateMinBytesPerSecond", 512);
        }
        auto restoreRate = qScopeGuard([] {
            Config::set("updateRateWindowMs", 60000);
            Config::set("updateMinBytesPerSecond", 1024);
        });
        QElapsedTimer took;
        took.start();
        hosts.reserve.setHandler([&](const HttpRequest& request) {
            return request.target == "/" + kFileName.toUtf8() ? serve(body) : serve("unknown", 404);
        });
        RecordingDialogs dialogs;
        NewVersionDialogState state(hosts.link);
        QCOMPARE(state.downloadPercent(), 0);
        QList<int> percents;
        state.receivedBytes.listen(&state, [&] { percents << state.downloadPercent(); });
        QCoro::waitFor(state.downloadUpdate());

        QVERIFY(installerRan());
        QVERIFY(dialogs.errors.isEmpty());
        if (main == "steady") // it did span several windows
            QVERIFY2(took.elapsed() > 3 * 400, qPrintable(QString::number(took.elapsed())));
        QVERIFY(state.isShown()); // after an HTTPS download the dialog stays open
        QCOMPARE(state.receivedBytes.value(), qint64(body.size()));
        QCOMPARE(state.totalBytes, total == 0 ? qint64(body.size()) : total);
        QCOMPARE(state.downloadPercent(), total == -1 ? 0 : 100);
        QVERIFY(!percents.isEmpty());
        QVERIFY(std::is_sorted(percents.begin(), percents.end()));
        QCOMPARE(hosts.reserve.requests().size(), reserve == "unused" ? 0 : 1);
        const QStringList lines = downloadLogLines();
        QCOMPARE(lines.size(), logPrefixes.size());
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(lines[i].startsWith(logPrefixes[i]), qPrintable(lines[i]));
    }

    void reserveHostNameStaysOutOfTheLog() {
        TestEnv env;
        ca_->trustInConfig();
        Hosts hosts(*ca_);
        hosts.main.setHandler([](const HttpRequest&) { return serve("no", 404); });
        hosts.reserve.setHandler([](const HttpRequest&) { return serve("no", 500); });
        RecordingDialogs dialogs;
        NewVersionDialogState state(hosts.link);
        QCoro::waitFor(state.downloadUpdate()); // SFTP then fails on the closed port
        const QStringList lines = downloadLogLines();
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[1].startsWith("Download update from reserve domain error: "));
        QVERIFY2(lines[1].contains("reserve:") && !lines[1].contains("localhost"),
                 qPrintable(lines[1]));
        QVERIFY(!installerRan());
        QCOMPARE(dialogs.errors.size(), 1);
        QVERIFY(dialogs.errors[0].startsWith("Download update file error: "));
    }

    void linkWithoutMarkerGivesAnError() {
        TestEnv env;
        ca_->trustInConfig();
        Hosts hosts(*ca_);
        hosts.main.setHandler([](const HttpRequest&) { return serve("no", 404); });
        RecordingDialogs dialogs;
        NewVersionDialogState state(hosts.main.baseUrl() + "/setup.exe");
        QSignalSpy finished(&state, &NewVersionDialogState::finished);
        QCoro::waitFor(state.downloadUpdate());
        QCOMPARE(dialogs.errors, QStringList{"Download update error: the download link names no "
                                             "installer file"});
        QCOMPARE(hosts.reserve.requests().size(), 0);
        QVERIFY(!installerRan());
        QCOMPARE(finished.count(), 1);
    }

    void sftpSource_data() {
        QTest::addColumn<QString>("hostKey"); // right, wrong
        QTest::addColumn<QString>("remote");  // the file asked for
        QTest::addColumn<QString>("error");   // empty: the installer runs
        QTest::newRow("correct host key: downloads and runs") << "right" << kFileName << QString();
        QTest::newRow("wrong host key: refused")
            << "wrong" << kFileName
            << "Download update file error: the server's host key is not the configured one";
        QTest::newRow("missing file") << "right"
                                      << "WINDOWS_OrvikVPN_9.9_missing"
                                      << "Download update file error: No such file";
    }
    void sftpSource() {
        QFETCH(QString, hostKey);
        QFETCH(QString, remote);
        QFETCH(QString, error);
        if (!ssh_)
            QSKIP(qPrintable("OpenSSH server unavailable: " + sshSkipReason_));
        TestEnv env;
        ca_->trustInConfig();
        trustPublisher();
        configureSftp(hostKey == "right" ? ssh_->hostKey() : ssh_->otherHostKey());
        Hosts hosts(*ca_);
        hosts.main.setHandler([](const HttpRequest&) { return serve("no", 404); });
        hosts.reserve.setHandler([](const HttpRequest&) { return serve("no", 500); });
        RecordingDialogs dialogs;
        NewVersionDialogState state(hosts.main.baseUrl() + "/x/" + remote);
        QSignalSpy closing(&state, &NewVersionDialogState::closeRequested);
        QList<qint64> progress;
        state.receivedBytes.listen(&state, [&] { progress << state.receivedBytes.value(); });
        QCoro::waitFor(state.downloadUpdate());

        QCOMPARE(downloadLogLines().size(), 2);
        QCOMPARE(closing.count(), 1); // the dialog closes when the transfer ends, or on failure
        QCOMPARE(dialogs.errors, error.isEmpty() ? QStringList{} : QStringList{error});
        QCOMPARE(installerRan(), error.isEmpty());
        if (error.isEmpty()) {
            QCOMPARE(state.totalBytes, qint64(goodInstaller_.size()));
            QCOMPARE(progress.last(), qint64(goodInstaller_.size()));
            QCOMPARE(state.downloadPercent(), 100);
            QFile saved(NewVersionDialogState::installerPath());
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCOMPARE(saved.readAll(), goodInstaller_);
        }
        // The private key never reaches the log.
        QFile key(ssh_->clientKeyFile());
        QVERIFY(key.open(QIODevice::ReadOnly));
        const QString log = logText();
        for (const QByteArray& line : key.readAll().split('\n'))
            if (line.size() > 20)
                QVERIFY(!log.contains(QString::fromUtf8(line)));
    }

    void sftpLargeFileArrivesWhole() {
        if (!ssh_)
            QSKIP(qPrintable("OpenSSH server unavailable: " + sshSkipReason_));
        TestEnv env;
        trustPublisher();
        configureSftp(ssh_->hostKey());
        Config::set("sftpHost", "localhost"); // resolved first, each address tried in turn
        // Larger than the pieces in flight, and not a multiple of a piece.
        QByteArray padding;
        for (int i = 0; padding.size() < 3'000'000; ++i)
            padding += QByteArray::number(i) + ' ';
        const QByteArray installer = sign(installerScript() + "# " + padding + "\n", publisher_);
        QVERIFY(ssh_->putFile("WINDOWS_OrvikVPN_big", installer));
        RecordingDialogs dialogs;
        NewVersionDialogState state(QStringLiteral("https://127.0.0.1:9/WINDOWS_OrvikVPN_big"));
        QCoro::waitFor(state.downloadUpdateSFTP("WINDOWS_OrvikVPN_big"));
        QVERIFY2(dialogs.errors.isEmpty(), qPrintable(dialogs.errors.join("; ")));
        QFile saved(NewVersionDialogState::installerPath());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll() == installer);
        QVERIFY(installerRan());
    }

    void cancelDuringHttpsTransferStopsEverything() {
        TestEnv env;
        ca_->trustInConfig();
        trustPublisher();
        Hosts hosts(*ca_);
        const QByteArray body = goodInstaller_ + QByteArray(200'000, '#');
        hosts.main.setHandler([&](const HttpRequest&) {
            HttpResponse response = serve(body);
            response.chunkSize = 1024;
            response.chunkIntervalMs = 10;
            return response;
        });
        hosts.reserve.setHandler([&](const HttpRequest&) { return serve(goodInstaller_); });
        RecordingDialogs dialogs;
        NewVersionDialogState state(hosts.link);
        QSignalSpy closing(&state, &NewVersionDialogState::closeRequested);
        QSignalSpy finished(&state, &NewVersionDialogState::finished);
        state.receivedBytes.listen(&state, [&] {
            if (state.isShown())
                state.cancel();
        });
        QCoro::waitFor(state.downloadUpdate());
        QCOMPARE(closing.count(), 1);
        QCOMPARE(finished.count(), 1);
        QVERIFY(dialogs.errors.isEmpty()); // closes without a message
        QCOMPARE(hosts.reserve.requests().size(), 0);
        QVERIFY(!installerRan());
        QVERIFY(state.receivedBytes.value() < body.size());
    }

    void cancelDuringSftpTransferStopsEverything() {
        if (!ssh_)
            QSKIP(qPrintable("OpenSSH server unavailable: " + sshSkipReason_));
        TestEnv env;
        trustPublisher();
        configureSftp(ssh_->hostKey());
        const QByteArray installer =
            sign(installerScript() + QByteArray(2'000'000, '#'), publisher_);
        QVERIFY(ssh_->putFile("WINDOWS_OrvikVPN_slow", installer));
        RecordingDialogs dialogs;
        NewVersionDialogState state(QStringLiteral("https://127.0.0.1:9/WINDOWS_OrvikVPN_slow"));
        QSignalSpy finished(&state, &NewVersionDialogState::finished);
        state.receivedBytes.listen(&state, [&] {
            if (state.isShown())
                state.cancel();
        });
        QCoro::waitFor(state.downloadUpdate());
        QCOMPARE(finished.count(), 1);
        QVERIFY(dialogs.errors.isEmpty());
        QVERIFY(!installerRan());
        QVERIFY(state.receivedBytes.value() < installer.size());
    }

    // A click beside the dialog closes it; the download goes on and the installer runs. Its
    // failure is still shown, since the user asked for the update.
    void dismissedDialogStillRunsTheInstaller() {
        TestEnv env;
        ca_->trustInConfig();
        trustPublisher();
        Hosts hosts(*ca_);
        const QByteArray failing = sign(installerScript(3), publisher_);
        hosts.main.setHandler([&](const HttpRequest&) {
            HttpResponse response = serve(failing);
            response.chunkSize = 128;
            response.chunkIntervalMs = 5;
            return response;
        });
        RecordingDialogs dialogs;
        NewVersionDialogState state(hosts.link);
        QSignalSpy closing(&state, &NewVersionDialogState::closeRequested);
        state.receivedBytes.listen(&state, [&] { state.dismiss(); });
        QCoro::waitFor(state.downloadUpdate());
        QVERIFY(installerRan());
        QCOMPARE(closing.count(), 0);
        QCOMPARE(dialogs.errors, QStringList{"Error: run update failed. Exit code: 3"});
    }

    void deletingTheStateMidTransferStopsIt() {
        TestEnv env;
        ca_->trustInConfig();
        trustPublisher();
        Hosts hosts(*ca_);
        hosts.main.setHandler([&](const HttpRequest&) {
            HttpResponse response = serve(goodInstaller_ + QByteArray(100'000, '#'));
            response.chunkSize = 1024;
            response.chunkIntervalMs = 10;
            return response;
        });
        RecordingDialogs dialogs;
        auto* state = new NewVersionDialogState(hosts.link);
        auto chain = state->downloadUpdate();
        QTRY_VERIFY(state->receivedBytes.value() > 0);
        delete state;
        QCoro::waitFor(chain);
        QTest::qWait(100);
        QCOMPARE(hosts.reserve.requests().size(), 0);
        QVERIFY(!installerRan());
        QVERIFY(dialogs.errors.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSelfUpdate)
#include "test_self_update.moc"
