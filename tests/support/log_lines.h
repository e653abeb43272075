// The messages of the client's log file, in order, without their time stamps.
#pragma once

#include "ground/log.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace orvik::test {

inline QString logText() {
    QFile file(Log::currentFile());
    if (Log::currentFile().isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

inline QStringList logMessages() {
    static const QRegularExpression stamp(QStringLiteral("^Date: \\S+ \\S+ Message: "));
    QStringList messages;
    for (QString line : logText().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        messages << line.remove(stamp);
    return messages;
}

} // namespace orvik::test
