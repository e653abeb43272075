// A private bus of the system kind for one test process, and stand-ins of the system services
// the client listens to on it. dbus-daemon runs with a configuration of its own (a system bus
// that lets anyone own any name), so a stand-in can own a system service's well-known name.
// Point the client at it with DBUS_SYSTEM_BUS_ADDRESS before anything in the process uses the
// system bus: the process keeps the first system bus it connects to.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace orvik::test {

class SystemBus {
public:
    SystemBus();
    ~SystemBus();
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    QString address() const { return address_; }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
    QString error_;
};

// A stand-in for systemd-logind: owns org.freedesktop.login1 on the bus and sends the
// Manager's PrepareForSleep signal when told to. Nothing else of logind is there.
class LogindStandIn {
public:
    explicit LogindStandIn(const QString& busAddress);
    ~LogindStandIn();
    LogindStandIn(const LogindStandIn&) = delete;
    LogindStandIn& operator=(const LogindStandIn&) = delete;

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    // PrepareForSleep(true) as the machine goes to sleep, (false) once it is back.
    bool prepareForSleep(bool start);

    // The same signal from a connection that does not own logind's name (anyone on the bus
    // can send it): a listener must not take it for logind's.
    static bool sendAsImpostor(const QString& busAddress, bool start);

private:
    QString name_;
    QString error_;
};

} // namespace orvik::test
