// What the system's watches of each platform share: bursts of changes come out as one
// networkChanged() once the system has been quiet for a moment.
#pragma once

#include "engine/network_watch.h"

#include <QElapsedTimer>
#include <QTimer>

namespace orvik {

class CoalescingWatch : public NetworkWatch {
public:
    // The quiet period that ends a burst, and the longest a burst is held back however long
    // it lasts.
    static constexpr int kQuietMs = 300;
    static constexpr int kLongestMs = 2000;

    explicit CoalescingWatch(QObject* parent);

protected:
    // Something under the connection changed: networkChanged() follows once the burst ends.
    void noteChange();

private:
    QTimer quiet_;
    QElapsedTimer burst_;
};

// The platform's watch (network_watch_linux.cpp, network_watch_win.cpp).
std::unique_ptr<NetworkWatch> createPlatformWatch(QObject* parent);

} // namespace orvik
