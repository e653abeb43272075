// The desktop's system proxy settings: GNOME (GSettings through GIO in this process, or the
// gsettings tool where GIO is missing; org.gnome.system.proxy) and KDE
// (kioslaverc through kreadconfig/kwriteconfig). Before changing anything the previous values
// are written to a record file in the application-data folder, so that a later run can put
// them back after a crash.
#pragma once

#include <string>

namespace orvikvpn::proxy {

// The desktop's proxy settings now point at the client's local listener 127.0.0.1:12678:
// "success", or an "Error" text ("Error: this desktop has no system proxy settings" where
// the desktop has none).
std::string enable();
// Puts back what enable() found; without a record, switches a proxy that points at the local
// listener off and leaves any other proxy alone. "success" or an "Error" text.
std::string disable();
// Whether a record of settings to put back exists.
bool hasRecord();
// The record file's path ("" when neither XDG_DATA_HOME nor HOME is set).
std::string recordPath();

} // namespace orvikvpn::proxy
