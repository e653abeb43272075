// The client's own text log, "orvikvpn.log" in the user's documents folder. Never throws.
#pragma once

#include <QDateTime>
#include <QString>

namespace orvik {

class Log {
public:
    static constexpr qint64 kSizeLimit = 10'485'760;

    // Sets the current file, deletes it when it is over the size limit, creates it if missing.
    static void initFile();
    // Appends "Date: <time> Message: <message>.\r\n".
    static void log(const QString& message);

    // One line as written to the file, for the given local time with microseconds.
    static QByteArray formatLine(const QString& message, const QDateTime& localTime, int micros);
    static QString currentFile();
    // Forgets the current file, so the next call initialises again (tests).
    static void reset();

    // While one lives, the lines this thread logs are gathered (each with the time it was
    // logged) and appended with one write when it ends: for a loop that logs thousands of
    // lines, where opening the file for every line would cost more than the work. A batch
    // inside another one joins it. Never keep one across a co_await: the lines of whatever
    // runs meanwhile would wait in it.
    class Batch {
    public:
        Batch();
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        friend class Log;
        QByteArray lines_;
        bool outermost_;
    };

private:
    static void append(const QByteArray& lines);
};

} // namespace orvik
