#include "latency/ping.h"

#include "app/log.h"

#include <QDir>
#include <QFile>

namespace orvik {

QCoro::Task<> deletePingConfigs() {
    const QDir folder(QStringLiteral("lib_win"));
    if (!folder.exists()) {
        Log::log(QStringLiteral("Directory lib_win not found"));
        co_return;
    }
    const auto entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (!entry.filePath().contains(QLatin1String("pingconfig")))
            continue;
        QFile file(entry.filePath());
        if (!file.remove())
            Log::log(QStringLiteral("Error deleting ping configs: ") + file.errorString());
    }
}

} // namespace orvik
