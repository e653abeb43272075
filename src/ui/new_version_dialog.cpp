#include "ui/new_version_dialog.h"

namespace orvik {

NewVersionDialog::NewVersionDialog(NewVersionDialogState& state, QWidget* parent)
    : UnitWidget(parent), state_(state) {}

} // namespace orvik
