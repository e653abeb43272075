#include "backend/updater.h"

#include "backend/sftp_download.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "ground/log.h"
#include "ground/off_thread.h"
#include "platform/installer.h"

#ifndef _WIN32
#include <openssl/crypto.h>
#endif
#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QCoroProcess>
#include <QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>
#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvik {
namespace {

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// The size the answer announces; -1 when it announces none, or when the body is compressed
// (the count of received bytes is of the decoded body then).
qint64 expectedTotal(const QNetworkReply& reply) {
    const QByteArray encoding = reply.rawHeader("content-encoding").trimmed().toLower();
    if (encoding == "gzip" || encoding == "deflate" || encoding == "compress")
        return -1;
    if (!reply.hasRawHeader("content-length"))
        return -1;
    bool ok = false;
    const qint64 length = reply.rawHeader("content-length").trimmed().toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

// The most of the installer's body that one turn of the event loop writes.
constexpr qint64 kDownloadStepBytes = 256 * 1024;

// Where the body of an HTTPS source goes.
struct InstallerSink {
    std::unique_ptr<QFile> file;
    QString failure;
    qint64 received = 0;
    bool stepQueued = false;
};

bool isSuccessStatus(int status) {
    return status >= 200 && status <= 299;
}

// The accepted thumbprints of the publisher's signing certificate: one, or several while the
// publisher renews its certificate, as a list or in one text with commas or semicolons between.
std::vector<std::string> acceptedThumbprints() {
    const nlohmann::json& value = Config::value("updatePublisherCertificateSha256");
    std::vector<std::string> accepted;
    const auto add = [&accepted](const nlohmann::json& item) {
        if (!item.is_string()) {
            // Kept, so that the check refuses the setting instead of quietly narrowing it.
            accepted.push_back(item.dump());
            return;
        }
        for (std::string& thumbprint : platform::splitThumbprints(item.get<std::string>()))
            accepted.push_back(std::move(thumbprint));
    };
    if (value.is_array())
        for (const nlohmann::json& item : value)
            add(item);
    else if (!value.is_null())
        add(value);
    return accepted;
}

// The installer held and its signature checked.
struct CheckedInstaller {
    std::shared_ptr<platform::HeldInstaller> held;
    bool valid = false;
    std::string why;
};

// Holds the installer and checks its signature: values in, values out, so that it can run
// beside the event loop (the revocation check goes online and can take seconds).
CheckedInstaller holdAndVerify(const std::filesystem::path& path,
                               const platform::UpdatePublisher& publisher) {
    CheckedInstaller checked;
    checked.held = platform::HeldInstaller::hold(path, checked.why);
    checked.valid =
        checked.held && platform::verifyInstallerSignature(*checked.held, publisher, checked.why);
    return checked;
}

#ifndef Q_OS_WIN
// The owner may run the open installer (a file written by hand may lack the bit).
bool makeExecutable(int fd, std::string& why) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 ||
        ((info.st_mode & S_IXUSR) == 0 && ::fchmod(fd, (info.st_mode & 07777) | S_IXUSR) != 0)) {
        why = std::string("the installer cannot be made executable: ") + std::strerror(errno);
        return false;
    }
    return true;
}
#endif

// Saves the body of an HTTPS source, at most one step's worth in one turn of the event loop.
// The network thread hands the body over in pieces of whatever size, and a burst of them all
// arrives in one turn: an arrival only queues a step, and each step queues the next while data
// waits, so no turn writes more than one step (the data waits in the reply meanwhile). A child
// of the reply, so it goes with it (and the reply with the updater's network client).
class BodySaver : public QObject {
public:
    BodySaver(QNetworkReply& reply, Updater& updater, std::shared_ptr<InstallerSink> sink,
              qint64 maxBytes)
        : QObject(&reply), reply_(reply), updater_(updater), sink_(std::move(sink)),
          maxBytes_(maxBytes) {
        connect(&reply_, &QNetworkReply::readyRead, this, &BodySaver::queueStep);
    }

    void step() {
        const int status = reply_.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!isSuccessStatus(status))
            return; // an error answer's body is not the installer
        if (!sink_->failure.isEmpty() || reply_.bytesAvailable() <= 0)
            return;
        if (!sink_->file) {
            Result<std::unique_ptr<QFile>> opened = Updater::openInstallerForWriting();
            if (!opened.ok()) {
                sink_->failure = opened.error();
                reply_.abort();
                return;
            }
            sink_->file = std::move(opened).value();
        }
        if (sink_->received + reply_.bytesAvailable() > maxBytes_) {
            sink_->failure = QStringLiteral("the installer is larger than %1 bytes").arg(maxBytes_);
            reply_.abort();
            return;
        }
        const QByteArray data = reply_.read(kDownloadStepBytes);
        if (sink_->file->write(data) != data.size()) {
            sink_->failure = QStringLiteral("cannot write ") + sink_->file->fileName() +
                             QStringLiteral(": ") + sink_->file->errorString();
            reply_.abort();
            return;
        }
        sink_->received += data.size();
        updater_.totalBytes = expectedTotal(reply_);
        updater_.receivedBytes.set(sink_->received);
        if (reply_.bytesAvailable() > 0)
            queueStep();
    }

private:
    void queueStep() {
        if (sink_->stepQueued)
            return;
        sink_->stepQueued = true;
        QTimer::singleShot(0, this, [this] {
            sink_->stepQueued = false;
            step();
        });
    }

    QNetworkReply& reply_;
    Updater& updater_;
    std::shared_ptr<InstallerSink> sink_;
    qint64 maxBytes_;
};

} // namespace

Updater::Updater(QString installerLink, QObject* parent)
    : QObject(parent), link(std::move(installerLink)), httpClient(new QNetworkAccessManager(this)) {
}

Updater::~Updater() {
    // A transfer still under way ends here; the chain sees the cancellation and stops.
    destroying_ = true;
    cancelled_ = true;
    candel();
}

QString Updater::installerFolder() {
#ifdef Q_OS_WIN
    return QDir::current().absolutePath();
#else
    return QDir::current().absoluteFilePath(QStringLiteral("update"));
#endif
}

QString Updater::installerPath() {
    return installerFolder() + QLatin1Char('/') + QString::fromUtf8(platform::kInstallerFileName);
}

Result<std::unique_ptr<QFile>> Updater::openInstallerForWriting() {
    using Opened = Result<std::unique_ptr<QFile>>;
    auto file = std::make_unique<QFile>(installerPath());
#ifdef Q_OS_WIN
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
        return Opened::failure(QStringLiteral("cannot write ") + file->fileName() +
                               QStringLiteral(": ") + file->errorString());
#else
    // A fresh file in a folder only this user can write; no symbolic link is followed.
    std::string why;
    const int fd =
        platform::createInstallerFile(QFile::encodeName(installerFolder()).toStdString(), why);
    if (fd < 0 || !file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        return Opened::failure(QStringLiteral("cannot write ") + file->fileName() +
                               QStringLiteral(": ") +
                               (fd < 0 ? QString::fromStdString(why) : file->errorString()));
    }
#endif
    return Opened(std::move(file));
}

std::optional<QString> Updater::installerFileName(const QString& link) {
    const qsizetype at = link.indexOf(QLatin1String(kFileMarker));
    if (at < 0)
        return std::nullopt;
    return link.mid(at);
}

int Updater::downloadPercent() const {
    if (totalBytes <= 0)
        return 0;
    const qint64 percent = receivedBytes.value() * 100 / totalBytes;
    return static_cast<int>(std::clamp<qint64>(percent, 0, 100));
}

void Updater::cancel() {
    cancelled_ = true;
    candel();
}

void Updater::candel(std::optional<QString> errorText, bool always) {
    httpClosed_ = true;
    if (sftp_) {
        // Later, so that a step of it running now ends its turn first.
        sftp_->close();
        sftp_->deleteLater();
        sftp_ = nullptr;
        ++sftpRun_;
    }
    if (localFile_) {
        if (!localFile_->flush())
            errorText = QStringLiteral("Close local file error");
        localFile_->close();
        localFile_.reset();
    }
    if (!destroying_)
        emit stopped(errorText, always);
    // Last: aborting resumes the waiting transfer at once, which may end the chain.
    if (QNetworkReply* reply = currentReply_.data()) {
        currentReply_.clear();
        reply->abort();
    }
}

void Updater::failRun(const QString& text) {
    candel(text, true);
}

void Updater::logHttpsFailure(const QString& address, const QString& failure) const {
    QString text = failure;
    const QString reserveHost = QUrl(Config::string("reserveDownloadHost")).host();
    if (!reserveHost.isEmpty())
        text.replace(reserveHost, QStringLiteral("reserve"));
    Log::log(QStringLiteral("Download update from ") +
             (address == link ? QStringLiteral("main") : QStringLiteral("reserve")) +
             QStringLiteral(" domain error: ") + text);
}

QCoro::Task<> Updater::downloadUpdate() {
    const ResumeGuard guard(this);
    const auto end = [this, &guard] {
        if (!guard.gone() && !destroying_)
            emit finished();
    };
    if (cancelled_) {
        end();
        co_return;
    }
    bool saved = co_await downloadUpdateHTTPS(link);
    if (guard.gone() || cancelled_) {
        end();
        co_return;
    }
    if (saved) {
        co_await runUpdate();
        end();
        co_return;
    }

    const auto fileName = installerFileName(link);
    if (!fileName) {
        const QString text = QStringLiteral("Download update error: the download link names no "
                                            "installer file");
        Log::log(text);
        candel(text);
        end();
        co_return;
    }
    saved = co_await downloadUpdateHTTPS(Config::string("reserveDownloadHost") + *fileName);
    if (guard.gone() || cancelled_) {
        end();
        co_return;
    }
    if (saved) {
        co_await runUpdate();
        end();
        co_return;
    }
    co_await downloadUpdateSFTP(*fileName);
    end();
}

QCoro::Task<bool> Updater::downloadUpdateHTTPS(QString address) {
    const ResumeGuard guard(this);
    if (httpClosed_) {
        logHttpsFailure(address, QStringLiteral("the download was stopped"));
        co_return false;
    }
    QNetworkRequest request{QUrl(address)};
    // A host that goes silent ends this source; the size of what is saved is bounded.
    const int silenceMs = Config::integer("updateTimeoutMs", 30000);
    if (silenceMs > 0)
        request.setTransferTimeout(silenceMs);
    const qint64 maxBytes = Config::integer("updateMaxBytes", 1 << 30);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(httpClient->get(request));
    currentReply_ = reply.get();
    QNetworkReply* raw = reply.get();
    auto sink = std::make_shared<InstallerSink>();
    auto* saver = new BodySaver(*raw, *this, sink, maxBytes);
    // A host that keeps trickling its answer never goes silent: a download slower than the
    // configured rate over a whole window goes on to the next source. A slow but steady one
    // (a large installer on a poor line) takes as long as it needs.
    const qint64 minRate = Config::integer("updateMinBytesPerSecond", 1024);
    const int windowMs = Config::integer("updateRateWindowMs", 60000);
    QTimer rateWindow;
    auto receivedAtWindowStart = std::make_shared<qint64>(0);
    connect(&rateWindow, &QTimer::timeout, raw,
            [sink, raw, receivedAtWindowStart, minRate, windowMs] {
                const qint64 inWindow = sink->received - *receivedAtWindowStart;
                *receivedAtWindowStart = sink->received;
                if (inWindow >= minRate * windowMs / 1000)
                    return;
                if (sink->failure.isEmpty())
                    sink->failure =
                        QStringLiteral("the download was slower than %1 bytes per second for %2 s")
                            .arg(minRate)
                            .arg(windowMs / 1000.0);
                raw->abort();
            });
    if (minRate > 0 && windowMs > 0)
        rateWindow.start(windowMs);
    co_await raw;
    rateWindow.stop();
    if (!guard.gone() && currentReply_ == raw)
        currentReply_.clear();
    const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // What the last steps left in the reply's buffer.
    while (!guard.gone() && raw->error() == QNetworkReply::NoError && isSuccessStatus(status) &&
           sink->failure.isEmpty() && raw->bytesAvailable() > 0) {
        saver->step();
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    std::unique_ptr<QFile>& file = sink->file;
    QString& writeFailure = sink->failure;
    bool saved =
        writeFailure.isEmpty() && raw->error() == QNetworkReply::NoError && isSuccessStatus(status);
    // An empty installer still replaces an old file.
    if (saved && !file) {
        Result<std::unique_ptr<QFile>> opened = openInstallerForWriting();
        if (opened.ok()) {
            file = std::move(opened).value();
        } else {
            writeFailure = opened.error();
            saved = false;
        }
    }
    if (file && !file->flush() && saved) {
        writeFailure = QStringLiteral("cannot write ") + file->fileName() + QStringLiteral(": ") +
                       file->errorString();
        saved = false;
    }
    if (file)
        file->close();
    if (guard.gone())
        co_return false;
    if (saved)
        co_return true;
    QString failure = writeFailure;
    if (failure.isEmpty())
        failure = raw->error() != QNetworkReply::NoError
                      ? raw->errorString()
                      : QStringLiteral("the server answered with status %1").arg(status);
    logHttpsFailure(address, failure);
    co_return false;
}

QCoro::Task<> Updater::downloadUpdateSFTP(QString fileName) {
    // Every drop of the connection (candel: a button, a deletion) starts another run, and the
    // chain ends at its next step without running anything.
    if (sftp_) {
        sftp_->close();
        sftp_->deleteLater();
    }
    auto* sftp = new SftpDownload(this);
    sftp_ = sftp;
    ++sftpRun_;
    const ResumeGuard guard(this, &sftpRun_);
    const QString prefix = QStringLiteral("Download update file error: ");

    Result<std::unique_ptr<QFile>> opened = openInstallerForWriting();
    if (!opened.ok()) {
        candel(prefix + opened.error());
        co_return;
    }
    localFile_ = std::move(opened).value();

    SftpDownload::Settings settings;
    settings.host = Config::string("sftpHost");
    settings.port = Config::integer("sftpPort", 22);
    settings.user = Config::string("sftpUser");
    settings.privateKeyFile = Config::string("sftpPrivateKeyFile");
    settings.hostKey = Config::string("sftpHostKey");
    settings.idleLimit = std::chrono::milliseconds(Config::integer("sftpIdleTimeoutMs", 30000));
    settings.maxBytes = Config::integer("updateMaxBytes", 1 << 30);
    const QString remotePath = Config::string("sftpRemoteFolder") + fileName;

    const Result<> connected = co_await sftp->connect(settings);
    if (guard.gone())
        co_return;
    if (!connected.ok()) {
        candel(prefix + connected.error());
        co_return;
    }
    const Result<qint64> size = co_await sftp->open(remotePath);
    if (guard.gone())
        co_return;
    if (!size.ok()) {
        candel(prefix + size.error());
        co_return;
    }
    if (size.value() >= 0)
        totalBytes = size.value();

    qint64 received = 0;
    const Result<> read = co_await sftp->readAll([this, &received](const QByteArray& chunk) {
        if (!localFile_ || localFile_->write(chunk) != chunk.size())
            return false;
        received += chunk.size();
        receivedBytes.set(received);
        return true;
    });
    if (guard.gone())
        co_return;
    if (!read.ok()) {
        candel(prefix + read.error());
        co_return;
    }
    co_await sftp->finish();
    if (guard.gone())
        co_return;
    candel(); // closes the file, the connection and the dialog
    co_await runUpdate();
}

QCoro::Task<> Updater::runUpdate() {
    const ResumeGuard guard(this);
    const QString path = installerPath();
    if (!QFileInfo::exists(path)) {
        failRun(QStringLiteral("Update file not found"));
        co_return;
    }
    // Downloaded code runs only with its publisher's valid signature. The file stays held from
    // the check until the installer has started, so the one started is the one checked.
    platform::UpdatePublisher publisher{
        acceptedThumbprints(), Config::string("updatePublisherCertificateFile").toStdString()};
#ifndef Q_OS_WIN
    // An installed client checks against the publisher installed with it, unless told otherwise.
    if (publisher.certificateFile.empty())
        publisher.certificateFile = platform::installedPublisherCertificate();
#endif
    // The path in the system's own form (UTF-16 on Windows): a profile folder with Cyrillic
    // letters in its name is held as it is.
    const std::filesystem::path nativePath(path.toStdU16String());
    // Beside the loop: a check with online revocation can take seconds. (The call is made before
    // the co_await: GCC 12 frees temporaries of a co_await expression twice.)
    std::function<CheckedInstaller()> check = [nativePath, publisher] {
        CheckedInstaller checked = holdAndVerify(nativePath, publisher);
#ifndef _WIN32
        // The check's OpenSSL state of this pool thread goes now, not at the thread's exit,
        // which may come after the process has taken stock of its memory.
        OPENSSL_thread_stop();
#endif
        return checked;
    };
    auto checking = offThread<CheckedInstaller>(std::move(check));
    CheckedInstaller checked = co_await std::move(checking);
    if (guard.gone())
        co_return;
    std::shared_ptr<platform::HeldInstaller> held = std::move(checked.held);
    bool valid = checked.valid;
    std::string why = std::move(checked.why);
    QProcess process;
    QStringList arguments;
    for (const std::string& argument : platform::kInstallerArguments)
        arguments << QString::fromStdString(argument);
    process.setArguments(arguments);
#ifdef Q_OS_WIN
    process.setProgram(path);
#else
    // Linux cannot lock the path: the child starts the held file itself, through its own copy
    // of the descriptor (kept across exec, so that a script's interpreter can open it too).
    const int fd = held ? static_cast<int>(held->handle()) : -1;
    valid = valid && makeExecutable(fd, why);
    process.setProgram(QStringLiteral("/proc/self/fd/%1").arg(fd));
    process.setChildProcessModifier([fd] { ::fcntl(fd, F_SETFD, 0); });
#endif
    if (!valid) {
        const QString reason = QString::fromStdString(why);
        Log::log(QStringLiteral("Update signature check failed: ") + reason);
        failRun(QStringLiteral("Error: the update was not run: ") + reason);
        co_return;
    }
#ifndef Q_OS_WIN
    if (platform::installThroughHelper()) {
        // Not root: the privileged helper checks the signature again itself and installs.
        std::function<std::string()> hand = [held] {
            std::string failure;
            if (!platform::runThroughHelper(*held, failure) && failure.empty())
                failure = "unknown error";
            return failure;
        };
        auto handing = offThread<std::string>(std::move(hand));
        const std::string failure = co_await std::move(handing);
        if (guard.gone())
            co_return;
        if (!failure.empty()) {
            Log::log(QStringLiteral("Update through the helper failed: ") +
                     QString::fromStdString(failure));
            failRun(QStringLiteral("Error: run update failed: ") + QString::fromStdString(failure));
        }
        co_return;
    }
#endif
    const bool started = co_await qCoro(process).start();
    held.reset();
    if (guard.gone())
        co_return;
    if (!started) {
        failRun(QStringLiteral("Run update unknown error: ") + process.errorString());
        co_return;
    }
    co_await qCoro(process).waitForFinished(-1);
    if (guard.gone())
        co_return;
    const QByteArray errorOutput = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit)
        failRun(QStringLiteral("Run update unknown error: ") + process.errorString());
    else if (process.exitCode() != 0)
        failRun(QStringLiteral("Error: run update failed. Exit code: ") +
                QString::number(process.exitCode()));
    else if (!errorOutput.isEmpty())
        failRun(QStringLiteral("Error: run update failed"));
}

} // namespace orvik
