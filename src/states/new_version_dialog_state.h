// The new-version dialog's logic, without widgets: the download of the installer from the
// backend's link, the reserve host or the SFTP server, its signature check and its silent run,
// with observable progress.
//
// Lifetime: the dialog may close (a click beside it) while the download goes on, so this object
// must not be owned by the dialog's widget; give it a longer-lived parent and delete it after
// finished(). Deleting it earlier stops the transfer like the "cancel" button.
#pragma once

#include "ground/observable.h"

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

class NewVersionDialogState : public QObject {
    Q_OBJECT
public:
    // The installer's name on the reserve host and the SFTP server starts at this marker.
    static constexpr const char* kFileMarker = "WINDOWS_OrvikVPN";

    // Failures go to the installed dialogs().
    explicit NewVersionDialogState(QString windowsLink, QObject* parent = nullptr);
    ~NewVersionDialogState() override;

    const QString windowsLink;
    // Used for both HTTPS sources.
    QNetworkAccessManager* httpClient;
    // Expected size of the download; -1 when the source does not tell it.
    qint64 totalBytes = 0;
    Observable<qint64> receivedBytes{0};

    bool isShown() const { return shown_; }
    // A click beside the dialog: it closes, and the download goes on.
    void dismiss();
    // The dialog's close and "cancel" buttons: the transfer stops, the dialog closes without a
    // message, no further source is tried and nothing is run.
    void cancel();

    // The whole chain: the link, the reserve host, then SFTP; then the installer.
    QCoro::Task<> downloadUpdate();
    QCoro::Task<bool> downloadUpdateHTTPS(QString address);
    QCoro::Task<> downloadUpdateSFTP(QString fileName);
    QCoro::Task<> runUpdate();
    // Ends the transfer and closes the dialog, showing errorText while it is still shown.
    void candel(std::optional<QString> errorText = std::nullopt);
    // 0..100; 0 while the total is not known.
    int downloadPercent() const;

    // The installer in the working directory.
    static QString installerPath();
    // The tail of link from the marker on; none when the link lacks the marker.
    static std::optional<QString> installerFileName(const QString& link);

signals:
    // The dialog is to close (candel while it is shown).
    void closeRequested();
    // The chain has ended, whichever way.
    void finished();

private:
    // Failures of the installer itself reach the user even when the dialog has already closed
    // (after an SFTP download, or a click beside it): the user asked for the update.
    void failRun(const QString& text);
    void logHttpsFailure(const QString& address, const QString& failure) const;

    bool shown_ = true;
    bool cancelled_ = false;
    bool httpClosed_ = false;
    bool destroying_ = false;
    QPointer<QNetworkReply> currentReply_;
    std::shared_ptr<SftpDownload> sftp_;
    std::unique_ptr<QFile> localFile_;
};

} // namespace orvik
