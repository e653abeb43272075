// The library's own log, lib_win/liborvikvpn.log relative to the working directory.
#pragma once

#include <string>

namespace orvikvpn {

// Appends one time-stamped line.
void libraryLog(const std::string& line);

} // namespace orvikvpn
