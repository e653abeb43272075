// Bindings of the orvikvpn native library. The library is opened at the first call of any
// binding and each export is looked up at its own first call, so a missing library or export
// fails only the call that needs it (with DllError).
#pragma once

#include <QString>
#include <stdexcept>

namespace orvik {

class DllError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Dll {
public:
    // "lib_win/liborvikvpn.so" on Linux, "lib_win/orvikvpn.dll" on Windows, relative to the
    // working directory.
    static QString defaultPath();
    // Points the bindings at another file and forgets what was resolved (tests).
    static void setLibraryPath(const QString& path);
    static QString libraryPath();

    static QString setSystemProxy(const QString& enable);
    static void stopSingBox();
    static void cleanProxy();
    static void deleteAutorun();
    static QString addFirewallRule(const QString& programPath);
    static QString checkFirewallRule();
    static QString deleteFirewallRule();
    static QString createPingRoute(const QString& serverAddress);
    static QString getSingInterface();
    static QString redirectToTun(const QString& interfaceIndex);
    static QString assignToJobObject(qint32 processId);
    static qint32 checkAppRunning();
    static void truncateSingLog();
    static void truncateDllLog();

private:
    static void* resolve(const char* name);
    static QString withClean(char* text);
    static QString copyOnly(const char* text);
};

} // namespace orvik
