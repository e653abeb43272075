#include "ui/qr_adding_key_screen.h"

namespace orvik {

QrAddingKeyScreen::QrAddingKeyScreen(AppState& appState, QWidget* parent)
    : UnitWidget(parent), appState_(appState) {}

} // namespace orvik
