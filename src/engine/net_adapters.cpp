/*
 * Counts and removes stale "sing-tun Tunnel" devices by running PowerShell.exe, but only while the
 * method is powerShell; with none, both calls finish at once doing nothing. Each run starts
 * PowerShell.exe with one command text as its only argument, awaits its end through
 * waitUntilEnded() without blocking the loop, then reads the result. The method lives in a
 * file-scope variable, set per platform at build time or by setMethod(), and is read on each call.
 */
#include "engine/net_adapters.h"

#include "ground/config.h"
#include "ground/log.h"
#include "ground/observable.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QProcess>

namespace orvik {
namespace {

#ifdef Q_OS_WIN
NetAdapters::Method currentMethod = NetAdapters::Method::powerShell;
#else
NetAdapters::Method currentMethod = NetAdapters::Method::none;
#endif

const QString powerShell = QStringLiteral("PowerShell.exe");

// Waits until the process has ended or has failed to start (both leave it NotRunning); false
// when the limit (negative: none) passed first.
QCoro::Task<bool> waitUntilEnded(QProcess& process, std::chrono::milliseconds limit) {
    // QProcess::stateChanged carries a private tag that cannot be awaited; a relay can.
    ChangeNotifier stateChanged;
    // Every state change wakes the loop below, which then checks the state again.
    QObject::connect(&process, &QProcess::stateChanged, &stateChanged, &ChangeNotifier::changed);
    QElapsedTimer elapsed;
    elapsed.start();
    while (process.state() != QProcess::NotRunning) {
        // -1 makes the await below wait without a limit.
        auto remaining = std::chrono::milliseconds(-1);
        if (limit.count() >= 0) {
            // With a 5000 ms limit and 4800 ms elapsed, the next wait is at most 200 ms; at 5000
            // ms or more it returns false.
            remaining = limit - std::chrono::milliseconds(elapsed.elapsed());
            if (remaining.count() <= 0)
                co_return false;
        }
        co_await qCoro(&stateChanged, &ChangeNotifier::changed, remaining);
    }
    co_return true;
}

// PowerShell.exe, looked up on PATH, with the command text as its one argument; no shell.
void startPowerShell(QProcess& process, const QString& command) {
    process.setProgram(powerShell);
    process.setArguments({command});
    // ReadOnly: nothing is written to the command's input; its output is read once it has ended.
    process.start(QIODevice::ReadOnly);
}

QCoro::Task<int> countWithPowerShell() {
    QProcess process;
    startPowerShell(process, NetAdapters::countCommand());
    const bool ended =
        co_await waitUntilEnded(process, std::chrono::milliseconds(NetAdapters::countTimeoutMs()));
    if (!ended) {
        // Not waited for any longer; a count that hangs is of no use, so it is ended too.
        Log::log(QStringLiteral("It takes too long to get the number of unknown adapters!"));
        // Killed and briefly waited for, so the QProcess is not destroyed while still running.
        process.kill();
        process.waitForFinished(1000);
        co_return 0;
    }
    // A failed start also leaves the process NotRunning, so waitUntilEnded() returned true and the
    // failure is caught here.
    if (process.error() == QProcess::FailedToStart) {
        Log::log(QStringLiteral("Received quantity unknown adapters error: ") +
                 process.errorString());
        co_return 0;
    }
    // Trimmed so output such as "3\r\n" parses as 3; anything not a decimal integer, empty output
    // included, gives 0 and logs the error output.
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    bool isNumber = false;
    const int count = output.toInt(&isNumber, 10);
    if (!isNumber) {
        Log::log(QStringLiteral("Received quantity unknown adapters process error: ") +
                 QString::fromLocal8Bit(process.readAllStandardError()));
        co_return 0;
    }
    co_return count;
}

QCoro::Task<> deleteWithPowerShell() {
    QProcess process;
    startPowerShell(process, NetAdapters::deleteCommand());
    // Removal has no time limit and its output is not checked.
    co_await waitUntilEnded(process, std::chrono::milliseconds(-1));
    if (process.error() == QProcess::FailedToStart)
        Log::log(QStringLiteral("Delete unknown adapters error: ") + process.errorString());
}

} // namespace

QString NetAdapters::countCommand() {
    return QStringLiteral(R"ps((Get-PnpDevice | Where-Object { $_.Name -match "sing-tun Tunnel" )ps"
                          R"ps(-and $_.Status -eq "Unknown"}).Count)ps");
}

QString NetAdapters::deleteCommand() {
    return QStringLiteral(
        R"ps(foreach ($dev in (Get-PnpDevice | Where-Object { $_.Name -match "sing-tun Tunnel" )ps"
        R"ps(-and $_.Status -eq "Unknown" })) { Start-Process pnputil -ArgumentList )ps"
        R"ps("/remove-device", "$($dev.InstanceId)" -NoNewWindow -Wait})ps");
}

NetAdapters::Method NetAdapters::method() {
    return currentMethod;
}

void NetAdapters::setMethod(Method method) {
    currentMethod = method;
}

int NetAdapters::countTimeoutMs() {
    // Taken from the configuration on each call.
    return Config::integer("adapterCountTimeoutMs", 5000);
}

QCoro::Task<int> NetAdapters::getQuantityUnknowns() {
    if (currentMethod == Method::powerShell)
        co_return co_await countWithPowerShell();
    co_return 0;
}

QCoro::Task<> NetAdapters::deleteUnknowns() {
    if (currentMethod == Method::powerShell)
        co_await deleteWithPowerShell();
}

} // namespace orvik
