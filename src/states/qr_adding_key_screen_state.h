// The QR screen's logic, without widgets: a one-time pairing code registered with the backend,
// then polled every 2 seconds until the phone has handed a key over; the key is validated,
// confirmed when it is not the service's own, and added to the key list.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

namespace orvik {

class AppState;

class QrAddingKeyScreenState : public QObject {
    Q_OBJECT
public:
    using Validator = std::function<QCoro::Task<bool>(QString)>;

    // appState must outlive this object. Deleting it is closing the screen. Failures and the
    // foreign-key question go to the installed dialogs().
    explicit QrAddingKeyScreenState(AppState& appState, QObject* parent = nullptr);

    AppState& appState;
    // 128 lowercase hexadecimal characters, made once for the life of the screen.
    const QString qrSecret;
    // Tells whether a received access string gives a usable key; VpnKey::validate by default.
    Validator validator;
    std::chrono::milliseconds pollInterval{2000};

    bool isShown() const { return shown_; }
    // The close button: the screen closes and polling ends.
    void close();

    // After the first frame: registers the code, then polls.
    QCoro::Task<> newQrConnect();
    QCoro::Task<> getQrConnect();

    // SHA-512 of two random numbers and the local time, as lowercase hexadecimal.
    static QString makePairingCode();
    // The QR code of text at error-correction level L in the smallest version that holds it:
    // rows of modules, true for a dark one (no quiet margin). Empty when it cannot be made.
    static QList<QList<bool>> qrCodeModules(const QString& text);

signals:
    // The screen is to close (a key was added, or a failure).
    void closeRequested();

private:
    void closeWithError(const QString& text);

    bool shown_ = true;
};

} // namespace orvik
