/*
 * Keeps the state of the key page for adding or editing one key, and the page's widgets read that
 * state after each changed() signal. Opening the page for editing, typing in the access field and
 * pasting each start validateVpnKey() without waiting for it. Only the run whose noted text still
 * matches the field writes isValid and isValidating. saveVpnKey() builds a copy of the key list
 * with the change and stores it, and it requests the close only when the list was written. Removal
 * asks about a connected key, then waits for the delete confirmation, whose answer calls
 * deleteKey().
 */
#include "states/key_page_new_state.h"

#include "ground/coro.h"
#include "ground/dialogs.h"
#include "states/app_state.h"

namespace orvik {
namespace {

constexpr quint32 kHintGrey = 0xFF7E7E7E;
constexpr quint32 kRequiredRed = 0xFFFF0000;
constexpr quint32 kValidGreen = 0xFF00BC4B;
constexpr quint32 kTransparent = 0x00000000;
const QString kRequired = QStringLiteral("*required");

} // namespace

// Both hints start as the localized field labels in grey; saveVpnKey() turns them into the red
// "*required" mark.
KeyPageNewState::KeyPageNewState(AppState& state, std::shared_ptr<VpnKey> key, QObject* parent)
    : QObject(parent), appState(state), vpnKey(std::move(key)),
      hintKeyNameText(state.localeCustom.text(QStringLiteral("keyTitle"))),
      hintKeyNameColor(kHintGrey), hintKeyText(state.localeCustom.text(QStringLiteral("key"))),
      hintKeyColor(kHintGrey) {}

QString KeyPageNewState::defaultTitle() const {
    return appState.localeCustom.text(QStringLiteral("myVpnKey"));
}

void KeyPageNewState::opened() {
    if (isAdding()) {
        title = defaultTitle();
        emit changed();
        return;
    }
    // A stored title longer than kTitleMaxLength is cut: a 300-character title keeps its first 256
    // characters.
    title = vpnKey->title.left(kTitleMaxLength);
    access = vpnKey->access;
    emit changed();
    fireAndForget(validateVpnKey(), "the key validation");
}

// An empty title leaves the hint as it is, so a "*required" mark stays until text is typed or the
// field gains focus.
void KeyPageNewState::setTitle(const QString& text) {
    title = text.left(kTitleMaxLength);
    if (!title.isEmpty()) {
        hintKeyNameText = appState.localeCustom.text(QStringLiteral("keyTitle"));
        hintKeyNameColor = kHintGrey;
    }
    emit changed();
}

void KeyPageNewState::setAccess(const QString& text) {
    // Unchanged text returns early, so repeating the same value starts no second validation.
    if (text == access)
        return;
    access = text;
    emit changed();
    fireAndForget(validateVpnKey(), "the key validation");
}

void KeyPageNewState::titleFocused() {
    hintKeyNameText = appState.localeCustom.text(QStringLiteral("keyTitle"));
    hintKeyNameColor = kHintGrey;
    emit changed();
}

void KeyPageNewState::keyFocused() {
    hintKeyText = appState.localeCustom.text(QStringLiteral("key"));
    hintKeyColor = kHintGrey;
    emit changed();
}

void KeyPageNewState::paste(const QString& clipboardText) {
    if (clipboardText.isEmpty())
        return;
    access = clipboardText;
    emit changed();
    fireAndForget(validateVpnKey(), "the key validation");
}

QCoro::Task<> KeyPageNewState::validateVpnKey() {
    const ResumeGuard guard(this);
    // The access text is noted before the wait. If "a" then "ab" is typed, the run for "a" resumes
    // with access "ab", returns, and leaves isValidating true for the run for "ab" to clear.
    const QString noted = access;
    isValidating = true;
    emit changed();
    const bool result = co_await VpnKey::validate(noted);
    // A later change started its own validation, which alone sets the state.
    if (guard.gone() || access != noted)
        co_return;
    isValid = result;
    isValidating = false;
    // A hidden page still gets the result but sends no signal.
    if (shown)
        emit changed();
}

quint32 KeyPageNewState::validKeyColor() const {
    if (access.isEmpty() || isValidating)
        return kTransparent;
    return isValid ? kValidGreen : kRequiredRed;
}

QCoro::Task<> KeyPageNewState::saveVpnKey() {
    const ResumeGuard guard(this);
    // Nothing happens while the key is invalid or still being validated, so the required marks
    // below appear only for a valid key.
    if (!isValid || isValidating)
        co_return;
    const bool noTitle = title.isEmpty();
    const bool noAccess = access.isEmpty();
    if (noTitle) {
        hintKeyNameColor = kRequiredRed;
        hintKeyNameText = kRequired;
    }
    if (noAccess) {
        hintKeyColor = kRequiredRed;
        hintKeyText = kRequired;
    }
    if (noTitle || noAccess) {
        emit changed();
        co_return;
    }
    if (!VpnKey::checkIsOrvik(access)) {
        const auto answer = co_await dialogs().showAlienKeyDialog();
        // Only an explicit true from the dialog goes on; any other answer cancels the save.
        if (guard.gone() || answer != true)
            co_return;
    }
    if (!shown)
        co_return;
    // The list with the change; it is shown only once it is stored.
    auto next = std::make_shared<VpnKeyList>(appState.keys());
    QString savedTitle = title;
    if (isAdding()) {
        // Only the untouched default title is adapted, by replacing each "VPN" in it with the key
        // type; an unknown type keeps it.
        if (savedTitle == defaultTitle()) {
            switch (getVpnKeyType(access)) {
            case VpnKeyType::vless:
                savedTitle.replace(QStringLiteral("VPN"), QStringLiteral("vless"));
                break;
            case VpnKeyType::outlineStatic:
            case VpnKeyType::outlineDynamic:
                savedTitle.replace(QStringLiteral("VPN"), QStringLiteral("outline"));
                break;
            case VpnKeyType::errorType:
                break;
            }
        }
        next->append(std::make_shared<VpnKey>(access, savedTitle));
    } else {
        if (vpnKey->status != ConnectStatus::disconnected) {
            const auto answer = co_await dialogs().showChangeConnectedKeyDialog();
            if (guard.gone() || answer != true)
                co_return;
            // The list is copied again because the keys may have changed while the dialog was
            // open.
            next = std::make_shared<VpnKeyList>(appState.keys());
        }
        // Entries are matched by pointer, so an edited key is found only while this exact object
        // is still in the list.
        const qsizetype index = next->indexOf(vpnKey);
        if (index < 0)
            co_return; // deleted meanwhile
        (*next)[index] = std::make_shared<VpnKey>(
            access, savedTitle,
            vpnKey->isAuto().value() ? QStringLiteral("true") : QStringLiteral("false"),
            vpnKey->initCurrentVlessStaticTitle);
    }
    // A list that cannot be written (a full disk) is said in the error dialog; the page stays
    // open with what was typed, so that nothing the user entered is lost.
    if (!appState.storeVpnKeys(std::move(next)))
        co_return;
    // The page keeps the title that was stored, including any type substitution.
    title = savedTitle;
    emit closeRequested();
}

QCoro::Task<> KeyPageNewState::removeVpnKey() {
    const ResumeGuard guard(this);
    if (!vpnKey)
        co_return;
    if (vpnKey->status != ConnectStatus::disconnected) {
        const auto answer = co_await dialogs().showChangeConnectedKeyDialog();
        if (guard.gone() || answer != true)
            co_return;
    }
    if (shown)
        emit deleteConfirmationRequested();
}

void KeyPageNewState::deleteKey() {
    if (!vpnKey)
        return;
    deleteKey(appState, vpnKey);
    emit closeRequested();
}

// A null key or one already gone returns quietly, so a second confirmation changes nothing. Unlike
// saving, this edits appState.keys() in place.
void KeyPageNewState::deleteKey(AppState& appState, const std::shared_ptr<VpnKey>& key) {
    if (!key || !appState.keys().contains(key))
        return;
    appState.keys().removeAll(key);
    appState.updateVpnKeys();
}

} // namespace orvik
