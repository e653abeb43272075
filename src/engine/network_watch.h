// Tells the connection when the path under it may have changed: a new default route or network
// interface, or a resume from sleep. The connection answers with a check at once (and a restart
// of the engine when the check fails), so that it does not wait for the user to notice.
#pragma once

#include <QObject>
#include <memory>

namespace orvik {

class NetworkWatch : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~NetworkWatch() override = default;

    // The system's watch: on Linux the kernel's routing messages (netlink) and logind's
    // PrepareForSleep on the system bus; on Windows the route and interface change
    // notifications and the power broadcasts. A watch whose sources cannot be opened says so in
    // the log once and stays silent: the connection's own check still runs.
    static std::unique_ptr<NetworkWatch> createSystem(QObject* parent = nullptr);

signals:
    // A default route or an interface appeared, went away or changed (bursts come as one).
    void networkChanged();
    // The machine came back from sleep.
    void resumed();
};

} // namespace orvik
