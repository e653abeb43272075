// What the key card's controls do with its state: the connect button, the title bar's
// refresh, and the reconnect the location and traffic-masking dialogs ask for.
#pragma once

#include <QCoroTask>

namespace orvik {

class KeyCardNewState;

// Connects a disconnected key; otherwise disconnects and, for a VLESS key, chooses the
// automatic location again (no connection holds it any more).
void toggleConnection(KeyCardNewState& card);
// Loads the key's parameters again (ignored while they load); a key that was connecting or
// connected is disconnected first and connected again when the load succeeded.
QCoro::Task<> refreshParams(KeyCardNewState& card);
// Disconnects, then connects the key again.
void reconnect(KeyCardNewState& card);

} // namespace orvik
