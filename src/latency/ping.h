// Per-location delay measurement through short-lived engine instances.
#pragma once

#include <QCoroTask>

namespace orvik {

// Removes measurement documents ("pingconfig...") that earlier runs left in lib_win.
QCoro::Task<> deletePingConfigs();

} // namespace orvik
