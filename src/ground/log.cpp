#include "ground/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <chrono>
#include <cstdio>

namespace orvik {
namespace {

QString& current() {
    static QString path;
    return path;
}

void console(const QString& text) {
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

} // namespace

void Log::initFile() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty()) {
        console(QStringLiteral("LOG init file error: no documents folder"));
        return;
    }
    const QString path = documents + QStringLiteral("/orvikvpn.log");
    current() = path;
    const QFileInfo info(path);
    if (info.exists() && info.size() > kSizeLimit) {
        console(QStringLiteral("Delete log file"));
        if (!QFile::remove(path)) {
            console(QStringLiteral("LOG init file error: cannot delete ") + path);
            return;
        }
    }
    QDir().mkpath(documents);
    QFile file(path);
    // Creates it; an existing file keeps its lines. Readable by the user only.
    if (!file.open(QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        console(QStringLiteral("LOG init file error: ") + file.errorString());
    else
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QByteArray Log::formatLine(const QString& message, const QDateTime& localTime, int micros) {
    QString stamp = localTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (micros != 0)
        stamp += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    return (QStringLiteral("Date: ") + stamp + QStringLiteral(" Message: ") + message +
            QStringLiteral(".\r\n"))
        .toUtf8();
}

void Log::log(const QString& message) {
    if (current().isEmpty())
        initFile();
    if (current().isEmpty())
        return;
    const auto now = std::chrono::system_clock::now();
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(sinceEpoch / 1000);
    const QByteArray line = formatLine(message, local, static_cast<int>(sinceEpoch % 1000));
    QFile file(current());
    if (!file.open(QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        console(QStringLiteral("LOG write error: ") + file.errorString());
        return;
    }
    file.write(line);
}

QString Log::currentFile() {
    return current();
}

void Log::reset() {
    current().clear();
}

} // namespace orvik
