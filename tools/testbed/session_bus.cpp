/*
 * Starts a dbus-daemon for one test with the test environment's variables, minus any bus address
 * and desktop name, reads the address it prints and adds it to that environment, which gsettings()
 * and callers' child processes then use. gnomeUnavailable() checks the tools, the proxy schema and
 * the dconf module before a test relies on them.
 */
#include "session_bus.h"

#include "test_env.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <signal.h>
#include <sys/prctl.h>

namespace orvik::test {

QString SessionBus::gnomeUnavailable() {
    for (const char* tool : {"gsettings", "dbus-daemon"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is missing").arg(QString::fromLatin1(tool));
    }
    QProcess keys;
    keys.start(QStringLiteral("gsettings"),
               {QStringLiteral("list-keys"), QStringLiteral("org.gnome.system.proxy")});
    // No answer within 10 seconds or a non-zero exit is taken as the schema being absent.
    if (!keys.waitForFinished(10000) || keys.exitCode() != 0)
        return QStringLiteral("the org.gnome.system.proxy schema is missing");
    // The dconf module is looked for under each multiarch folder, such as
    // /usr/lib/x86_64-linux-gnu; one found is enough.
    const QStringList dirs =
        QDir(QStringLiteral("/usr/lib")).entryList({QStringLiteral("*-linux-gnu")}, QDir::Dirs);
    for (const QString& dir : dirs) {
        if (QFile::exists(QStringLiteral("/usr/lib/%1/gio/modules/libdconfsettings.so").arg(dir)))
            return QString();
    }
    return QStringLiteral("the dconf settings backend is missing");
}

SessionBus::SessionBus(const TestEnv& env) {
    const QString socket = env.runtimeDir() + QStringLiteral("/bus");
    // This bus, and GNOME's settings: no bus or desktop of the machine's own session.
    for (const QString& entry : env.childEnvironment()) {
        if (!entry.startsWith(QLatin1String("DBUS_SESSION_BUS_ADDRESS=")) &&
            !entry.startsWith(QLatin1String("XDG_CURRENT_DESKTOP=")))
            environment_ << entry;
    }
    daemon_.setEnvironment(environment_);
    // The bus ends with the test process, however it ends.
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    daemon_.setStandardInputFile(QProcess::nullDevice());
    // --print-address=1 writes the bus address to standard output, the channel read below.
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1"),
                   QStringLiteral("--address=unix:path=") + socket});
    if (!daemon_.waitForStarted(10000)) {
        error_ = QStringLiteral("dbus-daemon did not start: ") + daemon_.errorString();
        return;
    }
    QDeadlineTimer deadline(10000);
    // Waits for a whole line for up to 10 seconds, leaving early if the daemon ends.
    while (!daemon_.canReadLine() && daemon_.state() == QProcess::Running && !deadline.hasExpired())
        daemon_.waitForReadyRead(200);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    if (address_.isEmpty()) {
        error_ = QStringLiteral("dbus-daemon gave no address: ") +
                 QString::fromUtf8(daemon_.readAllStandardError());
        return;
    }
    // Added after the filtering above, so the environment holds exactly one bus address, this one.
    environment_ << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + address_;
}

SessionBus::~SessionBus() {
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        // terminate sends SIGTERM; the daemon gets 3 seconds before SIGKILL.
        if (!daemon_.waitForFinished(3000)) {
            daemon_.kill();
            daemon_.waitForFinished(3000);
        }
    }
}

QString SessionBus::gsettings(const QStringList& arguments) const {
    QProcess tool;
    tool.setEnvironment(environment_);
    tool.start(QStringLiteral("gsettings"), arguments);
    if (!tool.waitForFinished(10000)) {
        tool.kill();
        tool.waitForFinished();
        return QStringLiteral("(gsettings did not end)");
    }
    // Errors are joined to the output, so a failing call returns its message rather than an empty
    // string.
    return QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError()).trimmed();
}

} // namespace orvik::test
