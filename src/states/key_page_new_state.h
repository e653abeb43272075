// The key page without its widgets: the title and access-string texts with their hints, the
// validation of the access string while it is typed (only the validation of the text now in
// the field counts), and saving and deleting a key.
#pragma once

#include "keys/vpn_key.h"

#include <QCoroTask>
#include <QObject>
#include <memory>

namespace orvik {

class AppState;

class KeyPageNewState : public QObject {
    Q_OBJECT
public:
    // vpnKey: the key to edit, or nullptr to add a new one.
    KeyPageNewState(AppState& appState, std::shared_ptr<VpnKey> vpnKey, QObject* parent = nullptr);

    AppState& appState;
    std::shared_ptr<VpnKey> vpnKey;
    QString title;
    QString access;
    QString hintKeyNameText;
    quint32 hintKeyNameColor; // ARGB
    QString hintKeyText;
    quint32 hintKeyColor; // ARGB
    bool isValid = false;
    bool isValidating = false;
    // False once the page has left the screen: late results change nothing visible.
    bool shown = true;

    static constexpr int kTitleMaxLength = 256;

    bool isAdding() const { return !vpnKey; }

    // After the page's first frame: the default title when adding; the key's texts and their
    // validation when editing.
    void opened();
    // Typing in the two fields.
    void setTitle(const QString& text);
    void setAccess(const QString& text);
    // A field gained the focus: its "*required" mark goes.
    void titleFocused();
    void keyFocused();
    // The clipboard's text becomes the access string (nothing happens without text).
    void paste(const QString& clipboardText);

    QCoro::Task<> validateVpnKey();
    // Transparent while the access string is empty or being validated; else green or red.
    quint32 validKeyColor() const; // ARGB
    QCoro::Task<> saveVpnKey();
    // Asks first for a key that is connected; then asks for the delete confirmation.
    QCoro::Task<> removeVpnKey();
    // The delete confirmation's "Yes, delete".
    void deleteKey();
    // Removes key from the list and stores the list; needs no page (a confirmed delete is
    // carried out even when the page went away meanwhile).
    static void deleteKey(AppState& appState, const std::shared_ptr<VpnKey>& key);

signals:
    void changed();
    // The page should close (after a save or a delete).
    void closeRequested();
    // The delete confirmation should be shown; its "Yes, delete" calls deleteKey().
    void deleteConfirmationRequested();

private:
    QString defaultTitle() const;
};

} // namespace orvik
