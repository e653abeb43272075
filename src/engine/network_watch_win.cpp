// Windows: the route, interface and address change notifications and the resume from sleep
// (platform/network_notify.h), handed from the system's threads to the loop.
#include <QtGlobal>

#ifdef Q_OS_WIN
#include "engine/network_watch_system.h"
#include "ground/log.h"
#include "platform/network_notify.h"

#include <QMetaObject>

namespace orvik {
namespace {

class WindowsNetworkWatch : public CoalescingWatch {
public:
    explicit WindowsNetworkWatch(QObject* parent) : CoalescingWatch(parent) {
        // The callbacks run on the system's threads: each only posts to the loop. The
        // notifications stop (and no callback runs any more) before this object goes.
        platform::NetworkNotifications::Callbacks callbacks;
        callbacks.changed = [this] {
            QMetaObject::invokeMethod(
                this, [this] { noteChange(); }, Qt::QueuedConnection);
        };
        callbacks.resumed = [this] {
            QMetaObject::invokeMethod(
                this, [this] { emit resumed(); }, Qt::QueuedConnection);
        };
        std::string error;
        notifications_.start(std::move(callbacks), error);
        if (!error.empty())
            Log::log(QStringLiteral("Network watch: ") + QString::fromStdString(error));
    }

private:
    platform::NetworkNotifications notifications_;
};

} // namespace

std::unique_ptr<NetworkWatch> createPlatformWatch(QObject* parent) {
    return std::make_unique<WindowsNetworkWatch>(parent);
}

} // namespace orvik
#endif
