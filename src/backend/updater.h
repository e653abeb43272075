// The self-update: the download of the installer from the backend's link, the reserve host or
// the SFTP server, its signature check and its silent run (on Linux, when the client is not
// root, through the privileged helper), with observable progress. The new-version dialog's state
// is a view of it.
//
// Lifetime: deleting it stops the transfer like cancel(); a step under way ends at its next
// resume without running anything.
#pragma once

#include "ground/observable.h"
#include "ground/result.h"

#include <QCoroTask>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace orvik {

class SftpDownload;

class Updater : public QObject {
    Q_OBJECT
public:
    // The installer's name on the reserve host and the SFTP server starts at this marker.
    static constexpr const char* kFileMarker = "WINDOWS_OrvikVPN";

    explicit Updater(QString link, QObject* parent = nullptr);
    ~Updater() override;

    // The backend's download link of the new version.
    const QString link;
    // Used for both HTTPS sources.
    QNetworkAccessManager* const httpClient;
    // Expected size of the download; -1 when the source does not tell it.
    qint64 totalBytes = 0;
    Observable<qint64> receivedBytes{0};

    // The transfer stops, no further source is tried and nothing is run.
    void cancel();

    // The whole chain: the link, the reserve host, then SFTP; then the installer.
    QCoro::Task<> downloadUpdate();
    QCoro::Task<bool> downloadUpdateHTTPS(QString address);
    QCoro::Task<> downloadUpdateSFTP(QString fileName);
    QCoro::Task<> runUpdate();
    // Ends the transfer (closes the local file and the connections) and tells stopped().
    void candel(std::optional<QString> errorText = std::nullopt, bool always = false);
    // 0..100; 0 while the total is not known.
    int downloadPercent() const;

    // The folder the installer is downloaded to: on Linux "update" in the working directory,
    // private to this user; on Windows the working directory.
    static QString installerFolder();
    // The installer in that folder.
    static QString installerPath();
    // The tail of link from the marker on; none when the link lacks the marker.
    static std::optional<QString> installerFileName(const QString& link);
    // A fresh installer file, open for writing.
    static Result<std::unique_ptr<QFile>> openInstallerForWriting();

signals:
    // The transfer has ended early or the download is complete (candel): the dialog closes,
    // showing errorText while it is shown. always: the text reaches the user even when the
    // dialog has already closed (a failure of the installer the user asked for).
    void stopped(const std::optional<QString>& errorText, bool always);
    // The chain has ended, whichever way.
    void finished();

private:
    void failRun(const QString& text);
    void logHttpsFailure(const QString& address, const QString& failure) const;

    bool cancelled_ = false;
    bool httpClosed_ = false;
    bool destroying_ = false;
    QPointer<QNetworkReply> currentReply_;
    // The SFTP connection under way; each new one, and each drop, starts another run.
    SftpDownload* sftp_ = nullptr;
    int sftpRun_ = 0;
    std::unique_ptr<QFile> localFile_;
};

} // namespace orvik
