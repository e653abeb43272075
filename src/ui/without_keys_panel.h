// The panel the VPN tab shows while there is no key: a "key.exe" window with a floppy
// picture, a line of text, the QR and "enter key" buttons, and the "buy a new key" button.
#pragma once

#include "ui/unit_panel.h"

class QSpacerItem;
class QHBoxLayout;
class QVBoxLayout;

namespace orvik {

class AppState;
class MyButton;
class MyButtonB;

class WithoutKeysPanel : public UnitPanel {
    Q_OBJECT
public:
    explicit WithoutKeysPanel(AppState& appState, QWidget* parent = nullptr);

    MyButtonB* qrButton() const { return qr_; }
    MyButton* enterKeyButton() const { return enterKey_; }
    MyButton* buyNewKeyButton() const { return buyNewKey_; }
    QLabel* description() const { return description_; }

    QSize sizeHint() const override;

protected:
    void applyUnit(const SizeUnit& u) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void retranslate();

    AppState& appState_;
    UnitPanel* captionBar_;
    QHBoxLayout* captionLayout_;
    Picture* keysPicture_;
    UnitLabel* caption_;
    Picture* floppy_;
    UnitLabel* description_;
    MyButtonB* qr_;
    MyButton* enterKey_;
    MyButton* buyNewKey_;
    QVBoxLayout* column_;
    QHBoxLayout* buttonRow_;
    QHBoxLayout* buyRow_;
    QList<QSpacerItem*> gaps_;
};

} // namespace orvik
