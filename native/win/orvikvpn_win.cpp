// Windows implementation of the orvikvpn exports (Win32 only, no Qt). Paths are relative to
// the working directory, as the client addresses its engine files.
#include "orvikvpn.h"

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kDllLog = "lib_win\\orvikvpn.log";
const char* const kSingLog = "lib_win\\sing-box.log";
const char* const kNotYet = "Error: not supported by this version of the library";

HANDLE jobObject = nullptr;
HANDLE instanceMutex = nullptr;

void dllLog(const std::string& line) {
    FILE* out = std::fopen(kDllLog, "ab");
    if (!out)
        return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::fprintf(out, "%04u-%02u-%02u %02u:%02u:%02u %s\r\n", now.wYear, now.wMonth, now.wDay,
                 now.wHour, now.wMinute, now.wSecond, line.c_str());
    std::fclose(out);
}

char* result(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

char* keptResult(const std::string& text) {
    thread_local std::string buffer;
    buffer = text;
    return buffer.data();
}

void truncateFile(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

std::string lastError(const char* what) {
    return std::string("Error: ") + what + " failed: " + std::to_string(GetLastError());
}

} // namespace

extern "C" {

char* SetSystemProxy(const char* enable) {
    dllLog(std::string("SetSystemProxy ") + (enable ? enable : "(null)"));
    return keptResult(kNotYet);
}

void StopSingBox(void) {
    // Ends the engine processes this client started.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID != self || _stricmp(entry.szExeFile, "sing-box.exe") != 0)
            continue;
        if (HANDLE process =
                OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID)) {
            TerminateProcess(process, 0);
            WaitForSingleObject(process, 2000);
            CloseHandle(process);
            dllLog("StopSingBox: ended process " + std::to_string(entry.th32ProcessID));
        }
    }
    CloseHandle(snapshot);
}

void CleanProxy(void) {
    dllLog("CleanProxy");
}

void DeleteAutorun(void) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, "OrvikVPN");
        RegCloseKey(key);
    }
}

char* AddFirewallRule(const char* programPath) {
    dllLog(std::string("AddFirewallRule ") + (programPath ? programPath : "(null)"));
    return result(kNotYet);
}

char* CheckFirewallRule(void) {
    return result("false");
}

char* DeleteFirewallRule(void) {
    return result("success");
}

char* CreatePingRoute(const char* serverAddress) {
    dllLog(std::string("CreatePingRoute ") + (serverAddress ? serverAddress : "(null)"));
    return keptResult(kNotYet);
}

char* GetSingInterface(void) {
    return result(kNotYet);
}

char* RedirectToTun(const char* interfaceIndex) {
    dllLog(std::string("RedirectToTun ") + (interfaceIndex ? interfaceIndex : "(null)"));
    return result(kNotYet);
}

char* AssignToJobObject(int32_t processId) {
    if (!jobObject) {
        jobObject = CreateJobObjectA(nullptr, nullptr);
        if (!jobObject)
            return result(lastError("CreateJobObject"));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(jobObject, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits))
            return result(lastError("SetInformationJobObject"));
    }
    HANDLE process =
        OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(processId));
    if (!process)
        return result(lastError("OpenProcess"));
    const BOOL assigned = AssignProcessToJobObject(jobObject, process);
    CloseHandle(process);
    dllLog("AssignToJobObject " + std::to_string(processId));
    return result(assigned ? "success" : lastError("AssignProcessToJobObject"));
}

int32_t CheckAppRunning(void) {
    if (instanceMutex)
        return 0;
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "Local\\OrvikVPN-instance");
    if (!mutex)
        return 0;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return 1;
    }
    instanceMutex = mutex; // held until the process ends
    return 0;
}

void TruncateSingLog(void) {
    truncateFile(kSingLog);
}

void TruncateDllLog(void) {
    truncateFile(kDllLog);
}

void FreeString(char* text) {
    std::free(text);
}

} // extern "C"
