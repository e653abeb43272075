/*
 * Runs the QR pairing screen. A code is made once and drawn as QR modules by libqrencode.
 * newQrConnect registers it with the backend, then getQrConnect polls. Polling repeats on a 425
 * answer after pollInterval, while other failures close the screen with an error. Every step after
 * an await checks the ResumeGuard and shown_, which close() and closeWithError() clear, so a
 * closed or deleted screen does nothing more.
 */
#include "states/qr_adding_key_screen_state.h"

#include "backend/api.h"
#include "ground/coro.h"
#include "ground/dialogs.h"
#include "ground/log.h"
#include "keys/vpn_key.h"
#include "states/app_state.h"

#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <qrencode.h>
#include <stdexcept>

namespace orvik {
namespace {

// Both failures throw std::runtime_error, so getQrConnect's single catch logs them and closes the
// screen the same way.
QString readText(const nlohmann::ordered_json& object, const char* member) {
    const auto it = object.find(member);
    if (it == object.end())
        throw std::runtime_error(std::string("no member \"") + member + "\"");
    if (!it->is_string())
        throw std::runtime_error(std::string("member \"") + member + "\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

QrAddingKeyScreenState::QrAddingKeyScreenState(AppState& state, QObject* parent)
    : QObject(parent), appState(state), qrSecret(makePairingCode()), validator(&VpnKey::validate) {}

QString QrAddingKeyScreenState::makePairingCode() {
    QRandomGenerator* random = QRandomGenerator::system();
    const double first = random->generateDouble();
    const double second = random->generateDouble();
    const QString now = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    // Seventeen significant digits keep each double at full precision in the hashed text; the
    // 64-byte SHA-512 digest becomes 128 hex characters.
    const QString text = QString::number(first, 'g', 17) + now + QString::number(second, 'g', 17);
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha512).toHex());
}

QList<QList<bool>> QrAddingKeyScreenState::qrCodeModules(const QString& text) {
    QList<QList<bool>> rows;
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest version that fits, and the final 1 keeps case;
    // only bit 0 of each module byte marks a dark module, hence the & 1 below.
    QRcode* code = QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (!code)
        return rows;
    for (int y = 0; y < code->width; ++y) {
        QList<bool> row;
        row.reserve(code->width);
        for (int x = 0; x < code->width; ++x)
            row << ((code->data[y * code->width + x] & 1) != 0);
        rows << row;
    }
    QRcode_free(code);
    return rows;
}

void QrAddingKeyScreenState::close() {
    shown_ = false;
}

// Does nothing once the screen is closed, so a failure arriving after close() or after a key was
// added shows no dialog.
void QrAddingKeyScreenState::closeWithError(const QString& text) {
    if (!shown_)
        return;
    shown_ = false;
    emit closeRequested();
    dialogs().showErrorDialog(text);
}

QCoro::Task<> QrAddingKeyScreenState::newQrConnect() {
    const ResumeGuard guard(this);
    Api& api = *appState.api;
    const auto response = co_await api.newQrConnect(qrSecret);
    if (guard.gone() || !shown_)
        co_return;
    if (!response || response->statusCode != 200) {
        closeWithError(appState.localeCustom.text(QStringLiteral("newQrConnectError")));
        co_return;
    }
    co_await getQrConnect();
}

QCoro::Task<> QrAddingKeyScreenState::getQrConnect() {
    const ResumeGuard guard(this);
    // One poll at a time: the next starts after the previous answer and the pause.
    for (;;) {
        if (!shown_)
            co_return;
        Api& api = *appState.api;
        const auto response = co_await api.getQrConnect(qrSecret);
        if (guard.gone() || !shown_)
            co_return;
        // A 425 is treated as not ready yet: pause, then ask again, checking the guard because the
        // object may be deleted during the sleep.
        if (response && response->statusCode == 425) {
            co_await QCoro::sleepFor(pollInterval);
            if (guard.gone())
                co_return;
            continue;
        }
        if (!response || response->statusCode != 200) {
            closeWithError(appState.localeCustom.text(QStringLiteral("newQrConnectError")));
            co_return;
        }

        QString access;
        QString name;
        try {
            if (!response->data.is_object())
                throw std::runtime_error("the answer is not a JSON object");
            access = readText(response->data, "key_value");
            name = readText(response->data, "key_name");
        } catch (const std::exception& error) {
            Log::log(QStringLiteral("Getting qr-connect error: ") +
                     QString::fromUtf8(error.what()) + QStringLiteral("."));
            closeWithError(appState.localeCustom.text(QStringLiteral("newQrConnectError")));
            co_return;
        }

        // Copied so the awaited callable stays alive even if this object or its validator changes
        // during the await.
        const Validator validate = validator;
        const bool valid = co_await validate(access);
        if (!valid) {
            // The title only: the access string stays out of the log.
            Log::log(QStringLiteral("Invalid key: ") + name + QStringLiteral("."));
            if (!guard.gone())
                closeWithError(QStringLiteral("Invalid key"));
            co_return;
        }
        if (guard.gone() || !shown_)
            co_return;
        if (!VpnKey::checkIsOrvik(access)) {
            const std::optional<bool> answer = co_await dialogs().showAlienKeyDialog();
            if (guard.gone() || answer != true)
                co_return; // the screen stays open and asks no more
        }
        // Checked again because the screen may have been closed while the foreign-key question was
        // open.
        if (!shown_)
            co_return;
        appState.keys().append(std::make_shared<VpnKey>(access, name));
        appState.updateVpnKeys();
        shown_ = false;
        emit closeRequested();
        co_return;
    }
}

} // namespace orvik
