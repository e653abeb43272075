// The warning shown before a connected key is changed or deleted: "disconnect" disconnects
// every key and answers true, "notDisconnect" answers false.
#pragma once

#include <QCoroTask>
#include <optional>

class QWidget;

namespace orvik {

// Removes the keyboard focus and opens the warning (black barrier at 75 %; a tap beside it
// closes it with no answer).
QCoro::Task<std::optional<bool>> showChangeConnectedKeyDialog(QWidget* context);

} // namespace orvik
