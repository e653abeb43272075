// The log for the fuzzers: lines are formatted as the client formats them, then dropped, so
// that millions of runs cost no file writes.
#include "ground/log.h"

namespace orvik {

void Log::initFile() {}

void Log::log(const QString& message) {
    (void)formatLine(message, QDateTime(), 0);
}

QByteArray Log::formatLine(const QString& message, const QDateTime&, int) {
    return message.toUtf8();
}

QString Log::currentFile() {
    return {};
}

void Log::reset() {}

Log::Batch::Batch() : outermost_(false) {}

Log::Batch::~Batch() = default;

} // namespace orvik
