// The orvikvpn native library: routing, system proxy, firewall, process lifetime and
// single-instance calls of the Orvik VPN client. Texts are NUL-terminated UTF-8. Text results
// are owned by the library; a result containing "Error" is a failure.
#ifndef ORVIKVPN_H
#define ORVIKVPN_H

#include <stdint.h>

#if defined(_WIN32)
#define ORVIKVPN_API __declspec(dllexport)
#else
#define ORVIKVPN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

ORVIKVPN_API char* SetSystemProxy(const char* enable);
ORVIKVPN_API void StopSingBox(void);
ORVIKVPN_API void CleanProxy(void);
ORVIKVPN_API void DeleteAutorun(void);
ORVIKVPN_API char* AddFirewallRule(const char* programPath);
ORVIKVPN_API char* CheckFirewallRule(void);
ORVIKVPN_API char* DeleteFirewallRule(void);
ORVIKVPN_API char* CreatePingRoute(const char* serverAddress);
ORVIKVPN_API char* GetSingInterface(void);
ORVIKVPN_API char* RedirectToTun(const char* interfaceIndex);
ORVIKVPN_API char* AssignToJobObject(int32_t processId);
ORVIKVPN_API int32_t CheckAppRunning(void);
ORVIKVPN_API void TruncateSingLog(void);
ORVIKVPN_API void TruncateDllLog(void);
ORVIKVPN_API void FreeString(char* text);

#ifdef __cplusplus
}
#endif

#endif
