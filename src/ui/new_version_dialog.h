// The new-version dialog: the download of the installer with its progress, shown over the window.
#pragma once

#include "ui/controls/unit_widget.h"

namespace orvik {

class NewVersionDialogState;

class NewVersionDialog : public UnitWidget {
    Q_OBJECT
public:
    // state outlives the dialog: the download goes on after a click beside it.
    explicit NewVersionDialog(NewVersionDialogState& state, QWidget* parent = nullptr);

private:
    NewVersionDialogState& state_;
};

} // namespace orvik
