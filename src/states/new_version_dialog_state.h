// The new-version dialog's logic, without widgets: a view of the updater (backend/updater.h),
// which downloads the installer, checks its signature and runs it. The state adds what belongs
// to the dialog: whether it is shown, its closing, and which failures the user sees.
//
// Lifetime: the dialog may close (a click beside it) while the download goes on, so this object
// must not be owned by the dialog's widget; give it a longer-lived parent and delete it after
// finished(). Deleting it earlier stops the transfer like the "cancel" button.
#pragma once

#include "backend/updater.h"
#include "ground/observable.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace orvik {

class NewVersionDialogState : public QObject {
    Q_OBJECT
    // First, so that the views of its members below can be bound to it.
    std::unique_ptr<Updater> updater_;

public:
    // The installer's name on the reserve host and the SFTP server starts at this marker.
    static constexpr const char* kFileMarker = Updater::kFileMarker;

    // Failures go to the installed dialogs().
    explicit NewVersionDialogState(QString windowsLink, QObject* parent = nullptr);
    ~NewVersionDialogState() override;

    Updater& updater() { return *updater_; }

    const QString windowsLink;
    // Used for both HTTPS sources.
    QNetworkAccessManager* const httpClient;
    // Expected size of the download; -1 when the source does not tell it.
    qint64& totalBytes;
    Observable<qint64>& receivedBytes;

    bool isShown() const { return shown_; }
    // A click beside the dialog: it closes, and the download goes on.
    void dismiss() { shown_ = false; }
    // The dialog's close and "cancel" buttons: the transfer stops, the dialog closes without a
    // message, no further source is tried and nothing is run.
    void cancel() { updater_->cancel(); }

    // The whole chain: the link, the reserve host, then SFTP; then the installer.
    QCoro::Task<> downloadUpdate() { return updater_->downloadUpdate(); }
    QCoro::Task<bool> downloadUpdateHTTPS(QString address) {
        return updater_->downloadUpdateHTTPS(std::move(address));
    }
    QCoro::Task<> downloadUpdateSFTP(QString fileName) {
        return updater_->downloadUpdateSFTP(std::move(fileName));
    }
    QCoro::Task<> runUpdate() { return updater_->runUpdate(); }
    // Ends the transfer and closes the dialog, showing errorText while it is still shown.
    void candel(std::optional<QString> errorText = std::nullopt) {
        updater_->candel(std::move(errorText));
    }
    // 0..100; 0 while the total is not known.
    int downloadPercent() const { return updater_->downloadPercent(); }

    static QString installerFolder() { return Updater::installerFolder(); }
    static QString installerPath() { return Updater::installerPath(); }
    static std::optional<QString> installerFileName(const QString& link) {
        return Updater::installerFileName(link);
    }

signals:
    // The dialog is to close (candel while it is shown).
    void closeRequested();
    // The chain has ended, whichever way.
    void finished();

private:
    void onStopped(const std::optional<QString>& errorText, bool always);

    bool shown_ = true;
};

} // namespace orvik
