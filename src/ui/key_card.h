// The card of one key on the VPN tab: title bar (refresh, flag and settings buttons), the body
// chosen by the loading status of the key's parameters (spinner, status and connect button,
// or a message with "update"/"renew"), and the traffic-masking bar of a VLESS key.
#pragma once

#include "states/key_card_body.h"
#include "ui/controls/unit_widget.h"

#include <memory>

namespace orvik {

class AppState;
class KeyCardNewState;
class MyButton;
class MyButtonB;
class MyButtonC;
class MyButtonE;
class PictureBox;
class SpinnerBox;
class TextLine;
class VpnKey;

class KeyCardNew : public UnitWidget {
    Q_OBJECT
public:
    KeyCardNew(AppState& appState, std::shared_ptr<VpnKey> key, QWidget* parent = nullptr);

    KeyCardNewState* state() const { return state_; }
    std::shared_ptr<VpnKey> key() const;
    // The body on screen now.
    KeyCardBody::Kind bodyKind() const { return body_.kind; }
    // The controls a person presses: the title bar's flag button and the body's text button
    // (connect, "update" or "renew").
    MyButtonC* flagButton() const { return flag_; }
    MyButtonC* settingsButton() const { return settings_; }
    MyButton* bodyButton() const { return button_; }
    // The 200 body's row of status square and status line, and the line it shows.
    QWidget* statusRow() const { return statusRow_; }
    QString statusLine() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    void openLocationDialog();
    void openSniDialog();
    void openSniInfoDialog();
    void openRenewalDialog();
    void openKeyPage();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void sizeUnitChanged() override;

private:
    // Reads the state and the texts again and updates the controls in place.
    void rebuild();
    void relayout();
    QRectF frameRect() const;
    // Heights of the parts for a content width.
    double bodyHeight(double width) const;
    double maskHeight() const;
    double minimumCardHeight() const;

    AppState& appState_;
    KeyCardNewState* state_;
    KeyCardBody body_;
    bool showsMask_ = false;
    bool firstShown_ = false;

    // Title bar.
    PictureBox* keysPicture_;
    TextLine* title_;
    MyButtonC* refresh_;
    MyButtonC* flag_;
    MyButtonC* settings_;
    // Bodies.
    SpinnerBox* spinner_;
    QWidget* statusRow_;
    TextLine* message_;
    MyButton* button_;
    MyButtonB* refreshImage_;
    // Mask bar.
    QWidget* maskBar_;
    PictureBox* incognito_;
    TextLine* maskText_;
    MyButtonE* question_;
    MyButtonE* change_;
};

// Builds the card of key; the VPN tab keeps it while the key is in the list.
QWidget* makeKeyCard(AppState& appState, std::shared_ptr<VpnKey> key, QWidget* parent);

} // namespace orvik
