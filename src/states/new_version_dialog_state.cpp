/*
 * Owns an Updater for the dialog, forwards its finished signal, and turns its stopped signal into
 * a close request and error dialogs that depend on whether the dialog is still shown.
 */
#include "states/new_version_dialog_state.h"

#include "ground/dialogs.h"

namespace orvik {

NewVersionDialogState::NewVersionDialogState(QString link, QObject* parent)
    : QObject(parent), updater_(std::make_unique<Updater>(link)), windowsLink(std::move(link)),
      httpClient(updater_->httpClient), totalBytes(updater_->totalBytes),
      receivedBytes(updater_->receivedBytes) {
    connect(updater_.get(), &Updater::stopped, this, &NewVersionDialogState::onStopped);
    connect(updater_.get(), &Updater::finished, this, &NewVersionDialogState::finished);
}

NewVersionDialogState::~NewVersionDialogState() {
    // A transfer still under way ends here; the chain sees the cancellation and stops.
    updater_.reset();
}

// While shown, any stop closes the dialog and shows errorText if there is one; after dismiss(), a
// stop shows errorText only when always is set.
void NewVersionDialogState::onStopped(const std::optional<QString>& errorText, bool always) {
    if (shown_) {
        shown_ = false;
        emit closeRequested();
        if (errorText)
            dialogs().showErrorDialog(*errorText);
    } else if (always && errorText) {
        dialogs().showErrorDialog(*errorText);
    }
}

} // namespace orvik
