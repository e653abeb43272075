#include "engine/net_adapters.h"

#include "app/log.h"

#include <QCoroProcess>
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

QCoro::Task<int> countWithPowerShell() {
    QElapsedTimer elapsed;
    elapsed.start();
    QProcess process;
    const QStringList arguments{NetAdapters::countCommand()};
    const bool started = co_await qCoro(process).start(
        powerShell, arguments, QIODevice::ReadOnly,
        std::chrono::milliseconds(NetAdapters::kCountTimeoutMs));
    if (!started) {
        if (process.state() != QProcess::NotRunning) {
            Log::log(QStringLiteral("It takes too long to get the number of unknown adapters!"));
            co_return 0;
        }
        Log::log(QStringLiteral("Received quantity unknown adapters error: ") +
                 process.errorString());
        co_return 0;
    }
    const auto remaining = std::chrono::milliseconds(
        std::max<qint64>(1, NetAdapters::kCountTimeoutMs - elapsed.elapsed()));
    const bool ended = co_await qCoro(process).waitForFinished(remaining);
    if (!ended) {
        // Not waited for any longer; a count that hangs is of no use, so it is ended too.
        Log::log(QStringLiteral("It takes too long to get the number of unknown adapters!"));
        process.kill();
        process.waitForFinished(1000);
        co_return 0;
    }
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
    const QStringList arguments{NetAdapters::deleteCommand()};
    const bool started = co_await qCoro(process).start(powerShell, arguments, QIODevice::ReadOnly,
                                                       std::chrono::milliseconds(-1));
    if (!started) {
        Log::log(QStringLiteral("Delete unknown adapters error: ") + process.errorString());
        co_return;
    }
    co_await qCoro(process).waitForFinished(std::chrono::milliseconds(-1));
}

} // namespace

QString NetAdapters::countCommand() {
    return QStringLiteral(
        R"ps((Get-PnpDevice | Where-Object { $_.Name -match "sing-tun Tunnel" )ps"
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
