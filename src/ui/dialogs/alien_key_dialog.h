// The warning shown before a key that is not the service's own is used: "buyKey" opens the
// purchase page and declines, "riskDataButton" accepts.
#pragma once

#include <QCoroTask>
#include <optional>

class QWidget;

namespace orvik {

// Opens the warning (black barrier at 75 %; a tap beside it closes it with no answer).
QCoro::Task<std::optional<bool>> showAlienKeyDialog(QWidget* context);

} // namespace orvik
