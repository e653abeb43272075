#include "ground/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>

namespace orvik {
namespace {

// The log file's path, set by initFile and read by every line, from any thread: guarded, and
// handed out as a copy.
std::mutex& pathLock() {
    static std::mutex lock;
    return lock;
}

QString& pathStorage() {
    static QString path;
    return path;
}

QString current() {
    const std::lock_guard<std::mutex> locked(pathLock());
    return pathStorage();
}

void setCurrent(const QString& path) {
    const std::lock_guard<std::mutex> locked(pathLock());
    pathStorage() = path;
}

void console(const QString& text) {
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

// The batch that gathers this thread's lines, if any.
thread_local Log::Batch* openBatch = nullptr;

// The date and time of a line to the second, as formatLine writes it; the local time of one
// second is worked out once, however many lines are logged in it.
QByteArray secondStamp(qint64 msecsSinceEpoch) {
    thread_local qint64 second = std::numeric_limits<qint64>::min();
    thread_local QByteArray stamp;
    const qint64 now = msecsSinceEpoch / 1000;
    if (now != second) {
        stamp = QDateTime::fromMSecsSinceEpoch(now * 1000)
                    .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                    .toLatin1();
        second = now;
    }
    return stamp;
}

void appendDigits(QByteArray& line, int value) {
    line += char('0' + value / 100 % 10);
    line += char('0' + value / 10 % 10);
    line += char('0' + value % 10);
}

// "Date: <date and time to the second>.<ms>[<µs>] Message: <message>.\r\n"; the microseconds
// only when there are any.
QByteArray assembleLine(const QByteArray& second, int millis, int micros, const QString& message) {
    const QByteArray text = message.toUtf8();
    QByteArray line;
    line.reserve(48 + text.size());
    line += "Date: ";
    line += second;
    line += '.';
    appendDigits(line, millis);
    if (micros != 0)
        appendDigits(line, micros);
    line += " Message: ";
    line += text;
    line += ".\r\n";
    return line;
}

} // namespace

void Log::initFile() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty()) {
        console(QStringLiteral("LOG init file error: no documents folder"));
        return;
    }
    const QString path = documents + QStringLiteral("/orvikvpn.log");
    setCurrent(path);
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
    return assembleLine(localTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1(),
                        localTime.time().msec(), micros, message);
}

void Log::log(const QString& message) {
    if (current().isEmpty())
        initFile();
    if (current().isEmpty())
        return;
    const auto now = std::chrono::system_clock::now();
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // The line of formatLine(), without working out the local time again for every line.
    const qint64 msecs = sinceEpoch / 1000;
    const QByteArray line = assembleLine(secondStamp(msecs), static_cast<int>(msecs % 1000),
                                         static_cast<int>(sinceEpoch % 1000), message);
    if (openBatch) {
        openBatch->lines_ += line;
        return;
    }
    append(line);
}

void Log::append(const QByteArray& lines) {
    QFile file(current());
    if (!file.open(QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        console(QStringLiteral("LOG write error: ") + file.errorString());
        return;
    }
    file.write(lines);
}

Log::Batch::Batch() : outermost_(openBatch == nullptr) {
    if (outermost_)
        openBatch = this;
}

Log::Batch::~Batch() {
    if (!outermost_)
        return;
    openBatch = nullptr;
    if (!lines_.isEmpty() && !current().isEmpty())
        append(lines_);
}

QString Log::currentFile() {
    return current();
}

void Log::reset() {
    setCurrent(QString());
}

} // namespace orvik
