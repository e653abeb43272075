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
};

} // namespace orvik
