// A library with only some of the exports, to show that a missing export fails only its call.
// Built twice: with TruncateDllLog, and (ORVIK_CHECK_ONLY) with CheckAppRunning alone.
#include <cstdint>
#include <fstream>

#ifndef ORVIK_CHECK_ONLY
extern "C" __attribute__((visibility("default"))) void TruncateDllLog(void) {
    std::ofstream("lib_win/partial_calls.log", std::ios::app) << "TruncateDllLog\n";
}
#endif
extern "C" __attribute__((visibility("default"))) int32_t CheckAppRunning(void) {
    return 0;
}
