/*
 * Merges bursts of change notes into one networkChanged(): the first note starts the burst clock,
 * and each note restarts a single-shot quiet timer, capped to fire at most kLongestMs after the
 * burst began.
 */
#include "engine/network_watch.h"

#include "engine/network_watch_system.h"

namespace orvik {

CoalescingWatch::CoalescingWatch(QObject* parent) : NetworkWatch(parent) {
    quiet_.setSingleShot(true);
    connect(&quiet_, &QTimer::timeout, this, [this] {
        burst_.invalidate();
        emit networkChanged();
    });
}

void CoalescingWatch::noteChange() {
    if (!burst_.isValid())
        burst_.start();
    const qint64 left = kLongestMs - burst_.elapsed();
    // At 1900 ms into a burst left is 100, so the timer waits 100 ms instead of 300; past 2000 ms
    // it is bounded to 0.
    quiet_.start(static_cast<int>(qBound(qint64{0}, left, qint64{kQuietMs})));
}

std::unique_ptr<NetworkWatch> NetworkWatch::createSystem(QObject* parent) {
    return createPlatformWatch(parent);
}

} // namespace orvik
