// Linux: the kernel's routing messages on a netlink socket read on the loop (what counts as a
// change is written in platform/linux/netlink_watch_linux.h), and logind's PrepareForSleep on
// the system bus.
#include "engine/network_watch_system.h"
#include "ground/log.h"
#include "platform/linux/netlink_watch_linux.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QSocketNotifier>
#include <QStringList>

namespace orvik {
namespace {

class LinuxNetworkWatch : public CoalescingWatch {
    Q_OBJECT
public:
    explicit LinuxNetworkWatch(QObject* parent) : CoalescingWatch(parent) {
        QStringList failures;
        std::string error;
        if (netlink_.open(error)) {
            notifier_ = new QSocketNotifier(netlink_.descriptor(), QSocketNotifier::Read, this);
            connect(notifier_, &QSocketNotifier::activated, this, [this] {
                if (netlink_.readChanges())
                    noteChange();
            });
        } else {
            failures << QStringLiteral("the kernel's routing messages cannot be read (%1)")
                            .arg(QString::fromStdString(error));
        }
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            failures << QStringLiteral("no system bus (%1)").arg(bus.lastError().message());
        } else if (!bus.connect(QStringLiteral("org.freedesktop.login1"),
                                QStringLiteral("/org/freedesktop/login1"),
                                QStringLiteral("org.freedesktop.login1.Manager"),
                                QStringLiteral("PrepareForSleep"), this,
                                SLOT(prepareForSleep(bool)))) {
            failures << QStringLiteral("logind's PrepareForSleep cannot be watched (%1)")
                            .arg(bus.lastError().message());
        }
        if (!failures.isEmpty())
            Log::log(QStringLiteral("Network watch: ") + failures.join(QStringLiteral("; ")));
    }

private slots:
    // logind says true before the machine sleeps and false once it is back.
    void prepareForSleep(bool start) {
        if (!start)
            emit resumed();
    }

private:
    platform::NetlinkWatch netlink_;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace

std::unique_ptr<NetworkWatch> createPlatformWatch(QObject* parent) {
    return std::make_unique<LinuxNetworkWatch>(parent);
}

} // namespace orvik

#include "network_watch_linux.moc"
