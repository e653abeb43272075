// Traffic masking: the dialog that lists the service's allowed SNI names and stores the chosen
// one on a VLESS key, and the short dialog that explains the function.
#pragma once

#include "ui/dialogs/dialog_overlay.h"
#include "ui/list_dialog.h"
#include "ui/screen_parts.h"

#include <functional>
#include <memory>

class QScrollArea;
class QVBoxLayout;

namespace orvik {

class AppState;
class ChangeSniDialogState;
class MyButton;
class MyButtonC;
class SpinnerBox;
class VpnKey;
class SniRow;

class ChangeSniDialog : public ListDialog {
    Q_OBJECT
public:
    ChangeSniDialog(AppState& appState, std::shared_ptr<VpnKey> key,
                    std::function<void()> onReconnect, QWidget* parent = nullptr);

    ChangeSniDialogState* state() const { return state_; }
    QList<RadioRow*> rows() const override;

protected:
    void firstShow() override;
    Opening opened() override;
    void sizeUnitChanged() override;

private:
    void rebuild();
    void relayout() override;

    ChangeSniDialogState* state_;
    QStringList shownSnis_;
    QList<SniRow*> rows_;
};

// The explanation: title, text and a close button; a tap beside it closes it.
class SniSettingsInfoDialog : public DialogCard {
    Q_OBJECT
public:
    explicit SniSettingsInfoDialog(AppState& appState, QWidget* parent = nullptr);

signals:
    void closeRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void retranslate();
    AppState& appState_;
    int body_;
    MyButtonC* close_;
};

// Opens the SNI dialog over context's window (black barrier at 50 %, not closed by a tap).
DialogOverlay* openChangeSniDialog(QWidget* context, AppState& appState,
                                   std::shared_ptr<VpnKey> key, std::function<void()> onReconnect);
// Opens the explanation (darker barrier, closed by a tap).
DialogOverlay* openSniSettingsInfoDialog(QWidget* context, AppState& appState);

} // namespace orvik
