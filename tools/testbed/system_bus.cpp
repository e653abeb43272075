#include "system_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <signal.h>
#include <sys/prctl.h>

namespace orvik::test {
namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");

QDBusMessage prepareForSleepSignal(bool start) {
    QDBusMessage message = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForSleep"));
    message << start;
    return message;
}

} // namespace

SystemBus::SystemBus() {
    // Looked up on PATH first, so a machine without the daemon yields a readable reason to skip
    // instead of a failed start.
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
        error_ = QStringLiteral("dbus-daemon is missing");
        return;
    }
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return;
    }
    // Every user may reach the socket, as on a real system bus (a client run as a member of
    // the helper's group among them).
    QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                           QFileDevice::ExeOther);
    // The configuration sits next to the socket it names, both inside dir_, so both go when the
    // folder is removed.
    const QString config = dir_.filePath(QStringLiteral("system-bus.conf"));
    QFile file(config);
    const QByteArray text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
        dir_.filePath(QStringLiteral("system_bus_socket")).toUtf8() +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_type=\"method_call\"/>\n"
        "    <allow send_type=\"signal\"/>\n"
        "    <allow send_type=\"method_return\"/>\n"
        "    <allow send_type=\"error\"/>\n"
        "    <allow receive_type=\"method_call\"/>\n"
        "    <allow receive_type=\"signal\"/>\n"
        "    <allow receive_type=\"method_return\"/>\n"
        "    <allow receive_type=\"error\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    // A short write counts as a failure as well as a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        error_ = QStringLiteral("cannot write ") + config;
        return;
    }
    file.close();
    // The bus ends with the test process, however it ends.
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // The daemon gets no standard input, so it never reads from the test's.
    daemon_.setStandardInputFile(QProcess::nullDevice());
    // --nofork keeps the daemon as this QProcess's own child, so its state can be watched and the
    // destructor can stop it; --print-address=1 writes the bus address to standard output, where
    // the loop below reads it.
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(10000)) {
        error_ = QStringLiteral("dbus-daemon did not start: ") + daemon_.errorString();
        return;
    }
    // Waits up to 10 s in 200 ms steps for one whole line, and stops early if the daemon exits, in
    // which case readLine gets nothing.
    QDeadlineTimer deadline(10000);
    while (!daemon_.canReadLine() && daemon_.state() == QProcess::Running && !deadline.hasExpired())
        daemon_.waitForReadyRead(200);
    // trimmed() drops the newline; an empty address means the daemon ended or timed out, and its
    // standard error then carries the reason.
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    if (address_.isEmpty())
        error_ = QStringLiteral("dbus-daemon gave no address: ") +
                 QString::fromUtf8(daemon_.readAllStandardError());
}

// Asks the daemon to end, and kills it only if it has not ended within 3 s; each wait is bounded,
// so the destructor cannot hang.
SystemBus::~SystemBus() {
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(3000)) {
            daemon_.kill();
            daemon_.waitForFinished(3000);
        }
    }
}

LogindStandIn::LogindStandIn(const QString& busAddress)
    : name_(QStringLiteral("orvik-logind-stand-in")) {
    // Opened by address under name_; the connection stays reachable through that name after this
    // local object goes.
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, name_);
    if (!bus.isConnected()) {
        error_ = QStringLiteral("cannot connect to the bus: ") + bus.lastError().message();
        return;
    }
    // A bus opened by address is not registered with the daemon until asked to.
    if (!bus.interface() || !bus.registerService(kLogindService))
        error_ = QStringLiteral("cannot own ") + kLogindService + QStringLiteral(": ") +
                 bus.lastError().message();
}

LogindStandIn::~LogindStandIn() {
    QDBusConnection::disconnectFromBus(name_);
}

bool LogindStandIn::prepareForSleep(bool start) {
    // Looks the connection up again by name_; the result is whether the send was accepted on it.
    return QDBusConnection(name_).send(prepareForSleepSignal(start));
}

bool LogindStandIn::sendAsImpostor(const QString& busAddress, bool start) {
    const QString name = QStringLiteral("orvik-logind-impostor");
    bool sent = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, name);
        sent = bus.isConnected() && bus.send(prepareForSleepSignal(start));
        // Flushed before the connection goes: a call that waits for its answer.
        if (sent && bus.interface())
            bus.interface()->isServiceRegistered(kLogindService);
    }
    // Done after the block, once the local connection object is gone.
    QDBusConnection::disconnectFromBus(name);
    return sent;
}

} // namespace orvik::test
