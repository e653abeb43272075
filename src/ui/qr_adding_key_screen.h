// The QR screen: a one-time pairing code shown as a QR image; a phone that scans it hands a key
// over, which is added to the key list.
#pragma once

#include "ui/controls/unit_widget.h"

namespace orvik {

class AppState;

class QrAddingKeyScreen : public UnitWidget {
    Q_OBJECT
public:
    explicit QrAddingKeyScreen(AppState& appState, QWidget* parent = nullptr);

private:
    AppState& appState_;
};

} // namespace orvik
