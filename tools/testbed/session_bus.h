// A private D-Bus session bus for one test: dbus-daemon runs with the test's own home, so the
// desktop settings that programs on it change (GNOME's through dconf) are the test's own.
// Its socket is <runtime>/bus, where a session's bus is looked for when no address is set.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace orvik::test {

class TestEnv;

class SessionBus {
public:
    explicit SessionBus(const TestEnv& env);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Why GNOME's proxy settings cannot be used here (gsettings, its proxy schema, the dconf
    // backend, dbus-daemon); empty when they can.
    static QString gnomeUnavailable();

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    QString address() const { return address_; }
    // The environment's child environment with this bus's address.
    QStringList environment() const { return environment_; }
    // Runs gsettings on this bus with the arguments; its trimmed output.
    QString gsettings(const QStringList& arguments) const;

private:
    QProcess daemon_;
    QString address_;
    QStringList environment_;
    QString error_;
};

} // namespace orvik::test
