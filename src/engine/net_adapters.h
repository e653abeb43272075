// Stale tunnel devices left behind by earlier engine runs: counted and removed.
//
// On Windows the engine's tunnel is a "sing-tun Tunnel" network device that outlives the
// engine and stays behind with the status "Unknown"; PowerShell counts those devices and
// pnputil removes them. On Linux the engine opens its tunnel without making it persistent, so
// the kernel deletes the interface as soon as the engine's process ends (however it ends):
// nothing is ever left behind and there is nothing to count or remove.
#pragma once

#include <QCoroTask>
#include <QString>

namespace orvik {

class NetAdapters {
public:
    enum class Method {
        powerShell, // PowerShell.exe (found on PATH) with Get-PnpDevice and pnputil
        none,       // the system removes tunnels with their process
    };

    // How long the count may take ("adapterCountTimeoutMs", 5 seconds).
    static int countTimeoutMs();

    // The number of stale tunnel devices; 0 on any failure.
    static QCoro::Task<int> getQuantityUnknowns();
    // Removes every stale tunnel device; failures are only logged.
    static QCoro::Task<> deleteUnknowns();

    // The method in use: powerShell on Windows, none elsewhere. Tests select powerShell to run
    // the Windows command texts against a stand-in PowerShell.exe.
    static Method method();
    static void setMethod(Method method);

    // The PowerShell command texts, each passed as the one argument of PowerShell.exe.
    static QString countCommand();
    static QString deleteCommand();
};

} // namespace orvik
