/*
 * Runs the probe as a child process behind a command prefix and talks to it a line at a time. ask
 * writes one command and nextLine waits for one answer line. finish, which the destructor also
 * calls, closes the probe's input and kills it if it does not end in time.
 */
#include "probe_session.h"

#include <QDeadlineTimer>

namespace orvik::test {

ProbeSession::ProbeSession(const QStringList& prefix, const QString& workDir,
                           const QStringList& arguments) {
    QStringList command = prefix;
    command << probePath() << arguments;
    process_.setWorkingDirectory(workDir);
    // The prefix's first word is the program run; for {"ip", "netns", "exec", ns} that is ip, with
    // "netns exec ns <probe> arguments" after it.
    process_.start(command.takeFirst(), command);
    started_ = process_.waitForStarted(10000);
}

ProbeSession::~ProbeSession() {
    finish();
}

QString ProbeSession::probePath() {
    return QStringLiteral(ORVIK_TEST_BIN_DIR "/native_probe");
}

QString ProbeSession::nextLine(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!process_.canReadLine()) {
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
            return QStringLiteral("(no answer)");
        // Each wait lasts 1 to 200 ms, so a probe that has exited is noticed within 200 ms instead
        // of only at the deadline.
        process_.waitForReadyRead(
            static_cast<int>(qBound(qint64(1), deadline.remainingTime(), qint64(200))));
    }
    return QString::fromUtf8(process_.readLine()).trimmed();
}

QString ProbeSession::ask(const QString& command, int timeoutMs) {
    if (!started_)
        return QStringLiteral("(not started)");
    process_.write(command.toUtf8() + '\n');
    process_.waitForBytesWritten(5000);
    return nextLine(timeoutMs);
}

void ProbeSession::finish() {
    if (process_.state() == QProcess::NotRunning)
        return;
    // The probe ends on its own when its input closes; killing it is only the fallback.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString ProbeSession::errors() {
    return QString::fromUtf8(process_.readAllStandardError());
}

} // namespace orvik::test
